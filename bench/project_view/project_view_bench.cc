// The project view of a project holding 5,000 files in folders six levels
// deep, against a plain walk of the same tree (every entry visited, the
// files counted). Counter "ratio_to_walk": the view's processor time over
// the walk's, each the least of the rounds (both run on this thread; on a
// loaded machine wall-clock time mostly measures the neighbours, and the
// least round is the one they disturbed least). "wall_ratio" is the same
// for wall-clock time, for reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/random.h"
#include "bench/process_cpu.h"
#include "desktop/projects/projects.h"
#include "tools/project_config.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path dir;
  std::string root;
  Tree() {
    dir = fs::temp_directory_path() / ("qm-bench-view-" + qm::random_hex(8));
    fs::create_directories(dir);
    qm::tools::InMemoryLinkedFolderRecords records;
    std::array<uint8_t, 32> k{};
    std::array<uint8_t, 16> id{};
    auto view = qm::desktop::create_project_folder(dir.string(), "Bench",
                                                   qm::tools::MemoryKey(k, id), records);
    if (!view.ok()) std::abort();
    root = view->root;
    // 5,000 files: ten folders, four levels below each, 125 files at each
    // level; the deepest files are six levels down, as deep as the view goes.
    for (int top = 0; top < 10; ++top) {
      fs::path folder = fs::path(root) / ("part-" + std::to_string(top));
      for (int level = 0; level < 4; ++level) {
        folder /= "level-" + std::to_string(level);
        fs::create_directories(folder);
        for (int f = 0; f < 125; ++f)
          std::ofstream(folder / ("file-" + std::to_string(f) + ".txt")) << "x";
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

size_t plain_walk(const std::string& root) {
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) ++files;
  }
  return files;
}

void BM_ProjectViewAgainstWalk(benchmark::State& state) {
  Tree tree;
  qm::tools::InMemoryLinkedFolderRecords records;
  std::array<uint8_t, 32> k{};
  std::array<uint8_t, 16> id{};
  const qm::tools::MemoryKey key(k, id);
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double view_cpu = kNone, walk_cpu = kNone, view_wall = kNone, walk_wall = kNone;
  size_t shown = 0, walked = 0;
  const auto cpu = [] { return qm::bench::clock_seconds(CLOCK_THREAD_CPUTIME_ID); };
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu();
    auto view = qm::desktop::project_view(tree.root, key, records);
    const double c1 = cpu();
    const auto t1 = std::chrono::steady_clock::now();
    walked = plain_walk(tree.root);
    const double c2 = cpu();
    const auto t2 = std::chrono::steady_clock::now();
    if (!view.ok()) {
      state.SkipWithError(view.error().c_str());
      return;
    }
    shown = view->files.size();
    view_cpu = std::min(view_cpu, c1 - c0);
    walk_cpu = std::min(walk_cpu, c2 - c1);
    view_wall = std::min(view_wall, std::chrono::duration<double>(t1 - t0).count());
    walk_wall = std::min(walk_wall, std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["files_shown"] = static_cast<double>(shown);
  state.counters["files_walked"] = static_cast<double>(walked);
  state.counters["view_cpu_ms"] = view_cpu * 1000;
  state.counters["walk_cpu_ms"] = walk_cpu * 1000;
  state.counters["ratio_to_walk"] = walk_cpu > 0 ? view_cpu / walk_cpu : 0;
  state.counters["wall_ratio"] = walk_wall > 0 ? view_wall / walk_wall : 0;
}
BENCHMARK(BM_ProjectViewAgainstWalk)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
