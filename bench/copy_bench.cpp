// kernlib's bcopy and bzero against the host C library's memcpy and memset, 1 KiB each,
// side by side in one run, at several placements of source and destination. Ends with
// the ratio of each pair; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernlib/binary.h"

namespace {

constexpr int copy_size = 1024;

// Source and destination far enough apart that they neither overlap nor alias in the low
// 12 address bits, except where a placement asks for that.
alignas(4096) unsigned char pool[8 * 4096];
constexpr int source_base = 64;
constexpr int destination_base = source_base + 2 * 4096 + 512;

struct Placement {
    const char* name;
    int source_offset;
    int destination_offset;
    bool for_bzero;  // a destination not yet measured
};

const Placement placements[] = {
    {"aligned", 0, 0, true},
    {"dst+1", 0, 1, true},
    {"dst+3", 0, 3, true},
    {"both+1", 1, 1, false},
    // The destination 8 bytes above the source modulo 4 KiB.
    {"4k-alias+8", 0, 8 - 512, false},
};

// Through a volatile pointer, so that the compiler cannot expand the calls inline.
void* (*volatile host_memcpy)(void*, const void*, std::size_t) = std::memcpy;
void* (*volatile host_memset)(void*, int, std::size_t) = std::memset;

unsigned char* source(const Placement& p) {
    return pool + source_base + p.source_offset;
}
unsigned char* destination(const Placement& p) {
    return pool + destination_base + p.destination_offset;
}

void run_bcopy(benchmark::State& state, Placement p) {
    for (auto _ : state) {
        kernlib::bcopy(source(p), destination(p), copy_size);
        benchmark::ClobberMemory();
    }
}

void run_memcpy(benchmark::State& state, Placement p) {
    for (auto _ : state) {
        host_memcpy(destination(p), source(p), copy_size);
        benchmark::ClobberMemory();
    }
}

void run_bzero(benchmark::State& state, Placement p) {
    for (auto _ : state) {
        kernlib::bzero(destination(p), copy_size);
        benchmark::ClobberMemory();
    }
}

void run_memset(benchmark::State& state, Placement p) {
    for (auto _ : state) {
        host_memset(destination(p), 0, copy_size);
        benchmark::ClobberMemory();
    }
}

// Keeps the median (or, without repetitions, the last) CPU time of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || run.run_type == Run::RT_Iteration) {
                times_[run.run_name.str()] = run.GetAdjustedCPUTime();
            }
        }
    }

    void print_ratio(const std::string& ours, const std::string& host) const {
        auto a = times_.find(ours);
        auto b = times_.find(host);
        if (a == times_.end() || b == times_.end() || b->second <= 0) {
            return;
        }
        std::printf("%-28s %-28s %6.1f ns %6.1f ns  ratio %.2f\n", ours.c_str(), host.c_str(),
                    a->second, b->second, a->second / b->second);
    }

  private:
    std::map<std::string, double> times_;
};

bool has_flag(int argc, char** argv, const char* flag) {
    return std::any_of(argv + 1, argv + argc, [flag](const char* arg) {
        return std::strncmp(arg, flag, std::strlen(flag)) == 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Medians of interleaved repetitions unless told otherwise: single runs on a shared
    // machine wander by 20 %.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=7";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    if (!has_flag(argc, argv, "--benchmark_repetitions")) {
        args.push_back(repetitions.data());
        args.push_back(interleaving.data());
        args.push_back(aggregates.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }

    for (const Placement& p : placements) {
        std::string where = std::string("/") + p.name;
        benchmark::RegisterBenchmark(("bcopy" + where).c_str(), run_bcopy, p);
        benchmark::RegisterBenchmark(("memcpy" + where).c_str(), run_memcpy, p);
        if (p.for_bzero) {
            benchmark::RegisterBenchmark(("bzero" + where).c_str(), run_bzero, p);
            benchmark::RegisterBenchmark(("memset" + where).c_str(), run_memset, p);
        }
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%d bytes: kernlib against the host C library (goal: ratio <= 1.50)\n",
                copy_size);
    for (const Placement& p : placements) {
        std::string where = std::string("/") + p.name;
        reporter.print_ratio("bcopy" + where, "memcpy" + where);
    }
    for (const Placement& p : placements) {
        std::string where = std::string("/") + p.name;
        reporter.print_ratio("bzero" + where, "memset" + where);
    }
    return 0;
}
