// The console reporter of the benchmarks that measure themselves against an
// anchor: it keeps each run's real time per iteration so that main can
// print or use the ratio of a measured call to its anchor after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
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

  // The time of `name` (as the report names it) over that of `anchor`;
  // nothing when either did not run.
  std::optional<double> time_ratio(const std::string& name, const std::string& anchor) const {
    const auto a = times_.find(name), b = times_.find(anchor);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return std::nullopt;
    return a->second / b->second;
  }

  // "<ours> / <anchor> = 1.23x", with the aim when there is one (aim > 0);
  // nothing when either did not run.
  void print_ratio(const std::string& ours, const std::string& anchor, double aim = 0) const {
    const auto ratio = time_ratio(ours, anchor);
    if (!ratio) return;
    std::printf("%s / %s = %.2fx", ours.c_str(), anchor.c_str(), *ratio);
    if (aim > 0) std::printf(" (aim: %.1fx or better)", aim);
    std::printf("\n");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace qm::bench
