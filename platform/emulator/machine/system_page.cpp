#include "machine/system_page.h"

namespace emulator {
namespace {

// Access bytes: present, privilege 0 or 3, code (execute and read) or data (read and
// write), with the accessed bit already set so that the processor never writes to the
// page.
constexpr std::uint8_t ENTRY_CODE_ACCESS = 0x9B;
constexpr std::uint8_t ENTRY_DATA_ACCESS = 0x93;
constexpr std::uint8_t TASK_CODE_ACCESS = 0xFB;
constexpr std::uint8_t TASK_DATA_ACCESS = 0xF3;
// Present, privilege 3 (callable from any privilege), 32-bit call gate.
constexpr std::uint8_t CALL_GATE_ACCESS = 0xEC;
// 4 KiB granularity, 32-bit segment; with a limit of 0xFFFFF the segment spans 4 GiB.
constexpr std::uint8_t FLAT_FLAGS = 0xC0;
constexpr std::uint32_t FLAT_LIMIT = 0xFFFFF;

constexpr std::uint8_t LRET = 0xCB;

SegmentDescriptor flat_segment(std::uint8_t access) {
    SegmentDescriptor d = {};
    d.limit_low = FLAT_LIMIT & 0xFFFF;
    d.access = access;
    d.limit_flags = static_cast<std::uint8_t>(FLAT_FLAGS | (FLAT_LIMIT >> 16));
    return d;
}

CallGateDescriptor call_gate(std::uint32_t target, std::uint16_t code_selector) {
    CallGateDescriptor d = {};
    d.offset_low = static_cast<std::uint16_t>(target & 0xFFFF);
    d.selector = code_selector;
    d.access = CALL_GATE_ACCESS;
    d.offset_high = static_cast<std::uint16_t>(target >> 16);
    return d;
}

}  // namespace

DescriptorTable make_descriptor_table(std::uint32_t kernel_entry, std::uint32_t lowlib_entry,
                                      std::uint16_t gate_code_selector) {
    DescriptorTable table = {};
    table.entry_code = flat_segment(ENTRY_CODE_ACCESS);
    table.entry_data = flat_segment(ENTRY_DATA_ACCESS);
    table.task_code = flat_segment(TASK_CODE_ACCESS);
    table.task_data = flat_segment(TASK_DATA_ACCESS);
    table.kernel_gate = call_gate(kernel_entry, gate_code_selector);
    table.lowlib_gate = call_gate(lowlib_entry, gate_code_selector);
    return table;
}

SystemPage make_system_page() {
    SystemPage page = {};
    page.table = make_descriptor_table(KERNEL_TRAMPOLINE, LOWLIB_TRAMPOLINE, ENTRY_CODE_SELECTOR);
    page.task_state.esp0 = GATE_STACK_PAGE + PAGE_SIZE;
    page.task_state.ss0 = ENTRY_DATA_SELECTOR;
    page.kernel_trampoline[0] = LRET;
    page.lowlib_trampoline[0] = LRET;
    page.entry_trampoline[0] = LRET;
    return page;
}

}  // namespace emulator
