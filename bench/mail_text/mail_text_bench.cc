// The plain text of a mail body against parsing it: html_to_text of a
// 2 MiB body with 100,000 tags against gumbo's parse of the same bytes
// (aim: at most 1x). The counter "ratio_to_gumbo" is our time over gumbo's,
// each the least processor time of one call over the iterations, since on a
// shared machine that is the call the other processes disturbed least.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>

#include "bench/least_cpu.h"
#include "mail/text.h"

namespace {

// A newsletter-like body: 2 MiB, 100,000 tags, references and white space.
std::string mail_body() {
  constexpr size_t kSize = 2u << 20;
  constexpr int kTags = 100'000;
  std::string html = "<html><head><style>p{margin:0}</style></head><body>";
  int tags = 6;  // html, head, style and their ends, body; the two ends come last
  int n = 0;
  const std::string words = "Figures &amp; notes,&nbsp;thanks. ";
  while (tags + 4 + 2 <= kTags) {
    html += "<p class=\"row\">Item " + std::to_string(n++) + ": <b>";
    html += words;
    html += "</b></p>\n";
    tags += 4;
  }
  html += "</body></html>";
  // Fill to the size with text between the tags, spread evenly.
  std::string filled;
  filled.reserve(kSize);
  const size_t pad = kSize > html.size() ? (kSize - html.size()) / static_cast<size_t>(n) : 0;
  for (char c : html) {
    filled += c;
    if (c == '\n') filled.append(pad, 'x');
  }
  return filled;
}

double g_ours = 0;

void BM_HtmlToText(benchmark::State& state) {
  const std::string body = mail_body();
  g_ours = qm::bench::least_cpu_seconds(state, [&] {
    std::string text = qm::mail::html_to_text(body);
    benchmark::DoNotOptimize(text);
  });
  state.counters["bytes"] = static_cast<double>(body.size());
}

void BM_GumboParse(benchmark::State& state) {
  const std::string body = mail_body();
  const double base = qm::bench::least_cpu_seconds(state, [&] {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, body.data(), body.size());
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  });
  state.counters["ratio_to_gumbo"] = base > 0 ? g_ours / base : 0;
}

BENCHMARK(BM_HtmlToText)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GumboParse)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
