/*
 * Copies the figures of each batch of runs into runs_ before handing the batch on for console
 * output, and later answers lookups from that map by run name. medians_ holds the names whose
 * figures are a median. A missing figure travels as -1 from the lookups through ratio() to
 * print_ratio(), which then prints nothing.
 */
#include "ratio_reporter.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bench {

RatioReporter::RatioReporter()
    : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.error_occurred) {
            continue;
        }
        // The run's name carries no aggregate suffix, so a median lands on the same key as its
        // repetitions and overwrites them.
        std::string name = run.run_name.str();
        bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        // A median, once there is one, is not replaced by a later single repetition.
        if (median || (run.run_type == Run::RT_Iteration && medians_.count(name) == 0)) {
            Figures& kept = runs_[name];
            kept.real_time = run.GetAdjustedRealTime();
            kept.cpu_time = run.GetAdjustedCPUTime();
            // Cleared first, so that a counter absent from this run does not survive from the one
            // it replaces.
            kept.counters.clear();
            for (const auto& [counter, value] : run.counters) {
                kept.counters[counter] = value.value;
            }
        }
        if (median) {
            medians_.insert(name);
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

double RatioReporter::figure(const std::string& run, Figure what) const {
    auto kept = runs_.find(run);
    if (kept == runs_.end()) {
        return -1;
    }
    switch (what) {
        case Figure::rate:
            return counter(run, "items_per_second");
        case Figure::real_time:
            return kept->second.real_time;
        case Figure::cpu_time:
            return kept->second.cpu_time;
    }
    return -1;
}

double RatioReporter::counter(const std::string& run, const std::string& name) const {
    auto kept = runs_.find(run);
    if (kept == runs_.end()) {
        return -1;
    }
    auto value = kept->second.counters.find(name);
    return value != kept->second.counters.end() ? value->second : -1;
}

double RatioReporter::ratio(const std::string& a, const std::string& b, Figure what) const {
    double x = figure(a, what);
    double y = figure(b, what);
    // A zero is accepted above but not below: 0 and 5 give 0, while 5 and 0 give -1.
    return x >= 0 && y > 0 ? x / y : -1;
}

std::vector<std::string> RatioReporter::names() const {
    std::vector<std::string> kept;
    for (const auto& run : runs_) {
        kept.push_back(run.first);
    }
    return kept;
}

void print_ratio(const std::string& what, double ratio, const char* goal, int digits) {
    if (ratio < 0) {
        return;
    }
    if (goal != nullptr) {
        std::printf("%s: %.*f (goal: %s)\n", what.c_str(), digits, ratio, goal);
    } else {
        std::printf("%s: %.*f\n", what.c_str(), digits, ratio);
    }
}

std::vector<char*> initialize(int argc, char** argv, int count) {
    std::vector<char*> args(argv, argv + argc);
    bool asked = std::any_of(argv + 1, argv + argc, [](const char* arg) {
        // Compares just the 23 characters of the flag's name, so any value after it matches.
        return std::strncmp(arg, "--benchmark_repetitions", 23) == 0;
    });
    if (!asked) {
        // Kept for the program's lifetime: benchmark keeps pointers into its arguments.
        static std::string repetitions;
        static std::string interleaving = "--benchmark_enable_random_interleaving=true";
        static std::string aggregates = "--benchmark_report_aggregates_only=true";
        // Assigned on each call, not in the static's initializer, so a later count takes effect;
        // data() is taken only afterwards, since assigning may move the text.
        repetitions = "--benchmark_repetitions=" + std::to_string(count);
        args.push_back(repetitions.data());
        args.push_back(interleaving.data());
        args.push_back(aggregates.data());
    }
    // Initialize lowers left to the number of arguments it did not consume and moves those to the
    // front, so the resize drops the rest.
    int left = static_cast<int>(args.size());
    benchmark::Initialize(&left, args.data());
    args.resize(static_cast<std::size_t>(left));
    return args;
}

}  // namespace bench
