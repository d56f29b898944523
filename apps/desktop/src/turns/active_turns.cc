/*
 * Keeps a table of running turns, so that they can be cancelled by id or by chat and a caller can
 * wait for a chat's turns to end. register_turn adds a turn and returns an ActiveTurn that removes
 * it on release. Until attach_chat is called, cancel_chat and wait_chat_ended don't see the turn.
 * A cancel for an id that isn't running is remembered for a while and applied if that id
 * registers. A cancelled turn answers its open tool calls before it leaves the table. mu_ guards
 * both maps.
 */
#include "desktop/turns/active_turns.h"

#include <cstdio>
#include <set>
#include <vector>

#include "core/event.h"
#include "core/outcomes.h"
#include "core/tool.h"
#include "desktop/state/store_cell.h"
#include "desktop/turns/chat_log.h"
#include "store/store_event_sink.h"

namespace qm::desktop {

// Holds the table by reference, so the table must outlive its turns.
ActiveTurn::ActiveTurn(ActiveTurns& table, std::string turn_id,
                       std::shared_ptr<CancellationSource> source)
    : table_(table), turn_id_(std::move(turn_id)), source_(std::move(source)) {}

ActiveTurn::~ActiveTurn() { release(); }

void ActiveTurn::attach_chat(std::shared_ptr<StoreCell> cell, const Uuid& session) {
  cell_ = std::move(cell);
  session_ = session;
  table_.attach(turn_id_, source_, session);
}

void ActiveTurn::release() {
  // Release may be called by hand before the destructor calls it again; the second call does
  // nothing.
  if (released_) return;
  released_ = true;
  // The turn stays in the table until its last write: a chat deletion that
  // waits for the chat's turns to end must find nothing written after it.
  close_if_stopped();
  table_.remove(turn_id_, source_);
}

void ActiveTurn::close_if_stopped() {
  // Turns without a chat, and turns that ended without being cancelled, have nothing to close
  // here.
  if (!cell_ || !session_ || !source_->cancelled()) return;
  auto store = cell_->handle();
  if (!store.ok()) {
    // This can run from the destructor, which has no caller to return an error to, so it is
    // reported as a line.
    table_.report(kCloseFailedLine + store.error());
    return;
  }
  // Through the chat log, which writes nothing into a chat that was deleted.
  ChatLog sink(std::make_shared<StoreChatEventLog>(*store), *session_, nullptr);
  auto closed = close_stopped_calls(sink, *session_);
  if (!closed.ok()) table_.report(kCloseFailedLine + closed.error());
}

ActiveTurns::ActiveTurns(Clock clock) : clock_(std::move(clock)) {}

ActiveTurns& ActiveTurns::global() {
  static ActiveTurns* table = new ActiveTurns();  // never dropped: turns may end during exit
  return *table;
}

// The turn may come back already cancelled, when a cancel for its id arrived first.
std::unique_ptr<ActiveTurn> ActiveTurns::register_turn(const std::string& turn_id) {
  auto source = std::make_shared<CancellationSource>();
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    if (auto it = early_.find(turn_id); it != early_.end()) {
      const auto age =
          now > it->second ? now - it->second : std::chrono::steady_clock::duration::zero();
      // An early cancel that is too old has no effect, but it is erased below all the same, so it
      // applies to one registration at most.
      if (age < kEarlyCancelLife) source->cancel();
      early_.erase(it);
    }
    running_[turn_id] = Running{source, std::nullopt};
  }
  return std::unique_ptr<ActiveTurn>(new ActiveTurn(*this, turn_id, std::move(source)));
}

void ActiveTurns::cancel(const std::string& turn_id) {
  std::shared_ptr<CancellationSource> to_cancel;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    if (auto it = running_.find(turn_id); it != running_.end()) {
      to_cancel = it->second.source;
    } else {
      // Old entries are cleared here, when another early cancel is stored, rather than by a timer.
      for (auto it = early_.begin(); it != early_.end();) {
        const bool old = now >= it->second && now - it->second >= kEarlyCancelLife;
        it = old ? early_.erase(it) : std::next(it);
      }
      // Makes room by dropping the oldest entry. An id that is already remembered only gets a new
      // time and doesn't grow the map, so nothing is dropped for it.
      if (early_.size() >= kEarlyCancelLimit && early_.count(turn_id) == 0) {
        auto oldest = early_.begin();
        for (auto it = early_.begin(); it != early_.end(); ++it) {
          if (it->second < oldest->second) oldest = it;
        }
        early_.erase(oldest);
      }
      early_[turn_id] = now;
    }
  }
  // Cancelling runs the token's callbacks; never under the table's lock.
  if (to_cancel) to_cancel->cancel();
}

// The caller must hold mu_. No session means all turns; a turn not yet attached to a chat matches
// no session. The shared pointers keep the sources alive after the lock is released, even if a
// turn is removed meanwhile.
std::vector<std::shared_ptr<CancellationSource>> ActiveTurns::sources_locked(
    const std::optional<Uuid>& session) const {
  std::vector<std::shared_ptr<CancellationSource>> out;
  for (const auto& [id, turn] : running_) {
    if (!session || turn.session == session) out.push_back(turn.source);
  }
  return out;
}

void ActiveTurns::cancel_all() {
  std::vector<std::shared_ptr<CancellationSource>> to_cancel;
  {
    std::lock_guard lock(mu_);
    to_cancel = sources_locked(std::nullopt);
  }
  for (const auto& source : to_cancel) source->cancel();
}

void ActiveTurns::cancel_chat(const Uuid& session) {
  std::vector<std::shared_ptr<CancellationSource>> to_cancel;
  {
    std::lock_guard lock(mu_);
    to_cancel = sources_locked(session);
  }
  // Outside the lock, because a callback may come back into this table.
  for (const auto& source : to_cancel) source->cancel();
}

bool ActiveTurns::wait_chat_ended(const Uuid& session, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  // The wait releases mu_ so that remove can run, and checks the table again on each wake-up. It
  // returns true at once if the chat has no turns, and false if some are left at the deadline.
  return ended_.wait_for(lock, deadline, [&] { return sources_locked(session).empty(); });
}

void ActiveTurns::attach(const std::string& turn_id,
                         const std::shared_ptr<CancellationSource>& source, const Uuid& session) {
  std::lock_guard lock(mu_);
  auto it = running_.find(turn_id);
  // The source is compared so that a turn whose id was registered again doesn't attach its chat to
  // the newer entry.
  if (it != running_.end() && it->second.source == source) it->second.session = session;
}

void ActiveTurns::remove(const std::string& turn_id,
                         const std::shared_ptr<CancellationSource>& source) {
  {
    std::lock_guard lock(mu_);
    // By id: the release of either of two turns that share an id removes it.
    (void)source;
    running_.erase(turn_id);
  }
  ended_.notify_all();
}

size_t ActiveTurns::running_count() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

bool ActiveTurns::is_running(const std::string& turn_id) const {
  std::lock_guard lock(mu_);
  return running_.count(turn_id) > 0;
}

size_t ActiveTurns::early_count() const {
  std::lock_guard lock(mu_);
  return early_.size();
}

// Doesn't look at the age: an expired entry still counts until a later cancel or registration
// clears it.
bool ActiveTurns::remembers(const std::string& turn_id) const {
  std::lock_guard lock(mu_);
  return early_.count(turn_id) > 0;
}

void ActiveTurns::report(const std::string& line) const {
  if (error_line_) {
    error_line_(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Reads the whole chat and appends a failed tool result for each approved call that has none.
// Those results count as answers the next time, so a second run over the same chat adds nothing.
Result<void, std::string> close_stopped_calls(core::EventSink& sink, const Uuid& session) {
  auto events = sink.events_from(session, 0);
  if (!events.ok()) return Err(events.error().message);
  std::set<std::string> started;
  std::set<std::string> answered;
  std::vector<std::string> order;      // ids in order of their first decision
  std::map<std::string, bool> latest;  // id -> its latest decision
  for (const auto& stored : *events) {
    if (const auto* e = std::get_if<core::events::ExecutionStarted>(&stored.event))
      started.insert(e->id);
    if (const auto* r = std::get_if<core::events::ToolResult>(&stored.event))
      answered.insert(r->id);
    if (const auto* a = std::get_if<core::events::ApprovalResolved>(&stored.event)) {
      if (latest.find(a->id) == latest.end()) order.push_back(a->id);
      // A later decision replaces an earlier one, so a call approved and then denied counts as
      // denied, while its place in order stays.
      latest[a->id] = a->approved;
    }
  }
  for (const auto& id : order) {
    if (!latest[id] || answered.count(id) > 0) continue;
    // What the result says depends on whether the call had begun. Approved a with an
    // ExecutionStarted gets the interrupted note, since it may have had effects; approved b
    // without one is told it was cancelled before it ran. Denied c and answered d were skipped
    // above.
    Json content = started.count(id) > 0 ? core::interrupted_action_note(core::kDefaultRetryHint)
                                         : Json{{"error", kCancelledBeforeRun}};
    auto appended =
        sink.append(session, core::events::ToolResult{id, false, std::move(content), {}});
    // Stops at the first failure. Results already appended stay, and another run would go on with
    // the calls that are left.
    if (!appended.ok()) return Err(appended.error().message);
  }
  return {};
}

}  // namespace qm::desktop
