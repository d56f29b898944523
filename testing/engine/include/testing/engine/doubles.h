// Test doubles of the turn engine's four interfaces. All are thread-safe:
// the engine runs tool calls on worker threads.
//
// - MemorySink: keeps events in memory; can refuse chosen appends (the Nth,
//   or every append matching a predicate) and reads.
// - ScriptedProvider: answers each stream() with the next scripted reply, a
//   list of steps (reply items, failures, clock moves, gates the test opens).
// - ManualClock: a monotonic clock the test (or a script) moves.
// - FakeTool and FakeHook: behaviour given as plain values or functions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/hook.h"
#include "core/model_provider.h"
#include "core/tool.h"
#include "core/turn.h"

namespace qm::testing {

class ManualClock final : public core::MonotonicClock {
 public:
  core::Instant now() const override;
  void advance(std::chrono::nanoseconds by);

 private:
  mutable std::mutex mutex_;
  core::Instant now_{std::chrono::hours(1)};
};

class MemorySink final : public core::EventSink {
 public:
  Result<int64_t, core::SinkError> append(const Uuid& session, core::Event event) override;
  Result<std::vector<core::StoredEvent>, core::SinkError> events_from(const Uuid& session,
                                                                      int64_t first_seq) override;
  Result<std::vector<core::SessionSummary>, core::SinkError> sessions(const Uuid& project) override;

  // Refuses the nth append from now on (1 = the next one), once.
  void fail_append_number(uint64_t n);
  // Refuses every append for which the predicate answers true.
  void fail_appends_where(std::function<bool(const core::Event&)> predicate);
  // Refuses the next `count` reads.
  void fail_reads(int count);
  // Adds an event directly (as another writer, e.g. the interface, would).
  int64_t add(const Uuid& session, core::Event event);

  std::vector<core::Event> events(const Uuid& session) const;
  uint64_t appends_tried() const;

 private:
  mutable std::mutex mutex_;
  std::vector<core::StoredEvent> log_;
  uint64_t tried_ = 0;
  std::vector<uint64_t> fail_at_;
  std::function<bool(const core::Event&)> fail_where_;
  int fail_reads_ = 0;
};

// A gate a script waits on until the test opens it.
class Gate {
 public:
  void open();
  // Blocks until open or `stop`; answers whether it was opened.
  bool wait(const CancellationToken& stop);
  bool is_open() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct ReplyStep {
  enum class Kind { item, failure, advance, wait_gate, run, hang };
  Kind kind = Kind::item;
  core::ReplyEvent item;
  core::ModelError failure;
  std::chrono::nanoseconds by{0};
  std::shared_ptr<Gate> gate;
  std::function<void()> fn;

  static ReplyStep text(std::string text);
  static ReplyStep redacted();
  static ReplyStep reasoning(Json payload);
  static ReplyStep call(std::string id, std::string name, Json args);
  static ReplyStep usage(uint64_t input, uint64_t output, uint64_t cache_read = 0,
                         uint64_t cache_write = 0);
  static ReplyStep other();
  static ReplyStep fail(core::ModelError error);
  static ReplyStep advance(std::chrono::nanoseconds by);
  static ReplyStep wait_for(std::shared_ptr<Gate> gate);
  // Runs a function (for example cancelling Stop) when the script reaches it.
  static ReplyStep run(std::function<void()> fn);
  // Waits for Stop and never yields anything else.
  static ReplyStep hang();
};

using Reply = std::vector<ReplyStep>;

class ScriptedProvider final : public core::ModelProvider {
 public:
  explicit ScriptedProvider(uint64_t context_window = 200000,
                            std::shared_ptr<ManualClock> clock = nullptr);

  void push(Reply reply);
  // Forgets the replies not used yet.
  void clear();
  // Replies answered once the script is used up: a plain "done" text.
  std::unique_ptr<core::ReplyStream> stream(core::ModelRequest request,
                                            const CancellationToken& stop) override;
  core::ProviderInfo info() const override;
  std::vector<std::string> endpoints() const override;
  std::optional<std::string> model() const override;
  uint64_t context_window() const override;

  std::vector<core::ModelRequest> requests() const;
  size_t calls() const;

 private:
  mutable std::mutex mutex_;
  uint64_t context_window_;
  std::shared_ptr<ManualClock> clock_;
  std::deque<Reply> replies_;
  std::vector<core::ModelRequest> requests_;
};

class FakeTool final : public core::Tool {
 public:
  using CallFn = std::function<Result<core::ToolOutput, core::ToolError>(
      const core::ToolContext&, const Json&, const CancellationToken&)>;
  explicit FakeTool(std::string name, Json schema = Json{{"type", "object"}});

  FakeTool& answers(Json content, bool ok = true);
  FakeTool& calls_with(CallFn fn);
  FakeTool& always_overwrites(bool value = true);
  FakeTool& prepares(Result<std::optional<Json>, core::ToolError> value);
  using PrepareFn = std::function<Result<std::optional<Json>, core::ToolError>(
      const core::ToolContext&, const Json&, const CancellationToken&)>;
  FakeTool& prepares_with(PrepareFn fn);
  FakeTool& hint(std::string text);
  FakeTool& leaves_out(std::function<Result<Json, std::string>(const Json&, const Json&)> fn);

  core::ToolSpec spec() const override;
  core::ToolEffect effect() const override { return core::ToolEffect::read_only; }
  Result<std::optional<Json>, core::ToolError> prepare(const core::ToolContext& ctx,
                                                       const Json& args,
                                                       const CancellationToken& stop) override;
  bool overwrites(const core::ToolContext& ctx, const Json& args) const override;
  Result<Json, std::string> leave_out(const Json& card_args, const Json& choice) const override;
  std::string retry_hint() const override;
  Result<core::ToolOutput, core::ToolError> call(core::ToolContext ctx, Json args,
                                                 CancellationToken stop) override;

  int call_count() const { return calls_.load(); }
  std::vector<Json> call_args() const;
  std::optional<core::ToolContext> last_context() const;

 private:
  std::string name_;
  Json schema_;
  mutable std::mutex mutex_;
  CallFn fn_;
  bool overwrites_ = false;
  std::optional<Result<std::optional<Json>, core::ToolError>> prepared_;
  PrepareFn prepare_fn_;
  std::optional<std::string> hint_;
  std::function<Result<Json, std::string>(const Json&, const Json&)> leave_out_;
  std::atomic<int> calls_{0};
  std::vector<Json> args_;
  std::optional<core::ToolContext> last_context_;
};

class FakeHook final : public core::Hook {
 public:
  using DecideFn = std::function<core::HookDecision(core::HookPoint, const core::HookContext&)>;
  explicit FakeHook(DecideFn fn = nullptr, std::optional<bool> taint = std::nullopt);
  // Answers `decision` at `point` and allow elsewhere.
  static std::shared_ptr<FakeHook> at(core::HookPoint point, core::HookDecision decision);

  core::HookDecision evaluate(core::HookPoint point, const core::HookContext& ctx) override;
  std::optional<bool> classify_content(const Uuid& session,
                                       const std::optional<std::string>& call_id) override;

  int evaluations() const { return evaluations_.load(); }
  std::vector<Json> payloads() const;

 private:
  DecideFn fn_;
  std::optional<bool> taint_;
  std::atomic<int> evaluations_{0};
  mutable std::mutex mutex_;
  std::vector<Json> payloads_;
};

// A chain of fakes, each named "FakeHook".
core::HookChain fake_chain(std::vector<std::shared_ptr<core::Hook>> hooks);

}  // namespace qm::testing
