// The application log against the plainest writer of the same lines: 200,000
// `model_call` records across rotations, from one thread and from eight,
// beside fwrite of the same lines to one file under one lock. The counter
// `ratio` is the log's time over fwrite's; the run also checks that no line
// was lost under eight writers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/app_log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qm::diagnostics;

constexpr int kRecords = 200000;

fs::path fresh_dir(const char* name) {
  fs::path dir =
      fs::temp_directory_path() / ("qm-bench-app-log-" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

ReporterEvent event_of(int thread, int i) {
  return records::ModelCall{qm::Uuid(), static_cast<uint64_t>(thread), static_cast<uint64_t>(i),
                            850, 4100};
}

template <class Write>
double run_threads(int threads, Write write) {
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&write, t, threads] {
      for (int i = 0; i < kRecords / threads; ++i) write(t, i);
    });
  }
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AppLog(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  double log_s = 0, plain_s = 0;
  size_t lost = 0;
  for (auto _ : state) {
    const fs::path dir = fresh_dir("log");
    {
      AppLog log(dir);
      log_s = run_threads(threads, [&log](int t, int i) { log.record(event_of(t, i)); });
    }
    // The five files keep the newest 5 MiB or so: the lines of a thread that
    // are kept are its newest, so they must run without a gap up to its
    // last (a thread that finished early may have none left).
    std::vector<long> next(threads, -1);
    for (const auto& line : app_log_tail(dir, kRecords)) {
      const auto j = qm::Json::parse(line, nullptr, false);
      if (!j.is_object()) {
        ++lost;
        continue;
      }
      const int t = j.value("input", 0);
      const long i = j.value("output", 0L);
      if (next[t] >= 0 && i != next[t]) ++lost;
      next[t] = i + 1;
    }
    for (long n : next) lost += n == -1 || n == kRecords / threads ? 0 : 1;

    const fs::path plain_dir = fresh_dir("plain");
    FILE* f = std::fopen((plain_dir / "plain.log").c_str(), "a");
    std::mutex mu;
    const auto at = std::chrono::system_clock::now();
    plain_s = run_threads(threads, [&](int t, int i) {
      // The same line as the log makes, so only the writing differs.
      const std::string line = record_line(event_of(t, i), at);
      std::lock_guard lock(mu);
      std::fwrite(line.data(), 1, line.size(), f);
    });
    std::fclose(f);
    fs::remove_all(dir.parent_path());
  }
  state.counters["log_s"] = log_s;
  state.counters["fwrite_s"] = plain_s;
  state.counters["ratio"] = plain_s > 0 ? log_s / plain_s : 0;
  state.counters["lost_lines"] = static_cast<double>(lost);
  if (lost != 0) state.SkipWithError("lines were lost");
}
BENCHMARK(BM_AppLog)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
