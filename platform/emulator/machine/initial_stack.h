// The stack a program finds at its entry, as if a cdecl call had entered it: a return
// slot at ESP, then argc, argv and envp, then the two pointer arrays (each ended by a
// null pointer) and the strings they point to. ESP + 4 is a multiple of 16.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct InitialStack {
    std::uint32_t esp;
    std::vector<std::uint8_t> bytes;  // the contents of [esp, top)
};

// Nothing when the arguments and environment do not fit in size bytes below top.
std::optional<InitialStack> build_initial_stack(std::uint32_t top, std::uint32_t size,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env);

}  // namespace emulator
