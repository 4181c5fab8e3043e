// i386 code from assembly text, with GNU as: the bytes of its .text and where its gate
// calls lie. The text marks each gate call with the GATE_CALL macros of gate_macros(),
// which list the call in a section of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace differential {

struct GateSite {
    std::uint32_t offset;  // in the code
    std::uint32_t length;  // of the far call
};

struct Assembled {
    std::vector<std::uint8_t> code;
    std::vector<GateSite> gates;
};

// The macros that the text may use: direct_gate_call SELECTOR (lcall $SELECTOR, $0) and
// indirect_gate_call ADDRESS (lcall *ADDRESS, the far pointer at that absolute address).
const std::string& gate_macros();

// Nothing, with as's words in error, when the text does not assemble. The code must not
// need relocation: no absolute address of one of its own labels.
std::optional<Assembled> assemble(const std::string& text, std::string& error);

}  // namespace differential
