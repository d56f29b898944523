// search_files over a project of 10,000 small text files against `grep -r`
// on the same tree. Both look for a word that occurs in a few files, so the
// whole tree is read; the counter "ratio_to_grep" is our time over grep's.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/file_tools.h"

namespace {

// Builds the project on disk in its constructor and removes it in its destructor: 100 folders of
// 100 files, 40 filler lines each.
struct Tree {
  std::string root;
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-search-bench-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl's own buffer, so tmpl has to be a writable string; root
    // keeps a copy of the finished path.
    root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root + "/.quenmoor");
    for (int d = 0; d < 100; ++d) {
      const std::string folder = root + "/folder" + std::to_string(d);
      std::filesystem::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(folder + "/note" + std::to_string(f) + ".txt");
        for (int line = 0; line < 40; ++line)
          out << "line " << line << " of a plain project note about offers and invoices\n";
        // True for f = 0 and f = 97, so two files per folder, 200 of the 10,000, hold the word, on
        // their last line.
        if (f % 97 == 0) out << "the quarterly zephyrine figure is here\n";
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(root); }
};

// Built on the first call and shared by both benchmarks, which call it before starting their
// clocks, so writing the files is not timed.
Tree& tree() {
  static Tree t;
  return t;
}

// Seconds per call. BM_SearchFiles must run before BM_GrepR, which divides by its own figure; with
// grep run alone this stays 0 and so does the ratio.
double g_ours = 0;
double g_grep = 0;

void BM_SearchFiles(benchmark::State& state) {
  qm::core::ToolContext ctx;
  ctx.scope.root = tree().root;
  size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    auto r = qm::tools::search_files_call(ctx, {{"query", "zephyrine"}});
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    found = r.ok() ? r->content["matches"].size() : 0;
    benchmark::DoNotOptimize(found);
    ++runs;
  }
  g_ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void BM_GrepR(benchmark::State& state) {
  // std::system goes through a shell, so grep's time includes starting processes.
  const std::string cmd = "grep -r -n zephyrine " + tree().root + " > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::system(cmd.c_str()));
    ++runs;
  }
  g_grep = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
  // For example, 0.03 s against grep's 0.02 s gives 1.5.
  state.counters["ratio_to_grep"] = g_grep > 0 ? g_ours / g_grep : 0;
}

// Registration order is run order, so this line stays first.
BENCHMARK(BM_SearchFiles)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GrepR)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
