// Building the model request from a 2,000-event chat (projection, cost
// estimate and JSON value) against the anchor of serialising the same log
// once with nlohmann-json. The ratio is reported as a counter.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/fitting.h"
#include "core/model_types.h"
#include "core/projection.h"

namespace {

using namespace qm;
using namespace qm::core;

// Each round adds seven events, so the loop stops after 286 rounds with 2,002 events and the
// resize drops two. The last turn therefore ends at its usage event, without the closing text and
// the end of turn.
std::vector<StoredEvent> make_log() {
  std::vector<StoredEvent> log;
  int64_t seq = 0;
  auto add = [&](Event e) {
    // Sequence numbers start at 1 and rise by one, in the order the events are added.
    log.push_back(StoredEvent{Uuid(), ++seq, Timestamp(), 1, std::nullopt, std::move(e)});
  };
  int call = 0;
  while (log.size() < 2000) {
    add(events::UserMessage{
        "Please look at the quarterly figures and summarise what changed since last month.", {}});
    add(events::AssistantText{"Let me read the files first. "});
    // The call and its result share this id, from call_0 to call_285, so each result can be
    // matched to its call.
    std::string id = "call_" + std::to_string(call++);
    add(events::ToolCall{id, "read_file", Json{{"path", "reports/q3/figures.csv"}, {"offset", 0}}});
    add(events::ToolResult{
        id, true, Json{{"text", std::string(1500, 'r')}, {"path", "reports/q3/figures.csv"}}, {}});
    add(events::Usage{1200, 300, 0, 0, 400, 900});
    add(events::AssistantText{"Revenue rose by four percent while costs stayed flat."});
    add(events::TurnEnded{TurnEndReason::complete});
  }
  log.resize(2000);
  return log;
}

// The anchor: the same events written once as one JSON array.
Json log_json(const std::vector<StoredEvent>& log) {
  Json out = Json::array();
  for (const auto& se : log) {
    Json e = Json::object();
    e["seq"] = se.seq;
    core::visit_event(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Event types without a branch, such as the end of a turn, add no fields here and are
          // written with their seq and type alone.
          if constexpr (std::is_same_v<T, events::UserMessage>)
            e["text"] = v.text;
          else if constexpr (std::is_same_v<T, events::AssistantText>)
            e["text"] = v.text;
          else if constexpr (std::is_same_v<T, events::ToolCall>)
            e["args"] = v.args, e["id"] = v.id, e["name"] = v.name;
          else if constexpr (std::is_same_v<T, events::ToolResult>)
            e["content"] = v.content, e["id"] = v.id, e["ok"] = v.ok;
          else if constexpr (std::is_same_v<T, events::Usage>)
            e["input"] = v.input, e["output"] = v.output;
        },
        se.event);
    e["type"] = std::string(event_type_text(se.event));
    out.push_back(std::move(e));
  }
  return out;
}

// Gives the mean wall-clock time of one call, so rounds must be above zero.
double seconds_of(const std::function<void()>& fn, int rounds) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void build_request(const std::vector<StoredEvent>& log) {
  ModelRequest request{"You are a helpful assistant.", project_history(log), {}, 4096};
  // Results go to DoNotOptimize because nothing else uses them, and the compiler could otherwise
  // drop the work being timed.
  benchmark::DoNotOptimize(estimate_request_tokens(request));
  Json value = to_json(request);
  benchmark::DoNotOptimize(value);
}

void BM_BuildRequest(benchmark::State& state) {
  auto log = make_log();
  for (auto _ : state) build_request(log);
  // The ratio comes from separate rounds after the timed loop, five of each side in the same run.
  // If building takes 12 ms and the anchor 10 ms, the counter shows 1.2.
  double ours = seconds_of([&] { build_request(log); }, 5);
  // The anchor's time covers building the JSON array as well as writing it out as text.
  double anchor = seconds_of([&] { benchmark::DoNotOptimize(log_json(log).dump()); }, 5);
  state.counters["ratio_to_one_json_dump"] = ours / anchor;
}
BENCHMARK(BM_BuildRequest)->Unit(benchmark::kMillisecond);

// Reports the anchor's own time, so that the ratio can be read next to absolute figures.
void BM_SerialiseLogOnce(benchmark::State& state) {
  auto log = make_log();
  for (auto _ : state) benchmark::DoNotOptimize(log_json(log).dump());
}
BENCHMARK(BM_SerialiseLogOnce)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
