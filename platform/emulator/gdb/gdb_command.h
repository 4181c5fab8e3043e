// What one packet of gdb's remote protocol asks, taken apart: only the requests that a
// debugging session of one program needs; any other is unsupported (answered with an
// empty packet), and a known request with arguments that do not parse is malformed
// (answered with an error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace emulator::gdb {

struct Command {
    enum class Kind {
        unsupported,
        malformed,
        halt_reason,      // ?
        read_registers,   // g
        write_registers,  // G bytes
        read_register,    // p number
        write_register,   // P number=bytes
        read_memory,      // m address,length
        write_memory,     // M address,length:bytes
        add_breakpoint,   // Z0 or Z1 address,kind
        remove_breakpoint,
        resume,          // c, s, C, S: step, signal, address
        kill,            // k
        detach,          // D
        supported,       // qSupported
        read_features,   // qXfer:features:read:annex:offset,length
        attached,        // qAttached
        current_thread,  // qC
        first_threads,   // qfThreadInfo
        next_threads,    // qsThreadInfo
        set_thread,      // H
        thread_alive,    // T
    };
    Kind kind = Kind::unsupported;
    std::uint32_t address = 0;  // memory, breakpoint, register number, features offset
    std::uint32_t length = 0;
    std::string bytes;  // G, P, M: decoded; read_features: the annex
    bool step = false;
    std::optional<std::uint32_t> resume_at;
    int signal = 0;  // C and S: to be delivered; 0 none
};

Command parse_command(std::string_view payload);

// Two lower-case hex digits a byte.
std::string hex_encode(std::string_view bytes);
// Nothing for an odd count or a non-hex digit.
std::optional<std::string> hex_decode(std::string_view hex);

}  // namespace emulator::gdb
