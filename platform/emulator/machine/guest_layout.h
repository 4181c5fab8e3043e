// Where an emulated task's memory lies. Everything the program can reach lies at the same
// address in the loader's own process, so that an address the program hands to a gate is
// the host address of the same bytes, and the host layers use the argument words as they
// are. The loader's own image therefore lies above all of this (see CMakeLists.txt).
#pragma once

#include <cstdint>

#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace emulator {

constexpr std::uint32_t PAGE_SIZE = 0x1000;

constexpr std::uint32_t page_down(std::uint32_t address) { return address & ~(PAGE_SIZE - 1); }
// Wraps to 0 above the last page; callers check that first.
constexpr std::uint32_t page_up(std::uint32_t address) {
    return (address + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
}

// The stack, with unmapped memory below it (an overflow faults) and a gap above it.
constexpr std::uint32_t STACK_TOP = 0x07FF0000;
constexpr std::uint32_t STACK_SIZE = 0x00800000;
constexpr std::uint32_t STACK_BOTTOM = STACK_TOP - STACK_SIZE;

// The window for the program's segments: above the stack, below the data area.
constexpr std::uint32_t IMAGE_WINDOW_START = 0x08000000;
constexpr std::uint32_t IMAGE_WINDOW_END = 0x10000000;

// The data area whose end brk moves.
constexpr std::uint32_t DATA_AREA_START = libc::DATA_AREA_START;
constexpr std::uint32_t DATA_AREA_END = 0x7FFF0000;

// The page of lowlib's error word.
constexpr std::uint32_t ERROR_PAGE = page_down(libc::ERROR_WORD_ADDRESS);
static_assert(ERROR_PAGE == DATA_AREA_END, "the error word's page follows the data area");

// The emulator's own page, in the guest only: the descriptor table and the gates'
// trampolines. Nothing of the loader's process lies behind it.
constexpr std::uint32_t SYSTEM_PAGE = 0xFFFFF000;

static_assert(STACK_TOP <= IMAGE_WINDOW_START && IMAGE_WINDOW_END <= DATA_AREA_START);

}  // namespace emulator
