// The gates of the real OS: far calls through the call-gate selectors, the function
// number in EAX and the address of the first argument word in EDX, the result in EAX.
#pragma once

namespace platform {

inline int syscall_gate(int number, int* args) {
    int result;
    int clobbered_edx;
    asm volatile("lcall $0x30, $0"
                 : "=a"(result), "=d"(clobbered_edx)
                 : "a"(number), "d"(args)
                 : "ecx", "memory", "cc");
    return result;
}

inline int lowlib_gate(int number, int* args) {
    int result;
    int clobbered_edx;
    asm volatile("lcall $0x38, $0"
                 : "=a"(result), "=d"(clobbered_edx)
                 : "a"(number), "d"(args)
                 : "ecx", "memory", "cc");
    return result;
}

}  // namespace platform
