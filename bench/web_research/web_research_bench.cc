// The page reader's work on a 2 MB scraped page once Firecrawl's reply has
// come, from the reply's bytes to the wrapped answer (envelope, digest,
// clip, title, wrap), against its anchor: a plain JSON parse of the same
// bytes, which any reader of the reply pays. Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "bench/ratio_reporter.h"
#include "router-client/firecrawl.h"
#include "search/web_tools.h"

namespace {

// A scrape reply whose Markdown is about 2 MB of prose with headings,
// links and a few characters outside ASCII.
const std::string& reply_bytes() {
  static const std::string bytes = [] {
    const std::string para =
        "## Zoning overlay\n\nThe council’s planning scheme sets a height limit of 12 m in the "
        "[residential zone](https://council.example/zones/r1) and requires a setback of 6 m "
        "from the street; corner lots may differ. Café frontages are exempt.\n\n";
    std::string markdown;
    while (markdown.size() < (2u << 20)) markdown += para;
    qm::Json reply = {{"success", true},
                      {"data",
                       {{"markdown", markdown},
                        {"metadata",
                         {{"title", "Planning scheme — zoning overlay"},
                          {"description", "Height and setback rules"},
                          {"sourceURL", "https://council.example/planning"},
                          {"url", "https://council.example/planning"},
                          {"statusCode", 200}}}}}};
    return qm::to_json_text(reply);
  }();
  return bytes;
}

void BM_PlainParse(benchmark::State& state) {
  const std::string& bytes = reply_bytes();
  for (auto _ : state) {
    qm::Json value = qm::Json::parse(bytes);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

void BM_PageAnswer(benchmark::State& state) {
  const std::string& bytes = reply_bytes();
  const qm::search::PageAddress address{"https://council.example/planning", false};
  for (auto _ : state) {
    auto data = qm::router::parse_firecrawl_reply(200, bytes);
    if (!data) state.SkipWithError("the reply did not parse");
    qm::core::ToolOutput out = qm::search::page_answer(*data, address);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PageAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (const auto ratio = reporter.time_ratio("BM_PageAnswer", "BM_PlainParse"))
    std::printf("the page answer of a 2 MB scrape: %.2fx a plain parse of its reply\n", *ratio);
  benchmark::Shutdown();
  return 0;
}
