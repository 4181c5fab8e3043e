// emulator_differential_fuzz [--seconds N] [--runs N] [--seed FIRST]: random sequences
// from FIRST on, run natively and emulated, until the time or the number of runs is up;
// each that differs is printed cut down to its fewest items, with its seed (--seed SEED
// --runs 1 runs it again). The totals at the end; the status is 1 when any differed, 2 on a
// bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzer.h"

namespace {

void usage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s [--seconds N] [--runs N] [--seed FIRST]\n"
                 "Runs random instruction sequences natively and emulated, from seed FIRST (1)\n"
                 "on, until N seconds or N runs are up (100 runs without either), and prints\n"
                 "each that differs cut down to its fewest items, with its seed.\n",
                 program);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 0;
    unsigned long runs = 0;
    std::uint32_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout, argv[0]);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value != nullptr && std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(value);
        } else if (value != nullptr && std::strcmp(argv[i], "--runs") == 0) {
            runs = std::strtoul(value, nullptr, 10);
        } else if (value != nullptr && std::strcmp(argv[i], "--seed") == 0) {
            seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0));
        } else {
            usage(stderr, argv[0]);
            return 2;
        }
        ++i;
    }
    if (seconds <= 0 && runs == 0) {
        runs = 100;
    }
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    differential::FuzzTotals totals;
    for (;; ++seed) {
        if ((runs > 0 && totals.runs >= runs) || (seconds > 0 && elapsed() >= seconds)) {
            break;
        }
        if (std::optional<differential::Finding> f = differential::check_seed(seed, totals)) {
            std::printf("== seed %u differs on %s:\n%s-- cut down to:\n%s\n", f->seed,
                        differential::host_processor().c_str(), f->difference.c_str(),
                        f->reproducer.c_str());
            std::fflush(stdout);
        }
    }
    std::printf(
        "%lu sequences in %.0f s (%.1f a second): %lu differed, %lu faulted both ways, "
        "%lu refused by the host, %lu did not assemble; the next seed is %u\n",
        totals.runs, elapsed(), static_cast<double>(totals.runs) / elapsed(), totals.differing,
        totals.faults, totals.refused, totals.harness_failures, seed);
    return totals.differing + totals.harness_failures > 0 ? 1 : 0;
}
