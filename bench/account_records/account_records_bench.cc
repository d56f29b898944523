// Reading and writing again a 200-member MembersView through the strict
// reader and the record writer, against nlohmann-json's parse and dump of
// the same bytes (aim: at most 2x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "account/records.h"
#include "base/json.h"
#include "bench/ratio_reporter.h"

namespace {

// Times reading a JSON record and writing it back in two ways, over one text built on first use
// and kept for the whole run. One benchmark goes through the typed MembersView with read_record
// and record_json, the other through the generic qm::Json tree. Both count the input's bytes, so
// their throughputs can be compared, and main prints the ratio of the two against a limit of 2.0.
const std::string& view_text() {
  static const std::string text = [] {
    std::string out = R"({"period":"2026-12","members":[)";
    for (int i = 0; i < 200; ++i) {
      if (i > 0) out += ",";
      const std::string n = std::to_string(i);
      // The index is left-padded with zeros to 12 digits: for i = 42 the tail is ten zeros and 42.
      // An index of more than 12 digits would wrap the unsigned subtraction. The remainders mix
      // the cases: of the 200 members 29 are admins, 19 are removed and 67 have a null limit.
      out += R"({"sub":"0f6c2a1e-8d4b-4c1a-9e7f-)" + std::string(12 - n.size(), '0') + n +
             R"(","email":"member.)" + n + R"(@harbour-accounting.com.au","role":")" +
             (i % 7 == 0 ? "admin" : "member") + R"(","status":")" +
             (i % 11 == 0 ? "removed" : "active") + R"(","spend":{"micros":)" +
             std::to_string(1234567 * (i + 1)) + R"(,"currency":"AUD"},"monthly_limit":)" +
             (i % 3 == 0 ? std::string("null")
                         : R"({"micros":)" + std::to_string(50000000 * (i % 5 + 1)) +
                               R"(,"currency":"AUD"})") +
             "}";
    }
    out += R"(],"invites":[{"email":"new.person@harbour-accounting.com.au","invited_by":)"
           R"("member.0@harbour-accounting.com.au","created_at":"2026-12-01T09:00:00Z",)"
           R"("expires_at":"2026-12-31T09:00:00Z"}]})";
    return out;
  }();
  return text;
}

void BM_StrictReadAndWrite(benchmark::State& state) {
  const std::string& text = view_text();
  for (auto _ : state) {
    auto view = qm::account::read_record<qm::account::MembersView>(text);
    if (!view) state.SkipWithError("the view did not read");
    std::string out = qm::account::record_json(*view);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StrictReadAndWrite);

void BM_NlohmannParseAndDump(benchmark::State& state) {
  const std::string& text = view_text();
  for (auto _ : state) {
    auto value = qm::Json::parse(text);
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParseAndDump);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio(reporter.run_name("BM_StrictReadAndWrite"),
                       reporter.run_name("BM_NlohmannParseAndDump"), 2.0);
  std::printf("\n");
  benchmark::Shutdown();
  return 0;
}
