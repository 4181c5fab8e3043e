// The virtual machine's own memory, supervisor-only: the system page (descriptor table,
// task state segment, interrupt descriptor table, the gates' trampolines and the
// exceptions' handlers) and below it the stack that privilege 0 runs on.
//
// The descriptor table has the selectors of the emulator's (system_page.h) plus a task
// state segment, which gives the stack for the switch to privilege 0. The gates 0x30 and
// 0x38 lead to privilege-0 trampolines that push EDX and EAX and read a port of their
// own: the virtual machine exits, the loader carries the call out and hands the result
// back as the port's value in EAX, and the trampoline returns behind the far call with
// every other register as it was. Each exception's handler pushes its vector (and 0
// where the processor pushes no error code) and writes the fault port.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system_page.h"

namespace emulator {

struct TaskStateSegment {
    std::uint32_t previous_task;
    std::uint32_t esp0;
    std::uint32_t ss0;
    std::uint32_t unused[22];
    std::uint16_t trap;
    std::uint16_t io_map_base;  // beyond the segment: no port at privilege 3
};
static_assert(sizeof(TaskStateSegment) == 104);
static_assert(offsetof(TaskStateSegment, esp0) == 4 && offsetof(TaskStateSegment, ss0) == 8 &&
              offsetof(TaskStateSegment, io_map_base) == 102);

struct InterruptGateDescriptor {
    std::uint16_t offset_low;
    std::uint16_t selector;
    std::uint8_t zero;
    std::uint8_t access;  // present, privilege, type
    std::uint16_t offset_high;
};
static_assert(sizeof(InterruptGateDescriptor) == 8);
static_assert(offsetof(InterruptGateDescriptor, access) == 5 &&
              offsetof(InterruptGateDescriptor, offset_high) == 6);

struct KvmDescriptorTable {
    DescriptorTable common;
    SegmentDescriptor task_state;
};
static_assert(offsetof(KvmDescriptorTable, task_state) == sizeof(DescriptorTable));

// The processor's exceptions; every other vector lies beyond the table's limit.
constexpr unsigned EXCEPTION_VECTORS = 32;
constexpr unsigned HANDLER_SIZE = 8;
constexpr unsigned TRAMPOLINE_SIZE = 16;

struct KvmSystemPage {
    KvmDescriptorTable table;
    std::uint8_t pad0[0x80 - sizeof(KvmDescriptorTable)];
    TaskStateSegment task_state;
    std::uint8_t pad1[0x100 - 0x80 - sizeof(TaskStateSegment)];
    std::uint8_t kernel_trampoline[TRAMPOLINE_SIZE];
    std::uint8_t lowlib_trampoline[TRAMPOLINE_SIZE];
    std::uint8_t handlers[EXCEPTION_VECTORS][HANDLER_SIZE];
    InterruptGateDescriptor interrupts[EXCEPTION_VECTORS];
};
static_assert(offsetof(KvmSystemPage, task_state) == 0x80 &&
              offsetof(KvmSystemPage, kernel_trampoline) == 0x100);
static_assert(sizeof(KvmSystemPage) <= PAGE_SIZE);

constexpr std::uint16_t TASK_STATE_SELECTOR = offsetof(KvmDescriptorTable, task_state);

// The system page lies where the emulator's does; the privilege-0 stack just below it.
constexpr std::uint32_t KVM_SYSTEM_PAGE = SYSTEM_PAGE;
constexpr std::uint32_t PRIVILEGED_STACK = KVM_SYSTEM_PAGE - PAGE_SIZE;
constexpr std::uint32_t PRIVILEGED_STACK_TOP = KVM_SYSTEM_PAGE;
constexpr std::uint32_t KVM_SYSTEM_START = PRIVILEGED_STACK;
constexpr std::uint32_t KVM_SYSTEM_SIZE = 2 * PAGE_SIZE;

constexpr std::uint32_t kvm_system_address(std::size_t offset) {
    return KVM_SYSTEM_PAGE + static_cast<std::uint32_t>(offset);
}
constexpr std::uint32_t KVM_DESCRIPTOR_TABLE = kvm_system_address(offsetof(KvmSystemPage, table));
constexpr std::uint32_t KVM_DESCRIPTOR_TABLE_LIMIT = sizeof(KvmDescriptorTable) - 1;
constexpr std::uint32_t KVM_TASK_STATE = kvm_system_address(offsetof(KvmSystemPage, task_state));
constexpr std::uint32_t KVM_INTERRUPT_TABLE =
    kvm_system_address(offsetof(KvmSystemPage, interrupts));
constexpr std::uint32_t KVM_INTERRUPT_TABLE_LIMIT =
    EXCEPTION_VECTORS * sizeof(InterruptGateDescriptor) - 1;

// The ports the trampolines and handlers use.
constexpr std::uint8_t KERNEL_GATE_PORT = 0x30;
constexpr std::uint8_t LOWLIB_GATE_PORT = 0x38;
constexpr std::uint8_t FAULT_PORT = 0xF0;

// What the privilege-0 stack holds when a trampoline reads its port, lowest address
// first: the trampoline's pushes, then what the far call through the gate pushed.
struct GateFrame {
    std::uint32_t eax;
    std::uint32_t edx;
    std::uint32_t eip;  // behind the far call
    std::uint32_t cs;
    std::uint32_t esp;
    std::uint32_t ss;
};
static_assert(sizeof(GateFrame) == 24);
constexpr std::uint32_t GATE_FRAME = PRIVILEGED_STACK_TOP - sizeof(GateFrame);

// What a handler's stack holds when it writes the fault port, from ESP.
struct ExceptionFrame {
    std::uint32_t vector;
    std::uint32_t error_code;
    std::uint32_t eip;
    std::uint32_t cs;
    std::uint32_t eflags;
    std::uint32_t esp;  // from privilege 3 only
    std::uint32_t ss;
};
static_assert(sizeof(ExceptionFrame) == 28);

KvmSystemPage make_kvm_system_page();

}  // namespace emulator
