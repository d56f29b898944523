/*
 * Lets a test drive the turn engine without a model, a disk or real time: the test sets up state,
 * the engine calls in through the core interfaces, and the test reads back what was recorded. A
 * reply queued on the provider is moved into a stream when the engine asks for one; the stream
 * then plays it step by step, moving the shared clock or waiting on gates between the items it
 * yields. Tool calls, prepare functions and hook functions run outside the object's mutex, while
 * the sink's predicate and the tool's leave-out function run under it.
 */
#include "testing/engine/doubles.h"

#include <algorithm>

namespace qm::testing {

using namespace core;

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  // The cast is needed because nanoseconds do not convert implicitly to a coarser clock tick; it
  // cuts off what is smaller than one tick, so 250 ns on a 100 ns clock moves it by 200 ns.
  now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

Result<int64_t, SinkError> MemorySink::append(const Uuid& session, Event event) {
  std::lock_guard lock(mutex_);
  // Counted before the refusal checks, so refused appends count too. Events put in through add()
  // do not, and so never shift a refusal set by number.
  ++tried_;
  auto hit = std::find(fail_at_.begin(), fail_at_.end(), tried_);
  if (hit != fail_at_.end()) {
    fail_at_.erase(hit);
    return Err(SinkError{"disk_full", "the event could not be saved"});
  }
  // Runs under mutex_, so the predicate must not call back into this sink. An append already
  // refused by number never reaches it.
  if (fail_where_ && fail_where_(event))
    return Err(SinkError{"disk_full", "the event could not be saved"});
  int64_t seq = 1;
  // The log holds all sessions in arrival order, so the last match carries the session's highest
  // number. A session with 1 and 2 gets 3 next, and a new one starts at 1; refused appends return
  // earlier and leave no gap.
  for (const auto& se : log_) {
    if (se.session_id == session) seq = se.seq + 1;
  }
  // The time is derived from the sequence number, not from a clock, so runs are repeatable: event
  // 3 of any session is stamped 1765800003.
  log_.push_back(StoredEvent{session, seq, Timestamp(std::chrono::seconds(1765800000 + seq)), 1,
                             std::nullopt, std::move(event)});
  return seq;
}

int64_t MemorySink::add(const Uuid& session, Event event) {
  std::lock_guard lock(mutex_);
  int64_t seq = 1;
  for (const auto& se : log_) {
    if (se.session_id == session) seq = se.seq + 1;
  }
  log_.push_back(StoredEvent{session, seq, Timestamp(std::chrono::seconds(1765800000 + seq)), 1,
                             std::nullopt, std::move(event)});
  return seq;
}

Result<std::vector<StoredEvent>, SinkError> MemorySink::events_from(const Uuid& session,
                                                                    int64_t first_seq) {
  std::lock_guard lock(mutex_);
  // A refused read uses up one of the count. An unknown session is no error: it gives an empty
  // list.
  if (fail_reads_ > 0) {
    --fail_reads_;
    return Err(SinkError{"io", "the chat could not be read"});
  }
  std::vector<StoredEvent> out;
  for (const auto& se : log_) {
    if (se.session_id == session && se.seq >= first_seq) out.push_back(se);
  }
  return out;
}

Result<std::vector<SessionSummary>, SinkError> MemorySink::sessions(const Uuid&) {
  return std::vector<SessionSummary>{};
}

void MemorySink::fail_append_number(uint64_t n) {
  std::lock_guard lock(mutex_);
  // Stored as an absolute attempt number: after 4 attempts, n = 1 stores 5, which the next append
  // reaches by its increment. Several calls can be pending at once, each counted from the moment
  // it was made.
  fail_at_.push_back(tried_ + n);
}

void MemorySink::fail_appends_where(std::function<bool(const Event&)> predicate) {
  std::lock_guard lock(mutex_);
  fail_where_ = std::move(predicate);
}

void MemorySink::fail_reads(int count) {
  std::lock_guard lock(mutex_);
  // Replaces what is left of an earlier count, so 0 ends the refusals.
  fail_reads_ = count;
}

// Reads the log directly, so it neither fails through fail_reads() nor uses up its count.
std::vector<Event> MemorySink::events(const Uuid& session) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& se : log_) {
    if (se.session_id == session) out.push_back(se.event);
  }
  return out;
}

uint64_t MemorySink::appends_tried() const {
  std::lock_guard lock(mutex_);
  return tried_;
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  // Notified after the lock is released, so a woken waiter need not block on the mutex at once.
  // Nothing closes a gate again, so later waits return immediately.
  cv_.notify_all();
}

bool Gate::wait(const CancellationToken& stop) {
  // Registered before the mutex is taken, since the callback takes it too. Taking it there means a
  // cancel cannot slip in between a waiter's check of the condition and its sleep, which would
  // lose the wake-up.
  OnCancel wake(stop, [this] {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return open_ || stop.cancelled(); });
  // Answers open_ rather than the reason for waking: a gate that is both opened and cancelled
  // counts as opened.
  return open_;
}

bool Gate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Like the other builders of reply items, leaves kind at its default, Kind::item; the remaining
// builders must set it.
ReplyStep ReplyStep::text(std::string text) {
  ReplyStep s;
  s.item = reply::Text{std::move(text)};
  return s;
}
ReplyStep ReplyStep::redacted() {
  ReplyStep s;
  s.item = reply::RedactedThinking{};
  return s;
}
ReplyStep ReplyStep::reasoning(Json payload) {
  ReplyStep s;
  s.item = reply::Reasoning{std::move(payload)};
  return s;
}
ReplyStep ReplyStep::call(std::string id, std::string name, Json args) {
  ReplyStep s;
  s.item = reply::ToolCall{std::move(id), std::move(name), std::move(args)};
  return s;
}
ReplyStep ReplyStep::usage(uint64_t input, uint64_t output, uint64_t cache_read,
                           uint64_t cache_write) {
  ReplyStep s;
  s.item = reply::Usage{input, output, cache_read, cache_write};
  return s;
}
ReplyStep ReplyStep::other() {
  ReplyStep s;
  s.item = reply::Other{};
  return s;
}
ReplyStep ReplyStep::fail(ModelError error) {
  ReplyStep s;
  s.kind = Kind::failure;
  s.failure = std::move(error);
  return s;
}
ReplyStep ReplyStep::advance(std::chrono::nanoseconds by) {
  ReplyStep s;
  s.kind = Kind::advance;
  s.by = by;
  return s;
}
ReplyStep ReplyStep::wait_for(std::shared_ptr<Gate> gate) {
  ReplyStep s;
  s.kind = Kind::wait_gate;
  s.gate = std::move(gate);
  return s;
}
ReplyStep ReplyStep::run(std::function<void()> fn) {
  ReplyStep s;
  s.kind = Kind::run;
  s.fn = std::move(fn);
  return s;
}
ReplyStep ReplyStep::hang() {
  ReplyStep s;
  s.kind = Kind::hang;
  return s;
}

namespace {

// Plays one reply. It owns its steps and shares the clock, so it does not refer back to the
// provider.
class ScriptedStream final : public ReplyStream {
 public:
  ScriptedStream(Reply steps, std::shared_ptr<ManualClock> clock)
      : steps_(std::move(steps)), clock_(std::move(clock)) {}

  // Runs steps until one yields something: for an advance followed by a text, the first call moves
  // the clock and returns the text, and the second returns ReplyEnd. Stop is checked before each
  // step, so a cancel made by a run step takes effect before the step after it.
  ReplyItem next(const CancellationToken& stop) override {
    while (position_ < steps_.size()) {
      if (stop.cancelled()) return ReplyStopped{};
      ReplyStep& step = steps_[position_++];
      switch (step.kind) {
        case ReplyStep::Kind::item:
          return step.item;
        case ReplyStep::Kind::failure:
          // Skips the rest of the script, so the call after a failure returns ReplyEnd.
          position_ = steps_.size();
          return step.failure;
        case ReplyStep::Kind::advance:
          if (clock_) clock_->advance(step.by);
          break;
        case ReplyStep::Kind::wait_gate:
          if (!step.gate->wait(stop)) return ReplyStopped{};
          break;
        case ReplyStep::Kind::run:
          step.fn();
          break;
        case ReplyStep::Kind::hang: {
          // No one else can reach this local gate, so the wait ends only through stop.
          Gate never;
          never.wait(stop);
          return ReplyStopped{};
        }
      }
    }
    return ReplyEnd{};
  }

 private:
  Reply steps_;
  std::shared_ptr<ManualClock> clock_;
  size_t position_ = 0;
};

}  // namespace

ScriptedProvider::ScriptedProvider(uint64_t context_window, std::shared_ptr<ManualClock> clock)
    : context_window_(context_window), clock_(std::move(clock)) {}

void ScriptedProvider::push(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void ScriptedProvider::clear() {
  std::lock_guard lock(mutex_);
  // Only the queue is emptied: recorded requests and streams already handed out stay as they are.
  replies_.clear();
}

std::unique_ptr<ReplyStream> ScriptedProvider::stream(ModelRequest request,
                                                      const CancellationToken&) {
  std::lock_guard lock(mutex_);
  // Recorded before a reply is chosen, so calls() also counts requests answered by the fallback
  // text.
  requests_.push_back(std::move(request));
  Reply reply;
  if (replies_.empty()) {
    reply = {ReplyStep::text("done")};
  } else {
    // Taken out under the lock, so concurrent streams get different replies, in the order their
    // calls come in.
    reply = std::move(replies_.front());
    replies_.pop_front();
  }
  return std::make_unique<ScriptedStream>(std::move(reply), clock_);
}

ProviderInfo ScriptedProvider::info() const {
  return {"Scripted", "scripted-model", std::nullopt, std::nullopt};
}
std::vector<std::string> ScriptedProvider::endpoints() const { return {}; }
std::optional<std::string> ScriptedProvider::model() const { return std::nullopt; }
uint64_t ScriptedProvider::context_window() const { return context_window_; }

std::vector<ModelRequest> ScriptedProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t ScriptedProvider::calls() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

FakeTool::FakeTool(std::string name, Json schema)
    : name_(std::move(name)), schema_(std::move(schema)) {
  // A default answer, so a tool that was given only a name can be called.
  fn_ = [](const ToolContext&, const Json&,
           const CancellationToken&) -> Result<ToolOutput, ToolError> {
    return ToolOutput{{}, Json{{"ok", true}}, true};
  };
}

FakeTool& FakeTool::answers(Json content, bool ok) {
  std::lock_guard lock(mutex_);
  // Replaces the same function as calls_with(), so the later of the two wins. The captured content
  // is copied out on each call and can be answered repeatedly.
  fn_ = [content = std::move(content), ok](
            const ToolContext&, const Json&,
            const CancellationToken&) -> Result<ToolOutput, ToolError> {
    return ToolOutput{{}, content, ok};
  };
  return *this;
}

FakeTool& FakeTool::calls_with(CallFn fn) {
  std::lock_guard lock(mutex_);
  fn_ = std::move(fn);
  return *this;
}

FakeTool& FakeTool::always_overwrites(bool value) {
  std::lock_guard lock(mutex_);
  overwrites_ = value;
  return *this;
}

FakeTool& FakeTool::prepares(Result<std::optional<Json>, ToolError> value) {
  std::lock_guard lock(mutex_);
  prepared_ = std::move(value);
  return *this;
}

FakeTool& FakeTool::prepares_with(PrepareFn fn) {
  std::lock_guard lock(mutex_);
  prepare_fn_ = std::move(fn);
  return *this;
}

FakeTool& FakeTool::hint(std::string text) {
  std::lock_guard lock(mutex_);
  hint_ = std::move(text);
  return *this;
}

FakeTool& FakeTool::leaves_out(
    std::function<Result<Json, std::string>(const Json&, const Json&)> fn) {
  std::lock_guard lock(mutex_);
  leave_out_ = std::move(fn);
  return *this;
}

ToolSpec FakeTool::spec() const {
  return ToolSpec{name_, "A test tool named " + name_ + ".", schema_};
}

Result<std::optional<Json>, ToolError> FakeTool::prepare(const ToolContext& ctx, const Json& args,
                                                         const CancellationToken& stop) {
  PrepareFn fn;
  {
    std::lock_guard lock(mutex_);
    // A fixed value wins over a function from prepares_with(), in whichever order the two were
    // set.
    if (prepared_) return *prepared_;
    fn = prepare_fn_;
  }
  // Called on a copy after the lock is released, so the function may block or use this tool's own
  // methods. With neither set, the base class decides.
  if (fn) return fn(ctx, args, stop);
  return Tool::prepare(ctx, args, stop);
}

bool FakeTool::overwrites(const ToolContext&, const Json&) const {
  std::lock_guard lock(mutex_);
  return overwrites_;
}

Result<Json, std::string> FakeTool::leave_out(const Json& card_args, const Json& choice) const {
  std::lock_guard lock(mutex_);
  // Called with mutex_ held, so the function must not call this tool's locking methods.
  if (leave_out_) return leave_out_(card_args, choice);
  return Tool::leave_out(card_args, choice);
}

std::string FakeTool::retry_hint() const {
  std::lock_guard lock(mutex_);
  // The optional tells an unset hint from an empty one: hint("") is returned as it is, not
  // replaced by the base class's.
  return hint_ ? *hint_ : Tool::retry_hint();
}

Result<ToolOutput, ToolError> FakeTool::call(ToolContext ctx, Json args, CancellationToken stop) {
  CallFn fn;
  {
    std::lock_guard lock(mutex_);
    // Copied so that fn can run unlocked: parallel calls do not wait for each other, and a test
    // can change the answer while one is running.
    fn = fn_;
    args_.push_back(args);
    last_context_ = ctx;
  }
  // Raised before the function runs, so call_count() read inside it already includes this call.
  ++calls_;
  return fn(ctx, args, stop);
}

std::vector<Json> FakeTool::call_args() const {
  std::lock_guard lock(mutex_);
  return args_;
}

std::optional<ToolContext> FakeTool::last_context() const {
  std::lock_guard lock(mutex_);
  return last_context_;
}

FakeHook::FakeHook(DecideFn fn, std::optional<bool> taint) : fn_(std::move(fn)), taint_(taint) {}

core::HookChain fake_chain(std::vector<std::shared_ptr<core::Hook>> hooks) {
  core::HookChain chain;
  // The hooks keep the order they were given in.
  for (auto& hook : hooks) chain.push_back({"FakeHook", std::move(hook)});
  return chain;
}

std::shared_ptr<FakeHook> FakeHook::at(HookPoint point, HookDecision decision) {
  return std::make_shared<FakeHook>([point, decision](HookPoint p, const HookContext&) {
    return p == point ? decision : HookDecision::allow();
  });
}

HookDecision FakeHook::evaluate(HookPoint point, const HookContext& ctx) {
  ++evaluations_;
  {
    std::lock_guard lock(mutex_);
    // Recorded for every point, including those that are simply allowed, and before the decision
    // is made.
    payloads_.push_back(ctx.payload);
  }
  return fn_ ? fn_(point, ctx) : HookDecision::allow();
}

std::optional<bool> FakeHook::classify_content(const Uuid& session,
                                               const std::optional<std::string>& call_id) {
  // An unset taint leaves the answer to the base class; a set one, false included, is given for
  // every session and call.
  if (!taint_) return Hook::classify_content(session, call_id);
  return taint_;
}

std::vector<Json> FakeHook::payloads() const {
  std::lock_guard lock(mutex_);
  return payloads_;
}

}  // namespace qm::testing
