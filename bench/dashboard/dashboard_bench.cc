// Checking an 8 MiB data.json against its schema (rows of twelve fields of
// every kind the schema language has) against parsing the same text with
// nlohmann-json alone, the least any reader of the file pays; and the
// readers' whole path (the strict reader, then the check) beside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strict_json.h"
#include "bench/ratio_reporter.h"
#include "tools/dashboard/data.h"
#include "tools/dashboard/folder.h"
#include "tools/dashboard/schema.h"

namespace {

using qm::Json;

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

Json row(int i) {
  static const char* const kRegions[] = {"north", "south", "east", "west"};
  static const char* const kChannels[] = {"shop", "web", "phone"};
  char day[16], month[8];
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

struct Fixture {
  Json schema;
  std::string text;  // data.json as the dashboards write it
  Json data;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.schema = *qm::parse_strict_json(kSchema);
    // The size of a thousand rows as written sets the count; the last rows
    // are dropped until the text fits.
    const auto text_of = [](int count) {
      Json rows = Json::array();
      for (int i = 0; i < count; ++i) rows.push_back(row(i));
      return Json{{"rows", std::move(rows)}};
    };
    const size_t per_thousand = qm::tools::dashboard::dashboard_json_text(text_of(1000)).size();
    Json rows = text_of(
        static_cast<int>(qm::tools::dashboard::kDataMaxBytes * 1000 / per_thousand))["rows"];
    while (qm::tools::dashboard::dashboard_json_text(Json{{"rows", rows}}).size() >
           qm::tools::dashboard::kDataMaxBytes) {
      rows.erase(rows.size() - 1);
    }
    out.data = Json{{"rows", std::move(rows)}};
    out.text = qm::tools::dashboard::dashboard_json_text(out.data);
    auto valid = qm::tools::dashboard::check_data_against_schema(out.schema, out.data);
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void BM_StrictReadAndCheck(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto data = qm::parse_strict_json(f.text);
    auto checked = qm::tools::dashboard::check_data_against_schema(f.schema, *data);
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

BENCHMARK(BM_NlohmannParseAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckDataAgainstSchema)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictReadAndCheck)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("data.json: %zu bytes, %zu rows of 12 fields\n", fixture().text.size(),
              fixture().data["rows"].size());
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_CheckDataAgainstSchema", "BM_NlohmannParseAnchor", 3.0);
  reporter.print_ratio("BM_StrictReadAndCheck", "BM_NlohmannParseAnchor");
  return 0;
}
