// The one lock of all Microsoft credential work, and the refreshes under way
// one per account. Safe from any thread.
//
// The lock is granted in the order it was asked for. A caller that only
// needs a refresh done under it hands the lock its work instead of taking
// the lock itself: the works queued behind a holder's work then run one
// after another on the holder's thread before it returns, each caller woken
// once its own work is done, so a queue of refreshes costs no hand-over
// rather than one per refresh (each a thread woken, and a task that hops
// pools to take the lock), and needs no thread of its own. A waiter for the lock itself, a waiter
// whose stop came before its turn and a waiter whose runtime has stopped are handed the lock as it
// is.
//
// A queued work may name the keychain entry it will read. Once the holder's
// work has read its own, the entries of the works queued behind it are read
// ahead, in their order, by one blocking step, so no read lies between two
// token requests. Those reads are still made under the lock: up to the first
// waiter that is not such a work, the lock passes from one of these works to
// the next, each writing only its own account's entry, and an account is
// read ahead for its first work only.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/runtime.h"
#include "connectors_microsoft/app.h"
#include "keys/split_secret.h"

namespace qm::connectors::microsoft {

class MicrosoftTokenLock {
  struct Waiter;

 public:
  // The keychain entry a work reads, by its account id as stored.
  struct EntryRead {
    Runtime* runtime = nullptr;  // whose blocking workers read it
    std::shared_ptr<keys::SecretStore> store;
    std::string account;
  };
  using EntryValue = Result<std::optional<std::string>, keys::KeyError>;
  using EntryOutcome = StepOutcome<EntryValue>;

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(other.lock_),
          runs_left_(other.runs_left_),
          holder_stop_(other.holder_stop_),
          current_(std::move(other.current_)) {
      other.lock_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    // Hands the lock to the first waiter, as it is.
    ~Guard();
    // Refresh tokens Microsoft issued that the keychain refused to keep,
    // by lower-cased account id: the account's only valid one until it is
    // written. Reached only while the lock is held.
    std::map<std::string, std::string>& unsaved_tokens() { return lock_->unsaved_; }
    // For a work: whether a work queued behind it waits to run on this
    // thread once it is done. Each thread woken from here delays that work;
    // with none behind, waking the work's own waiters here spares them a
    // wake-up after its caller's.
    bool works_behind() const;
    // For a work: its entry, read on a blocking worker (or taken from the
    // read made ahead for it), waiting for it or for `stop`. The entries of
    // the works queued behind it that this thread runs next are then read
    // ahead while this one goes on.
    EntryOutcome read_entry(const EntryRead& read, const CancellationToken& stop);

   private:
    friend class MicrosoftTokenLock;
    explicit Guard(MicrosoftTokenLock* lock) : lock_(lock) {}
    MicrosoftTokenLock* lock_;
    // For a work: how many queued works this thread may still run after it,
    // unless the holder's runtime stops.
    size_t runs_left_ = 0;
    CancellationToken holder_stop_;
    // The waiter whose work runs now, when it queued.
    std::shared_ptr<Waiter> current_;
  };
  // What runs under the lock, on whichever thread holds it.
  using Work = std::function<void(Guard&)>;

  MicrosoftTokenLock() = default;
  MicrosoftTokenLock(const MicrosoftTokenLock&) = delete;
  MicrosoftTokenLock& operator=(const MicrosoftTokenLock&) = delete;

  // The lock, or none when `stop` is cancelled first (the waiter has then
  // left the queue).
  std::optional<Guard> acquire(const CancellationToken& stop);
  // Runs `work` under the lock once and returns when it is done: here when
  // the lock is free or handed over, else on the thread of the holder it
  // was queued behind. The works queued behind this one when it is done
  // then run here too before the call returns (the lock handed over as it
  // is when `runtime` is stopping). False when `stop` came before the work's turn: it never ran.
  // A work's exception reaches its own caller. `stop` ends the wait only
  // until the work has begun; the work is handed its own way to stop.
  // `read`, when given, names the entry the work will read with read_entry.
  bool run(const Work& work, Runtime& runtime, const CancellationToken& stop,
           std::optional<EntryRead> read = std::nullopt);
  // Waiters in the queue, for tests.
  size_t waiting() const;

 private:
  // None when the lock was free and is now the caller's; else the caller's
  // place in the queue.
  std::shared_ptr<Waiter> take_or_queue(const Work* work, const CancellationToken& stop,
                                        const CancellationToken& runtime_stop,
                                        std::optional<EntryRead> read);
  // Starts the reads of the entries of the works queued behind the holder's
  // (whose account is `account`) that are to run next on this thread.
  void read_ahead(const Guard& guard, const std::string& account);
  // Until the lock is handed over or the work is done; false when `stop`
  // came first (the waiter has left the queue).
  bool wait_for_turn(Waiter& me, const CancellationToken& stop);
  void release();
  // After a run: the works queued by now, here, then the plain release.
  void pass_on(Runtime& runtime);
  // Up to `most` queued works one after another while the first can run
  // here, then the plain release.
  void run_queued(const CancellationToken& holder_stop, size_t most);
  std::shared_ptr<Waiter> take_runnable_locked(const CancellationToken& holder_stop);

  mutable std::mutex mutex_;
  bool held_ = false;
  std::list<std::shared_ptr<Waiter>> queue_;
  std::map<std::string, std::string> unsaved_;
};
MicrosoftTokenLock& microsoft_token_lock();

// The refreshes under way, one per account: a caller whose account is
// being refreshed waits for that refresh to end rather than queueing for
// the lock behind other accounts, and takes its outcome.
class RefreshFlights {
 public:
  using Outcome = Result<std::string, MicrosoftError>;
  class Flight;
  struct Turn {
    std::shared_ptr<Flight> flight;
    bool leads = false;  // the caller must land it
  };
  Turn follow_or_lead(const std::string& key);
  // Ends the flight once (later calls do nothing): its followers take
  // `outcome`, or with none (the leader stopped or failed to finish) look
  // again and may lead a flight of their own. A newer flight of the same
  // key is left alone.
  void land(const std::string& key, const std::shared_ptr<Flight>& flight,
            std::optional<Outcome> outcome);
  // The leader's outcome, if it gave one; none when `stop` came first
  // (`stopped` is then set) or the flight landed without one.
  static std::optional<Outcome> wait(Flight& flight, const CancellationToken& stop, bool& stopped);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};
RefreshFlights& microsoft_refresh_flights();

}  // namespace qm::connectors::microsoft
