// The gates of the real OS: far calls through the call-gate selectors, the function
// number in EAX and the address of the first argument word in EDX, the result in EAX.
// The kernel side keeps EBX, ESI, EDI, EBP and ESP as any called function does; ECX,
// EDX and the flags may come back changed, and it may read and write any memory the
// argument words point to. Always inlined, so that the far call lies in call_syscall
// and call_lowlib themselves at every optimisation level.
#pragma once

namespace platform {

[[gnu::always_inline]] inline int syscall_gate(int number, int* args) {
    int result;
    int clobbered_edx;
    asm volatile("lcall $0x30, $0"
                 : "=a"(result), "=d"(clobbered_edx)
                 : "a"(number), "d"(args)
                 : "ecx", "memory", "cc");
    return result;
}

[[gnu::always_inline]] inline int lowlib_gate(int number, int* args) {
    int result;
    int clobbered_edx;
    asm volatile("lcall $0x38, $0"
                 : "=a"(result), "=d"(clobbered_edx)
                 : "a"(number), "d"(args)
                 : "ecx", "memory", "cc");
    return result;
}

}  // namespace platform
