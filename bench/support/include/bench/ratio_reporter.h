// The console report of a benchmark run that also keeps each benchmark's
// real time per iteration, so that main can print one against its anchor.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.iterations > 0 && !run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The time of `name` (as the report names it) over that of `anchor`.
  std::optional<double> time_ratio(const std::string& name, const std::string& anchor) const {
    const auto a = times_.find(name), b = times_.find(anchor);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return std::nullopt;
    return a->second / b->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace qm::bench
