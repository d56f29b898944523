// The Word engine against its anchors, each pair in the same run: parsing a
// 10 MiB word/document.xml against pugixml parsing the same text, and 100
// tracked replacements in a package of about 15 MiB (12 MiB of it
// pictures, 5 MiB of document text) against
// inflating every entry of that package once. Counters report our time
// over the anchor's, in processor time (the machine is shared, so the wall
// clock would mostly measure the other processes), the least of the rounds.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <pugixml.hpp>
#include <random>
#include <string>

#include "bench/libzip_inflate.h"
#include "bench_documents.h"
#include "docx/edit.h"
#include "docx/parse.h"
#include "docx_fixture.h"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_since(double start) { return cpu_seconds() - start; }

void BM_ParseAgainstPugixml(benchmark::State& state) {
  const std::string xml = qm::docx::testing::document_xml(qm::docx::bench::body(10 << 20, 1));
  double ours = 1e9, anchor = 1e9;
  for (auto _ : state) {
    double start = cpu_seconds();
    auto parsed = qm::docx::parse_document(xml);
    ours = std::min(ours, seconds_since(start));
    if (!parsed.ok()) state.SkipWithError(parsed.error().full_text().c_str());
    benchmark::DoNotOptimize(parsed);
    start = cpu_seconds();
    pugi::xml_document dom;
    auto loaded = dom.load_buffer(xml.data(), xml.size());
    anchor = std::min(anchor, seconds_since(start));
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["parse_ratio"] = ours / anchor;
}
BENCHMARK(BM_ParseAgainstPugixml)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ApplyOperationsAgainstInflate(benchmark::State& state) {
  // Pictures as uncompressed bitmaps store them: noisy pixels that deflate
  // somewhat, so the package holds about 12 MiB of deflated pictures.
  auto parts = qm::docx::bench::pictures(12, 3 << 19, 3);
  const std::string package =
      qm::docx::testing::package_with(qm::docx::bench::body(5 << 20, 2), std::move(parts));
  std::vector<qm::docx::EditOperation> ops;
  for (int i = 0; i < 100; ++i) {
    const int p = 1 + i * 90;
    ops.push_back(qm::docx::Replacement{"p" + std::to_string(p),
                                        "marker" + std::to_string(p) + " ends",
                                        "marker" + std::to_string(p) + " finishes"});
  }
  const qm::docx::EditContext context{"Bench", std::chrono::system_clock::now()};
  double ours = 1e9, anchor = 1e9;
  for (auto _ : state) {
    double start = cpu_seconds();
    auto result = qm::docx::apply_operations(package, ops, context);
    ours = std::min(ours, seconds_since(start));
    if (!result.ok()) state.SkipWithError(result.error().full_text().c_str());
    benchmark::DoNotOptimize(result);
    start = cpu_seconds();
    benchmark::DoNotOptimize(qm::bench::libzip_inflate_all(package));
    anchor = std::min(anchor, seconds_since(start));
  }
  state.counters["package_MiB"] = static_cast<double>(package.size()) / (1 << 20);
  state.counters["edit_ratio"] = ours / anchor;
}
BENCHMARK(BM_ApplyOperationsAgainstInflate)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
