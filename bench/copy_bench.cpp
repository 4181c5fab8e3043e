// kernlib's bcopy and bzero against the host C library's memcpy and memset, 1 KiB each,
// side by side in one run, at several placements of source and destination. Ends with
// the ratio of each pair's processor times; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernlib/binary.h"
#include "ratio_reporter.h"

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

unsigned char* source(const Placement& p) { return pool + source_base + p.source_offset; }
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

}  // namespace

int main(int argc, char** argv) {
    // Single runs on a shared machine wander by 20 %.
    std::vector<char*> left = bench::initialize(argc, argv, 7);
    if (benchmark::ReportUnrecognizedArguments(static_cast<int>(left.size()), left.data())) {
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

    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%d bytes, processor time: kernlib against the host C library\n", copy_size);
    auto print = [&reporter](const std::string& ours, const std::string& host) {
        double a = reporter.figure(ours, bench::Figure::cpu_time);
        double b = reporter.figure(host, bench::Figure::cpu_time);
        char what[128];
        std::snprintf(what, sizeof what, "%-17s / %-17s %6.1f ns / %6.1f ns", ours.c_str(),
                      host.c_str(), a, b);
        bench::print_ratio(what, reporter.ratio(ours, host, bench::Figure::cpu_time),
                           "at most 1.50");
    };
    for (const Placement& p : placements) {
        std::string where = std::string("/") + p.name;
        print("bcopy" + where, "memcpy" + where);
    }
    for (const Placement& p : placements) {
        std::string where = std::string("/") + p.name;
        print("bzero" + where, "memset" + where);
    }
    return 0;
}
