// The page and stylesheet checks against the work they cannot avoid:
// validate_html_page of a 2 MiB page against gumbo parsing the same page
// alone (aim 1.5x), and check_stylesheet of 1 MiB of CSS against one pass
// of the CSS tokenizer alone (aim 2.5x). The counters "ratio_to_gumbo" and
// "ratio_to_tokenizer" are our time over the baseline's: the least
// processor time of one call of each side over the iterations, since on a
// shared machine the wall clock mostly measures the other processes and
// the least is the call they disturbed least. The baseline parse frees its
// output as well, as the page check does.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>

#include "bench/process_cpu.h"
#include "tools/css_rules.h"
#include "tools/css_tokenizer.h"
#include "tools/html_validate.h"

namespace {

std::string page() {
  std::string html =
      "<!doctype html><html><head><meta charset=utf-8><title>Quarterly report</title><style>"
      "body{font:14px/1.4 sans-serif;margin:2em}table{border-collapse:collapse}td,th{border:1px "
      "solid #ccc;"
      "padding:4px}.note{color:#555}</style></head><body>";
  int section = 0;
  while (html.size() < qm::tools::kHtmlPageLimit - 4096) {
    const std::string n = std::to_string(section++);
    html +=
        "<section id=\"s" + n + "\"><h2>Section " + n +
        "</h2><p class=\"note\" style=\"margin:0 0 8px\">"
        "The figures below show steady growth across every region &amp; product line we serve.</p>"
        "<table><thead><tr><th>Region</th><th>Q1</th><th>Q2</th></tr></thead><tbody>"
        "<tr><td>North</td><td>12</td><td>14</td></tr><tr><td>South</td><td>9</td><td>11</td></"
        "tr></tbody>"
        "</table><ul><li><a href=\"https://example.com/r" +
        n +
        "\">Source</a></li><li><a href=\"#s0\">Top</a>"
        "</li></ul><svg width=\"40\" height=\"10\"><rect width=\"30\" height=\"10\" "
        "fill=\"#4a8\"/></svg>"
        "<img alt=\"dot\" src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\"></section>\n";
  }
  return html + "</body></html>";
}

std::string stylesheet() {
  std::string css;
  int rule = 0;
  while (css.size() < (1u << 20) - 512) {
    const std::string n = std::to_string(rule++);
    css +=
        ".card-" + n +
        " > h2:not([hidden]) { color: #123; margin: 0 0 4px; font-family: 'Open Sans', sans-serif; "
        "background: url(\"data:image/png;base64,iVBORw0KGgo=\") no-repeat, linear-gradient(90deg, "
        "#fff 0%, "
        "var(--c, #eee) 100%); width: calc(100% - 2 * 8px); }\n@media (max-width: 600px) { .card-" +
        n + " { padding: 2px } }\n";
  }
  return css;
}

double g_validate = 0;
double g_stylesheet = 0;

// The least processor time of one call of `body`.
template <class F>
double least_cpu(benchmark::State& state, F&& body) {
  double least = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    const double start = qm::bench::clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    body();
    least = std::min(least, qm::bench::clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - start);
  }
  return least;
}

void BM_ValidateHtmlPage(benchmark::State& state) {
  const std::string html = page();
  g_validate = least_cpu(state, [&] {
    auto r = qm::tools::validate_html_page(html);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  });
}

void BM_GumboParseAlone(benchmark::State& state) {
  const std::string html = page();
  const double base = least_cpu(state, [&] {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  });
  state.counters["ratio_to_gumbo"] = base > 0 ? g_validate / base : 0;
}

void BM_CheckStylesheet(benchmark::State& state) {
  const std::string css = stylesheet();
  g_stylesheet = least_cpu(state, [&] {
    auto r = qm::tools::check_stylesheet(css);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  });
}

void BM_CssTokenizerPass(benchmark::State& state) {
  const std::string css = stylesheet();
  const double base = least_cpu(state, [&] {
    qm::tools::CssTokenizer tokenizer(css);
    size_t tokens = 0;
    while (tokenizer.next_token()) ++tokens;
    benchmark::DoNotOptimize(tokens);
  });
  state.counters["ratio_to_tokenizer"] = base > 0 ? g_stylesheet / base : 0;
}

// The same number of runs on both sides: the first run of each pays for
// fresh memory, which on a virtual machine costs as much as the parse.
BENCHMARK(BM_ValidateHtmlPage)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GumboParseAlone)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CheckStylesheet)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_CssTokenizerPass)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
