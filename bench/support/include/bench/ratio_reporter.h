// The console reporter of the benchmarks that measure themselves against an
// anchor: it keeps each run's time per iteration so that main can print
// the ratio of a measured call to its anchor after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qm::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations > 0) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "<ours> / <anchor> = 1.23x", with the aim when there is one (aim > 0);
  // nothing when either did not run.
  void print_ratio(const std::string& ours, const std::string& anchor, double aim = 0) const {
    const auto a = times.find(ours), b = times.find(anchor);
    if (a == times.end() || b == times.end()) return;
    std::printf("%s / %s = %.2fx", ours.c_str(), anchor.c_str(), a->second / b->second);
    if (aim > 0) std::printf(" (aim: %.1fx or better)", aim);
    std::printf("\n");
  }

  std::map<std::string, double> times;
};

}  // namespace qm::bench
