// The console reporter of the benchmarks that measure themselves against an
// anchor: it keeps each run's real and processor time per iteration so that
// main can print or use the ratio of a measured call to its anchor after the
// runs.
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
      if (run.iterations > 0 && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }

  // The name the report gave the run of benchmark `base`, which carries its
  // options after a slash ("BM_Call/real_time"); empty when it did not run.
  std::string run_name(const std::string& base) const {
    for (const auto& [name, time] : times_)
      if (name == base || name.rfind(base + "/", 0) == 0) return name;
    return {};
  }

  // The real time per iteration of `name`, in its benchmark's unit.
  std::optional<double> real_time(const std::string& name) const {
    const auto a = times_.find(name);
    if (a == times_.end()) return std::nullopt;
    return a->second;
  }

  // The time of `name` (as the report names it) over that of `anchor`;
  // nothing when either did not run.
  std::optional<double> time_ratio(const std::string& name, const std::string& anchor) const {
    return ratio_in(times_, name, anchor);
  }

  // The same for the processor time.
  std::optional<double> cpu_ratio(const std::string& name, const std::string& anchor) const {
    return ratio_in(cpu_, name, anchor);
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
  static std::optional<double> ratio_in(const std::map<std::string, double>& times,
                                        const std::string& name, const std::string& anchor) {
    const auto a = times.find(name), b = times.find(anchor);
    if (a == times.end() || b == times.end() || b->second <= 0) return std::nullopt;
    return a->second / b->second;
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;
};

// The whole main of a benchmark measured against one anchor: runs the
// benchmarks, then prints the ratio of `ours` to `anchor` as print_ratio
// does.
inline int run_with_ratio(int argc, char** argv, const std::string& ours, const std::string& anchor,
                          double aim = 0) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio(ours, anchor, aim);
  return 0;
}

}  // namespace qm::bench
