// The active-turn table: lets cancel_turn stop a turn that run_turn is
// running. It maps the ids of running turns to their cancellation tokens, and
// remembers for 120 seconds (at most 256 of them) the ids that were cancelled
// before their turn registered, because the interface's Stop can reach the
// core before the run_turn call it is meant to stop. Releasing a stopped turn
// closes the chat's approved calls that never got a result.
//
// Thread safety: one lock guards both maps, held only for map work; store
// work happens after it is released. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/event_sink.h"

namespace qm::desktop {

class StoreCell;
class ActiveTurns;

inline constexpr std::chrono::seconds kEarlyCancelLife{120};
inline constexpr size_t kEarlyCancelLimit = 256;
inline constexpr const char* kCancelledBeforeRun =
    "Cancelled: the user pressed Stop before this approved call ran. It did not run.";
inline constexpr const char* kCloseFailedLine =
    "A stopped turn's approved calls could not be closed: ";

// The guard run_user_turn holds while its turn runs; dropping it releases
// the turn from the table (its only way out).
class ActiveTurn {
 public:
  ~ActiveTurn();
  ActiveTurn(const ActiveTurn&) = delete;
  ActiveTurn& operator=(const ActiveTurn&) = delete;

  const std::string& turn_id() const { return turn_id_; }
  CancellationToken token() const { return source_->token(); }
  bool cancelled() const { return source_->cancelled(); }
  // Set once the chat's session is settled: releasing a stopped turn then
  // closes that chat's approved calls.
  void attach_chat(std::shared_ptr<StoreCell> cell, const Uuid& session);
  // Releases now (idempotent; the destructor calls it).
  void release();

 private:
  friend class ActiveTurns;
  ActiveTurn(ActiveTurns& table, std::string turn_id, std::shared_ptr<CancellationSource> source);
  void close_if_stopped();

  ActiveTurns& table_;
  std::string turn_id_;
  std::shared_ptr<CancellationSource> source_;
  std::shared_ptr<StoreCell> cell_;
  std::optional<Uuid> session_;
  bool released_ = false;
};

class ActiveTurns {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ActiveTurns(Clock clock = [] { return std::chrono::steady_clock::now(); });
  // The process's table, created on first use and never dropped.
  static ActiveTurns& global();

  // A new token, already cancelled when the id was cancelled less than 120
  // seconds ago. An id already running is replaced (its token released, not
  // cancelled).
  std::unique_ptr<ActiveTurn> register_turn(const std::string& turn_id);
  void cancel(const std::string& turn_id);
  // Cancels every running turn: the application is quitting, and each turn
  // then ends as a stopped turn does, its end recorded in its chat.
  void cancel_all();
  // Cancels the running turns of one chat (it is being deleted).
  void cancel_chat(const Uuid& session);
  // Waits until no turn of the chat is running, `deadline` at most; whether
  // none is. A turn leaves the table only after its release has written
  // what it writes.
  bool wait_chat_ended(const Uuid& session, std::chrono::milliseconds deadline) const;

  size_t running_count() const;
  bool is_running(const std::string& turn_id) const;
  size_t early_count() const;
  bool remembers(const std::string& turn_id) const;

  // Where the release's failure line goes (standard error by default).
  void set_error_line_for_testing(std::function<void(const std::string&)> sink) {
    error_line_ = std::move(sink);
  }

 private:
  friend class ActiveTurn;
  struct Running {
    std::shared_ptr<CancellationSource> source;
    std::optional<Uuid> session;
  };
  void attach(const std::string& turn_id, const std::shared_ptr<CancellationSource>& source,
              const Uuid& session);
  void remove(const std::string& turn_id, const std::shared_ptr<CancellationSource>& source);
  void report(const std::string& line) const;
  std::vector<std::shared_ptr<CancellationSource>> sources_locked(
      const std::optional<Uuid>& session) const;

  Clock clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::map<std::string, Running> running_;
  std::map<std::string, std::chrono::steady_clock::time_point> early_;
  std::function<void(const std::string&)> error_line_;
};

// Gives every approved call of the session that has no result one: "not
// run" when it never started, the outcome-unknown note when it did. A call
// resolved more than once counts once, by its latest decision (as the engine
// settles it). The first error stops the walk and is answered.
Result<void, std::string> close_stopped_calls(core::EventSink& sink, const Uuid& session);

}  // namespace qm::desktop
