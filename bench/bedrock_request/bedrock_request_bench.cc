// Building the Converse body of a 200-message history (text, tool calls and
// results, reasoning) and writing it as JSON, against writing an already
// built body of the same size alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bedrock/converse_request.h"
#include "bench/ratio_reporter.h"

namespace {

// Measures building a Converse body and writing it as JSON against the writing alone, both from
// one synthetic conversation made on first use. history() repeats a round of four messages: a
// question, a reply with reasoning, text and a tool call, the tool's result, and a closing reply.
// The first benchmark builds the body in every pass; the anchor builds it once before its loop, so
// the gap between them is the cost of building.
qm::core::ModelRequest history(size_t messages) {
  using namespace qm::core;
  ModelRequest request;
  request.system = std::string(4000, 's');
  request.max_output_tokens = 8192;
  for (int t = 0; t < 20; ++t) {
    request.tools.push_back(
        ToolSpec{"tool_" + std::to_string(t), "Does thing " + std::to_string(t),
                 qm::Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}});
  }
  for (size_t i = 0; request.messages.size() < messages; ++i) {
    // The call and its result carry the same id, which pairs them, and i % 20 keeps the tool name
    // among the 20 declared above: round 23 calls tool_3.
    const std::string id = "call-" + std::to_string(i);
    request.messages.push_back(Message{
        "user",
        {TextPart{"Please look at file " + std::to_string(i) + " and summarise it for me."}}});
    request.messages.push_back(
        Message{"assistant",
                {ReasoningPart{qm::Json{{"type", "bedrock_reasoning"},
                                        {"text", std::string(300, 'r')},
                                        {"signature", std::string(200, 'g')}}},
                 TextPart{std::string(400, 'a')},
                 ToolCallPart{id, "tool_" + std::to_string(i % 20),
                              qm::Json{{"path", "f" + std::to_string(i)}}}}});
    request.messages.push_back(
        Message{"tool", {ToolResultPart{id, true, qm::Json(std::string(1500, 'c'))}}});
    request.messages.push_back(Message{"assistant", {TextPart{std::string(600, 'b')}}});
  }
  // Rounds add four messages at a time, so the loop can overshoot: a request for 6 stops at 8 and
  // is cut here to 6. For 200 it stops after exactly 50 rounds and nothing is cut. A count that
  // ends inside a round can leave a tool call without its result.
  request.messages.resize(messages);
  return request;
}

const qm::core::ModelRequest& request() {
  static const auto r = history(200);
  return r;
}

void BM_BuildRequestBody(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string body =
        qm::to_json_text(qm::bedrock::build_converse_request(request(), true, true));
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_WriteBuiltBodyAnchor(benchmark::State& state) {
  const qm::Json body = qm::bedrock::build_converse_request(request(), true, true);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = qm::to_json_text(body);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_BuildRequestBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBuiltBodyAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qm::bench::run_with_ratio(argc, argv, "BM_BuildRequestBody", "BM_WriteBuiltBodyAnchor");
}
