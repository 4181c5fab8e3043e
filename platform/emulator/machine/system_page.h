// The emulator's own page: the descriptor table, the task state, the gates' trampolines
// and the entry; below it the gates' stack.
//
// The program runs at privilege 3, as a task of the real OS does, so that privileged
// instructions fault. The table holds flat 32-bit code and data segments for the task
// and for privilege 0, and two real call gates: 0x30 for the kernel and 0x38 for lowlib.
// Each gate leads into privilege 0, as the real OS's do, to a trampoline that holds one
// lret; a code hook on the trampoline carries the call out and sets EAX before the lret
// returns behind the program's far call. The far call stores the program's SS, ESP, CS
// and EIP on the gates' stack, which the task state names, and nothing on the program's.
// (A far call caught as a fault instead can be resumed only once in this emulator.)
// Every other selector is null, beyond the table's limit or a segment, so a far call
// through it faults at the call.
//
// The emulation starts at privilege 0 on the entry's lret, which takes the task's CS,
// EIP, SS and ESP from below the initial stack and so enters the program at privilege 3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/guest_layout.h"

namespace emulator {

struct SegmentDescriptor {
    std::uint16_t limit_low;
    std::uint16_t base_low;
    std::uint8_t base_middle;
    std::uint8_t access;       // present, privilege, type
    std::uint8_t limit_flags;  // granularity and size flags, limit bits 16 to 19
    std::uint8_t base_high;
};
static_assert(sizeof(SegmentDescriptor) == 8);
static_assert(offsetof(SegmentDescriptor, access) == 5 &&
              offsetof(SegmentDescriptor, base_high) == 7);

struct CallGateDescriptor {
    std::uint16_t offset_low;
    std::uint16_t selector;  // the code segment the gate enters
    std::uint8_t parameter_count;
    std::uint8_t access;  // present, privilege, type
    std::uint16_t offset_high;
};
static_assert(sizeof(CallGateDescriptor) == 8);
static_assert(offsetof(CallGateDescriptor, access) == 5 &&
              offsetof(CallGateDescriptor, offset_high) == 6);

struct DescriptorTable {
    std::uint64_t null;
    SegmentDescriptor entry_code;  // privilege 0
    SegmentDescriptor entry_data;
    SegmentDescriptor task_code;  // privilege 3
    SegmentDescriptor task_data;
    std::uint64_t unused;
    CallGateDescriptor kernel_gate;
    CallGateDescriptor lowlib_gate;
};

constexpr std::uint16_t USER_PRIVILEGE = 3;  // a selector's requested privilege
constexpr std::uint16_t ENTRY_CODE_SELECTOR = offsetof(DescriptorTable, entry_code);
constexpr std::uint16_t ENTRY_DATA_SELECTOR = offsetof(DescriptorTable, entry_data);
constexpr std::uint16_t TASK_CODE_SELECTOR = offsetof(DescriptorTable, task_code) | USER_PRIVILEGE;
constexpr std::uint16_t TASK_DATA_SELECTOR = offsetof(DescriptorTable, task_data) | USER_PRIVILEGE;
constexpr std::uint16_t KERNEL_GATE_SELECTOR = offsetof(DescriptorTable, kernel_gate);
constexpr std::uint16_t LOWLIB_GATE_SELECTOR = offsetof(DescriptorTable, lowlib_gate);
static_assert(KERNEL_GATE_SELECTOR == 0x30 && LOWLIB_GATE_SELECTOR == 0x38,
              "the selectors that the programs' gates use");
static_assert(sizeof(DescriptorTable) == 64);

// A 32-bit task state: of it the processor reads only the privilege-0 stack, at a far
// call through a gate.
struct TaskState {
    std::uint32_t previous;
    std::uint32_t esp0;
    std::uint32_t ss0;
    std::uint32_t other[23];
};
static_assert(sizeof(TaskState) == 104);
static_assert(offsetof(TaskState, esp0) == 4 && offsetof(TaskState, ss0) == 8);

struct SystemPage {
    DescriptorTable table;
    std::uint8_t kernel_trampoline[16];
    std::uint8_t lowlib_trampoline[16];
    std::uint8_t entry_trampoline[16];
    TaskState task_state;
};
static_assert(offsetof(SystemPage, kernel_trampoline) == 64);
static_assert(sizeof(SystemPage) <= PAGE_SIZE);

// The gates' stack: the page below, written by the far calls alone.
constexpr std::uint32_t GATE_STACK_PAGE = SYSTEM_PAGE - PAGE_SIZE;

// What the entry's lret takes from the stack, lowest address first; a far call through a
// gate leaves the same on the gates' stack, the program's ESP and SS in it.
struct EntryFrame {
    std::uint32_t eip;
    std::uint32_t cs;
    std::uint32_t esp;
    std::uint32_t ss;
};
static_assert(sizeof(EntryFrame) == 16 && offsetof(EntryFrame, ss) == 12);

constexpr std::uint32_t DESCRIPTOR_TABLE_ADDRESS = SYSTEM_PAGE + offsetof(SystemPage, table);
constexpr std::uint32_t DESCRIPTOR_TABLE_LIMIT = sizeof(DescriptorTable) - 1;
constexpr std::uint32_t KERNEL_TRAMPOLINE = SYSTEM_PAGE + offsetof(SystemPage, kernel_trampoline);
constexpr std::uint32_t LOWLIB_TRAMPOLINE = SYSTEM_PAGE + offsetof(SystemPage, lowlib_trampoline);
constexpr std::uint32_t ENTRY_TRAMPOLINE = SYSTEM_PAGE + offsetof(SystemPage, entry_trampoline);
constexpr std::uint32_t TASK_STATE_ADDRESS = SYSTEM_PAGE + offsetof(SystemPage, task_state);
constexpr std::uint32_t TASK_STATE_LIMIT = sizeof(TaskState) - 1;

// Where the emulation is told to stop: the table itself, which is never executed, so a
// program that jumps there stops as one that ended without _exit.
constexpr std::uint32_t NEVER_EXECUTED = DESCRIPTOR_TABLE_ADDRESS;

SystemPage make_system_page();

// The table with the gates leading to these entries in the code segment of that selector.
DescriptorTable make_descriptor_table(std::uint32_t kernel_entry, std::uint32_t lowlib_entry,
                                      std::uint16_t gate_code_selector);

}  // namespace emulator
