// The differential fuzzer: random sequences run natively and emulated, and each that
// differs cut down to the fewest items that still differ.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sequence.h"

namespace differential {

struct Finding {
    std::uint32_t seed;
    std::string reproducer;  // the kept items' code, between prologue and epilogue
    std::string difference;  // of the minimal sequence
    std::string full;        // the whole program as assembled
};

struct FuzzTotals {
    unsigned long runs = 0;  // sequences, each run both ways
    unsigned long differing = 0;
    unsigned long faults = 0;   // of the sequences that stopped at a fault both ways
    unsigned long refused = 0;  // natively by the host (a split lock): not compared
    unsigned long harness_failures = 0;
};

// Sequence number seed, run both ways: nothing when the runs agree, else the finding.
// A failure of the harness itself comes back as a finding too.
std::optional<Finding> check_seed(std::uint32_t seed, FuzzTotals& totals);

// The window's bytes and start registers of seed come from the seed alone, so that a
// finding is reproduced with its number.
Sequence sequence_of_seed(std::uint32_t seed);

}  // namespace differential
