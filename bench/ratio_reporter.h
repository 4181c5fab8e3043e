// A console reporter that also keeps the figures of every benchmark, so that a program
// can print ratios of benchmarks measured side by side in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench {

// What a ratio compares: round trips or items per second (items_per_second), or the real
// or processor time of one iteration in the benchmark's time unit.
enum class Figure { rate, real_time, cpu_time };

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal.
    RatioReporter();

    // Keeps the figures of each run by its name (as "BM_Read/real_time"): the median when
    // the run was repeated, else the single run. Failed runs are not kept.
    void ReportRuns(const std::vector<Run>& runs) override;

    // The figure of a run, or a negative number when it did not run or has no such figure.
    double figure(const std::string& run, Figure what) const;
    // A user counter of a run (as state.counters["driver_cpu_us"]), or a negative number.
    double counter(const std::string& run, const std::string& name) const;
    // figure(a) / figure(b), or a negative number when either is missing or b's is not
    // positive.
    double ratio(const std::string& a, const std::string& b, Figure what) const;

    // The names of the runs kept, sorted.
    std::vector<std::string> names() const;

  private:
    struct Figures {
        double real_time = 0;
        double cpu_time = 0;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Figures> runs_;
    std::set<std::string> medians_;
};

// Prints "what: ratio", and the goal when there is one: "what: 0.86 (goal: at least
// 0.50)". Nothing when the ratio is negative, that is missing.
void print_ratio(const std::string& what, double ratio, const char* goal = nullptr, int digits = 2);

// benchmark::Initialize with the program's arguments and, unless the command line asks for
// repetitions itself, `count` repetitions in random order, reported as medians: single
// runs on a shared machine wander too much to compare. Returns what Initialize left of the
// arguments: the program's name and any it did not know.
std::vector<char*> initialize(int argc, char** argv, int count);

}  // namespace bench
