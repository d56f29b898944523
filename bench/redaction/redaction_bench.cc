// Redacting a 1 MiB model request against a plain copy of it: the work the
// PiiRedact hook does before every model call, and its anchor, the copy the
// hook must make anyway. Prints the ratio of the two at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "bench/ratio_reporter.h"
#include "hooks/redaction.h"

namespace {

// A request of chat text, tool calls and results, about 1 MiB once written,
// with an identifier-like number every few hundred bytes.
qm::Json make_request() {
  qm::Json messages = qm::Json::array();
  const std::string prose =
      "The quarterly report for the northern region is attached; revenue rose four percent and "
      "the team expects the trend to hold through the next two quarters. ";
  int n = 0;
  while (qm::to_json_text(messages).size() < (1u << 20)) {
    const std::string id = "call_" + std::to_string(n);
    messages.push_back({{"role", "user"},
                        {"content",
                         {{{"type", "text"},
                           {"text", prose + "Customer 4111 1111 1111 " +
                                        std::to_string(1000 + n % 9000) + ". " + prose}}}}});
    messages.push_back(
        {{"role", "assistant"},
         {"content",
          {{{"type", "tool_call"},
            {"id", id},
            {"name", "read_file"},
            {"args", {{"path", "reports/2024/" + std::to_string(100000000 + n) + ".pdf"}}}}}}});
    messages.push_back({{"role", "user"},
                        {"content",
                         {{{"type", "tool_result"},
                           {"id", id},
                           {"ok", true},
                           {"content", {{"text", prose + prose + "ref 2024-555-0199"}}}}}}});
    ++n;
  }
  return {{"system", prose},
          {"messages", messages},
          {"tools", qm::Json::array()},
          {"max_output_tokens", 32000}};
}

const qm::Json& request() {
  static const qm::Json value = make_request();
  return value;
}

void BM_PlainCopy(benchmark::State& state) {
  const qm::Json& input = request();
  for (auto _ : state) {
    qm::Json copy = input;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(qm::to_json_text(input).size()));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

void BM_RedactRequest(benchmark::State& state) {
  const qm::Json& input = request();
  for (auto _ : state) {
    qm::Json copy = input;
    const qm::hooks::ToolNames names = qm::hooks::collect_tool_call_names(copy);
    bool changed = false;
    qm::hooks::redact_request_texts(copy, names, nullptr, changed);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(qm::to_json_text(input).size()));
}
BENCHMARK(BM_RedactRequest)->Unit(benchmark::kMillisecond);

// The text rule alone over the request body as one text, against copying it.
void BM_PlainCopyText(benchmark::State& state) {
  const std::string text = qm::to_json_text(request());
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PlainCopyText)->Unit(benchmark::kMillisecond);

void BM_RedactText(benchmark::State& state) {
  const std::string text = qm::to_json_text(request());
  for (auto _ : state) {
    qm::hooks::Redacted out = qm::hooks::redact_identifiers(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactText)->Unit(benchmark::kMillisecond);

// "<what>: 1.23x the plain copy"; nothing when either did not run.
void print_against_copy(const qm::bench::RatioReporter& reporter, const char* what,
                        const char* ours, const char* anchor) {
  if (const auto ratio = reporter.time_ratio(ours, anchor))
    std::printf("%s: %.2fx the plain copy\n", what, *ratio);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_against_copy(reporter, "redacting the 1 MiB request", "BM_RedactRequest", "BM_PlainCopy");
  print_against_copy(reporter, "redacting the 1 MiB body as one text", "BM_RedactText",
                     "BM_PlainCopyText");
  benchmark::Shutdown();
  return 0;
}
