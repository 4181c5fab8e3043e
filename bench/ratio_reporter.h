// A console reporter that also keeps the rate of every benchmark, so that a program can
// print ratios of benchmarks measured side by side in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    // items_per_second of each run by its name: the median when the run was repeated,
    // else the single run.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end() || run.error_occurred) {
                continue;
            }
            std::string name = run.run_name.str();
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && medians_.count(name) == 0)) {
                rates[name] = rate->second.value;
            }
            if (median) {
                medians_.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // rates[a] / rates[b], or a negative number when either did not run.
    double ratio(const std::string& a, const std::string& b) const {
        auto x = rates.find(a);
        auto y = rates.find(b);
        return x != rates.end() && y != rates.end() && y->second > 0 ? x->second / y->second : -1;
    }

    std::map<std::string, double> rates;

  private:
    std::set<std::string> medians_;
};

}  // namespace bench
