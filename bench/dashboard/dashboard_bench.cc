// Checking an 8 MiB data.json against its schema (rows of twelve fields of
// every kind the schema language has) against parsing the same text with
// nlohmann-json alone, the least any reader of the file pays; and the
// readers' whole path (the strict reader, then the check) beside it. Then
// serving the joined page of that dashboard from the preview registry
// (lookup, headers, a copy of its bytes) against reading the dashboard's
// files plainly from disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strict_json.h"
#include "bench/ratio_reporter.h"
#include "desktop/previews/dashboards.h"
#include "tools/dashboard/data.h"
#include "tools/dashboard/folder.h"
#include "tools/dashboard/page.h"
#include "tools/dashboard/schema.h"
#include "tools/dashboard/template.h"

namespace {

using qm::Json;

// Each row() result must satisfy this schema, because fixture() aborts when the check rejects its
// data. A field added here needs its counterpart in row(). served() also writes this same text out
// as schema.json, so the files read by the anchor belong to the dashboard being served.
const char* const kSchema = R"({"type": "object", "properties": {
  "rows": {"type": "array", "maxItems": 100000, "description": "one sale", "items": {
    "type": "object", "properties": {
      "day": {"type": "date", "description": "d"},
      "month": {"type": "date", "description": "d"},
      "region": {"type": "enum", "enum": ["north", "south", "east", "west"], "description": "d"},
      "channel": {"type": "enum", "enum": ["shop", "web", "phone"], "description": "d"},
      "product": {"type": "string", "maxLength": 80, "description": "d"},
      "customer": {"type": "string", "maxLength": 80, "description": "d"},
      "units": {"type": "integer", "description": "d"},
      "price": {"type": "number", "unit": "AUD", "description": "d"},
      "revenue": {"type": "number", "unit": "AUD", "description": "d"},
      "discount": {"type": "number", "nullable": true, "description": "d"},
      "returned": {"type": "boolean", "description": "d"},
      "note": {"type": "string", "maxLength": 200, "nullable": true, "description": "d"}}}}}})";

// Every value depends on i alone, so each run builds the same text. The day stays within 1 to 28
// and is therefore valid in any month: i = 13 gives "2026-02-14" in month "2026-02", region
// "south" and channel "web". The two nullable fields mix nulls with values: discount is null for
// every fifth row and note is filled for every third, so i = 0 has a null discount and a note, and
// i = 3 has a discount of 0.15 and a note.
Json row(int i) {
  static const char* const kRegions[] = {"north", "south", "east", "west"};
  static const char* const kChannels[] = {"shop", "web", "phone"};
  char day[32], month[32];
  std::snprintf(day, sizeof day, "2026-%02d-%02d", i % 12 + 1, i % 28 + 1);
  std::snprintf(month, sizeof month, "2026-%02d", i % 12 + 1);
  Json r = {{"day", day},
            {"month", month},
            {"region", kRegions[i % 4]},
            {"channel", kChannels[i % 3]},
            {"product", "Product " + std::to_string(i % 977)},
            {"customer", "Customer number " + std::to_string(i * 7919 % 100003)},
            {"units", i % 50 + 1},
            {"price", 9.95 + i % 100},
            {"revenue", (9.95 + i % 100) * (i % 50 + 1)},
            {"discount", i % 5 == 0 ? Json(nullptr) : Json(0.05 * (i % 4))},
            {"returned", i % 17 == 0},
            {"note", i % 3 == 0 ? Json("called back about delivery") : Json(nullptr)}};
  return r;
}

// Holds one dashboard both as text and as a parsed tree, so that the check can be timed without
// the cost of parsing.
struct Fixture {
  Json schema;
  std::string text;  // data.json as the dashboards write it
  Json data;
};

// The static is filled on the first call and shared read-only afterwards. main makes that call
// before the benchmarks start, so building the rows stays out of the timings.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.schema = *qm::parse_strict_json(kSchema);
    // The size of a thousand rows as written sets the count; the last rows
    // are dropped until the text fits.
    const auto text_of = [](int count) {
      Json rows = Json::array();
      for (int i = 0; i < count; ++i) rows.push_back(row(i));
      // The inner braces form a key and value pair, which nlohmann-json turns into an object with
      // the key "rows", not an array.
      return Json{{"rows", std::move(rows)}};
    };
    // Scales the row count from the measured sample. If a thousand rows took 250,000 bytes, a
    // limit of 8 MiB (8,388,608 bytes) would give 33,554 rows. Later rows can be longer than the
    // sampled ones, since their numbers have more digits, so the estimate may run past the limit.
    const size_t per_thousand = qm::tools::dashboard::dashboard_json_text(text_of(1000)).size();
    Json rows = text_of(
        static_cast<int>(qm::tools::dashboard::kDataMaxBytes * 1000 / per_thousand))["rows"];
    // Each pass writes the whole document again from a copy of the rows, because rows itself is
    // still needed for the next pass. This is slow, but the estimate starts close to the limit and
    // the work happens once.
    while (qm::tools::dashboard::dashboard_json_text(Json{{"rows", rows}}).size() >
           qm::tools::dashboard::kDataMaxBytes) {
      rows.erase(rows.size() - 1);
    }
    out.data = Json{{"rows", std::move(rows)}};
    // The text is written from the final tree, so f.text and f.data describe the same rows and
    // every benchmark works on the same content.
    out.text = qm::tools::dashboard::dashboard_json_text(out.data);
    auto valid = qm::tools::dashboard::check_data_against_schema(out.schema, out.data);
    // Prints the checker's own message first, since the abort below gives only a general one.
    if (!valid.ok()) std::fprintf(stderr, "%s\n", valid.error().message.c_str());
    if (out.text.size() > qm::tools::dashboard::kDataMaxBytes ||
        !qm::tools::dashboard::check_data_against_schema(out.schema, out.data).ok()) {
      std::fprintf(stderr, "the fixture is not a valid data.json of at most 8 MiB\n");
      std::abort();
    }
    return out;
  }();
  return f;
}

// The denominator of two ratios in main. The parsed tree is a temporary, so the time includes
// freeing it as well as building it.
void BM_NlohmannParseAnchor(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(f.text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void BM_CheckDataAgainstSchema(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto checked = qm::tools::dashboard::check_data_against_schema(f.schema, f.data);
    benchmark::DoNotOptimize(checked);
  }
  // The check reads the tree, not the text, but counting the bytes of the text keeps its
  // throughput comparable with the parsing benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void BM_StrictReadAndCheck(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // Parsing is inside the loop here, unlike in the benchmark above, and the tree is freed at the
    // end of each pass, just as the anchor frees its own.
    auto data = qm::parse_strict_json(f.text);
    auto checked = qm::tools::dashboard::check_data_against_schema(f.schema, *data);
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

// Used twice in served(): written to disk as dashboard.html and joined with the data into the
// page. Its data script is left empty, as the rows are passed to the joining step separately.
constexpr const char* kTemplate =
    "<!doctype html><html><head><title>Sales</title><script data-quenmoor-lib=\"layout\">"
    "</script><script data-quenmoor-lib=\"charts\"></script></head><body><div class=\"qm-page\">"
    "<canvas id=\"c\"></canvas></div><script type=\"application/json\" data-quenmoor-data>"
    "</script><script>new Chart(document.getElementById('c'), {type: 'bar', data: {labels: [], "
    "datasets: []}});</script></body></html>";

// The dashboard's three files in a folder of their own, and its joined
// page registered as a preview.
struct Served {
  std::filesystem::path folder;
  qm::desktop::Dashboards registry;
  std::string url;
  size_t page_bytes = 0;
};

// Built on first use, before the caller's timed loop begins. The object is never deleted, so no
// destructor runs at exit; main removes the folder itself.
Served& served() {
  static Served* s = [] {
    auto* out = new Served;
    const Fixture& f = fixture();
    // The process id in the name keeps two benchmarks running at once out of each other's files.
    out->folder = std::filesystem::temp_directory_path() /
                  ("qm-dashboard-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out->folder);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before anything reads them.
    std::ofstream(out->folder / "dashboard.html", std::ios::binary) << kTemplate;
    std::ofstream(out->folder / "schema.json", std::ios::binary) << kSchema;
    std::ofstream(out->folder / "data.json", std::ios::binary) << f.text;
    auto checked = qm::tools::dashboard::check_dashboard_template(kTemplate);
    auto page = qm::tools::dashboard::assemble_dashboard_page(*checked, f.data,
                                                              std::string("2026-12-17T00:00:00Z"));
    if (!page.ok()) {
      std::fprintf(stderr, "the page did not join: %s\n", page.error().message.c_str());
      std::abort();
    }
    // The size has to be taken before the next line moves the page into the registry.
    out->page_bytes = page->size();
    out->url = qm::desktop::preview_url(out->registry.register_counted_page(std::move(*page)));
    return out;
  }();
  return *s;
}

// Passes the bytes through a string stream and returns a copy of its contents. A file that cannot
// be opened gives an empty string, not an error.
std::string read_plainly(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_ReadDashboardFilesAnchor(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    for (const char* file : {"dashboard.html", "schema.json", "data.json"}) {
      std::string text = read_plainly(s.folder / file);
      benchmark::DoNotOptimize(text.data());
    }
  }
  // Counts the bytes of the joined page, not the sum of the three files, so that both page
  // benchmarks report throughput over the same amount.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.page_bytes));
}

void BM_ServePreviewPage(benchmark::State& state) {
  Served& s = served();
  for (auto _ : state) {
    // The address stays the same, so each pass asks for the one page that served() registered.
    auto reply = qm::desktop::serve_dashboard_preview(&s.registry, "GET", s.url);
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.page_bytes));
}

// main looks these benchmarks up by name. Renaming one means changing the strings there, and
// options such as MinTime or UseRealTime make the library add a suffix to the name.
BENCHMARK(BM_NlohmannParseAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckDataAgainstSchema)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictReadAndCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDashboardFilesAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServePreviewPage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // These calls to fixture() build the data, or abort, before any benchmark runs.
  std::printf("data.json: %zu bytes, %zu rows of 12 fields\n", fixture().text.size(),
              fixture().data["rows"].size());
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The benchmark under test comes first and its anchor second, so a run filtered to only one of a
  // pair lacks half of what its ratio needs.
  reporter.print_ratio("BM_CheckDataAgainstSchema", "BM_NlohmannParseAnchor", 3.0);
  reporter.print_ratio("BM_StrictReadAndCheck", "BM_NlohmannParseAnchor");
  reporter.print_ratio("BM_ServePreviewPage", "BM_ReadDashboardFilesAnchor", 3.0);
  std::error_code ec;
  // If a filter left out both page benchmarks, served() first creates the folder here and then it
  // is removed. The error code keeps a failed removal from throwing.
  std::filesystem::remove_all(served().folder, ec);
  return 0;
}
