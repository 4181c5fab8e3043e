// The emulator's own page: a descriptor table with flat 32-bit code and data segments
// for the task and two real call gates, 0x30 for the kernel and 0x38 for lowlib. Each
// gate leads to a trampoline that holds one lret; a code hook on the trampoline carries
// the call out and sets EAX before the lret returns behind the program's far call. (A
// far call caught as a fault instead can be resumed only once in this emulator.)
// Every other selector is null or lies beyond the table's limit, so a far call through
// it raises a general protection fault at the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest_layout.h"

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
    SegmentDescriptor code;
    SegmentDescriptor data;
    std::uint64_t unused[3];
    CallGateDescriptor kernel_gate;
    CallGateDescriptor lowlib_gate;
};

constexpr std::uint16_t CODE_SELECTOR = offsetof(DescriptorTable, code);
constexpr std::uint16_t DATA_SELECTOR = offsetof(DescriptorTable, data);
constexpr std::uint16_t KERNEL_GATE_SELECTOR = offsetof(DescriptorTable, kernel_gate);
constexpr std::uint16_t LOWLIB_GATE_SELECTOR = offsetof(DescriptorTable, lowlib_gate);
static_assert(KERNEL_GATE_SELECTOR == 0x30 && LOWLIB_GATE_SELECTOR == 0x38,
              "the selectors that the programs' gates use");
static_assert(sizeof(DescriptorTable) == 64);

struct SystemPage {
    DescriptorTable table;
    std::uint8_t kernel_trampoline[16];
    std::uint8_t lowlib_trampoline[16];
};
static_assert(offsetof(SystemPage, kernel_trampoline) == 64);
static_assert(sizeof(SystemPage) <= PAGE_SIZE);

constexpr std::uint32_t DESCRIPTOR_TABLE_ADDRESS = SYSTEM_PAGE + offsetof(SystemPage, table);
constexpr std::uint32_t DESCRIPTOR_TABLE_LIMIT = sizeof(DescriptorTable) - 1;
constexpr std::uint32_t KERNEL_TRAMPOLINE = SYSTEM_PAGE + offsetof(SystemPage, kernel_trampoline);
constexpr std::uint32_t LOWLIB_TRAMPOLINE = SYSTEM_PAGE + offsetof(SystemPage, lowlib_trampoline);

// Where the emulation is told to stop: the table itself, which is never executed, so a
// program that jumps there stops as one that ended without _exit.
constexpr std::uint32_t NEVER_EXECUTED = DESCRIPTOR_TABLE_ADDRESS;

SystemPage make_system_page();

}  // namespace emulator
