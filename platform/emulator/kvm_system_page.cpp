/*
 * Builds the contents of the virtual machine's system page as a plain value, without touching KVM.
 * make_kvm_system_page starts from zeros and fills in the descriptor table, the task state
 * segment, a trampoline for each of the two gates and a handler with its interrupt gate for each
 * exception vector. The code bytes must leave the privilege-0 stack as GateFrame and
 * ExceptionFrame describe it, so a changed push here needs the same change there.
 */
#include "kvm_system_page.h"

namespace emulator {
namespace {

// Present, privilege 0, 32-bit task state segment, busy: the task register is loaded
// with it already.
constexpr std::uint8_t BUSY_TASK_STATE_ACCESS = 0x8B;
// Present, 32-bit interrupt gate, callable from privilege 0 only, or from 3 too for the
// two traps that a program raises on purpose (int3 and into): others from privilege 3
// are general protection faults.
constexpr std::uint8_t INTERRUPT_GATE_ACCESS = 0x8E;
constexpr std::uint8_t USER_INTERRUPT_GATE_ACCESS = 0xEE;
constexpr unsigned BREAKPOINT = 3;
constexpr unsigned OVERFLOW = 4;

constexpr std::uint8_t PUSH_EDX = 0x52;
constexpr std::uint8_t PUSH_EAX = 0x50;
constexpr std::uint8_t IN_EAX_PORT = 0xE5;
constexpr std::uint8_t OUT_PORT_AL = 0xE6;
constexpr std::uint8_t PUSH_BYTE = 0x6A;
constexpr std::uint8_t HLT = 0xF4;
constexpr std::uint8_t LRET = 0xCB;
// add $8, %esp
constexpr std::uint8_t DROP_TWO_WORDS[] = {0x83, 0xC4, 0x08};

// The vectors for which the processor pushes an error code.
bool has_error_code(unsigned vector) {
    switch (vector) {
        case 8:
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 17:
        case 21:
        case 29:
        case 30:
            return true;
        default:
            return false;
    }
}

// The two pushes below the far call's 16 bytes complete the 24 bytes of GateFrame. Adding 8 to
// ESP, rather than popping, keeps the port's value in EAX and leaves EIP, CS, ESP and SS for the
// far return.
void trampoline(std::uint8_t (&code)[TRAMPOLINE_SIZE], std::uint8_t port) {
    const std::uint8_t bytes[] = {PUSH_EDX,          PUSH_EAX,          IN_EAX_PORT,       port,
                                  DROP_TWO_WORDS[0], DROP_TWO_WORDS[1], DROP_TWO_WORDS[2], LRET};
    static_assert(sizeof bytes <= TRAMPOLINE_SIZE);
    for (unsigned i = 0; i < sizeof bytes; ++i) {
        code[i] = bytes[i];
    }
}

// The extra 0 gives every vector the same ExceptionFrame. The longer form takes 7 of the
// HANDLER_SIZE bytes, so another two-byte instruction would run into the next handler.
void handler(std::uint8_t (&code)[HANDLER_SIZE], unsigned vector) {
    unsigned n = 0;
    if (!has_error_code(vector)) {
        code[n++] = PUSH_BYTE;
        code[n++] = 0;
    }
    code[n++] = PUSH_BYTE;
    // The processor sign-extends this byte, which leaves vectors below 128 unchanged.
    code[n++] = static_cast<std::uint8_t>(vector);
    code[n++] = OUT_PORT_AL;
    code[n++] = FAULT_PORT;
    code[n++] = HLT;  // never resumed
}

SegmentDescriptor task_state_descriptor() {
    SegmentDescriptor d = {};
    d.limit_low = sizeof(TaskStateSegment) - 1;
    d.base_low = static_cast<std::uint16_t>(KVM_TASK_STATE & 0xFFFF);
    d.base_middle = static_cast<std::uint8_t>((KVM_TASK_STATE >> 16) & 0xFF);
    d.access = BUSY_TASK_STATE_ACCESS;
    d.base_high = static_cast<std::uint8_t>(KVM_TASK_STATE >> 24);
    return d;
}

}  // namespace

KvmSystemPage make_kvm_system_page() {
    KvmSystemPage page = {};
    page.table.common = make_descriptor_table(
        kvm_system_address(offsetof(KvmSystemPage, kernel_trampoline)),
        kvm_system_address(offsetof(KvmSystemPage, lowlib_trampoline)), ENTRY_CODE_SELECTOR);
    page.table.task_state = task_state_descriptor();
    page.task_state.esp0 = PRIVILEGED_STACK_TOP;
    page.task_state.ss0 = ENTRY_DATA_SELECTOR;
    page.task_state.io_map_base = sizeof(TaskStateSegment);
    trampoline(page.kernel_trampoline, KERNEL_GATE_PORT);
    trampoline(page.lowlib_trampoline, LOWLIB_GATE_PORT);
    for (unsigned v = 0; v < EXCEPTION_VECTORS; ++v) {
        handler(page.handlers[v], v);
        // Vector 14, for example, enters 14 * 8 = 0x70 bytes into the handlers, which start at
        // 0x120: page offset 0x190.
        std::uint32_t entry =
            kvm_system_address(offsetof(KvmSystemPage, handlers) + v * HANDLER_SIZE);
        InterruptGateDescriptor& d = page.interrupts[v];
        d.offset_low = static_cast<std::uint16_t>(entry & 0xFFFF);
        d.selector = ENTRY_CODE_SELECTOR;
        d.access =
            v == BREAKPOINT || v == OVERFLOW ? USER_INTERRUPT_GATE_ACCESS : INTERRUPT_GATE_ACCESS;
        d.offset_high = static_cast<std::uint16_t>(entry >> 16);
    }
    return page;
}

}  // namespace emulator
