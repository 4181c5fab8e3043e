/*
 * Scans code bytes one by one for direct far calls whose selector is one of the two gates', lowest
 * address first.
 */
#include "unicorn/gate_call_sites.h"

#include "machine/system_page.h"

namespace emulator {

std::vector<GateCallSite> find_gate_calls(const std::uint8_t* code, std::uint32_t size,
                                          std::uint32_t address, std::size_t limit) {
    constexpr std::uint8_t FAR_CALL = 0x9A;
    std::vector<GateCallSite> sites;
    // The size test comes first: below 7 bytes the unsigned subtraction would wrap and the scan
    // overrun.
    for (std::uint32_t i = 0; size >= DIRECT_FAR_CALL_LENGTH &&
                              i <= size - DIRECT_FAR_CALL_LENGTH && sites.size() < limit;
         ++i) {
        if (code[i] != FAR_CALL) {
            continue;
        }
        // Low byte first, so 38 00 gives 0x38; the offset before it is ignored, as a call gate
        // does.
        auto selector = static_cast<std::uint16_t>(code[i + 5] | code[i + 6] << 8);
        if (selector == KERNEL_GATE_SELECTOR) {
            sites.push_back({address + i, Gate::kernel});
        } else if (selector == LOWLIB_GATE_SELECTOR) {
            sites.push_back({address + i, Gate::lowlib});
        }
    }
    return sites;
}

}  // namespace emulator
