#include "connectors_microsoft/token_lock.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <vector>

#include "base/ascii.h"
#include "keys/secret_steps.h"

namespace qm::connectors::microsoft {

// Shared by the waiter and whoever hands it the lock or runs its work, so
// that it may be woken after the lock's mutex is let go: the woken thread
// then never waits at once for that mutex. (A condition_variable_any would
// wake it under a mutex of its own.)
struct MicrosoftTokenLock::Waiter {
  std::condition_variable woken;
  std::list<std::shared_ptr<Waiter>>::iterator place;
  bool granted = false;
  // Set for a waiter that handed in work: the work, the caller's stop and
  // its runtime's.
  const Work* work = nullptr;
  CancellationToken stop;
  CancellationToken runtime_stop;
  bool taken = false;  // its work has begun on another thread
  bool done = false;
  std::exception_ptr failure;
  // The entry its work will read, and that read once started ahead of its
  // turn.
  std::optional<EntryRead> read;
  std::shared_ptr<Pending<EntryValue>> read_ahead;

  // Whether another thread may run the work now rather than hand the lock
  // over.
  bool runnable() const { return work && !stop.cancelled() && !runtime_stop.cancelled(); }
};

MicrosoftTokenLock::Guard::~Guard() {
  if (lock_ != nullptr) lock_->release();
}

bool MicrosoftTokenLock::Guard::works_behind() const {
  if (runs_left_ == 0 || holder_stop_.cancelled()) return false;
  std::lock_guard lock(lock_->mutex_);
  return !lock_->queue_.empty() && lock_->queue_.front()->runnable();
}

MicrosoftTokenLock::EntryOutcome MicrosoftTokenLock::Guard::read_entry(
    const EntryRead& read, const CancellationToken& stop) {
  std::shared_ptr<Pending<EntryValue>> ahead;
  if (current_) ahead = std::move(current_->read_ahead);
  std::optional<EntryOutcome> outcome;
  if (ahead) {
    auto early = ahead->wait(stop);
    // A store that failed is asked again now, as it would have been
    // without the read ahead; so is a read that never ran.
    if (early.ok() && early.value().ok()) outcome = std::move(early);
  }
  if (!outcome && !stop.cancelled()) {
    outcome = keys::secret_get_blocking(*read.runtime, read.store, read.account, stop);
  }
  if (!outcome) outcome = EntryOutcome::cancelled();
  if (!stop.cancelled()) lock_->read_ahead(*this, read.account);
  return std::move(*outcome);
}

void MicrosoftTokenLock::read_ahead(const Guard& guard, const std::string& account) {
  struct Entry {
    std::shared_ptr<keys::SecretStore> store;
    std::string account;
    std::shared_ptr<Pending<EntryValue>> read;
  };
  auto entries = std::make_shared<std::vector<Entry>>();
  // Handed to the runtime with the mutex held: a waiter leaves the queue,
  // and its caller (with the runtime named here) goes, only under it.
  std::lock_guard lock(mutex_);
  if (guard.runs_left_ == 0 || guard.holder_stop_.cancelled()) return;
  // The works at the front of the queue, up to the first that this thread
  // might not run: whoever waits behind that may come after another holder.
  // Each work may write its own account's entry, so an account is read for
  // the first work of it only.
  std::vector<std::string> accounts = {account};
  Runtime* runtime = nullptr;
  size_t left = guard.runs_left_;
  for (auto it = queue_.begin(); it != queue_.end() && left > 0; ++it, --left) {
    Waiter& next = **it;
    if (!next.runnable()) break;
    if (!next.read || next.read_ahead) continue;
    const bool seen = std::any_of(accounts.begin(), accounts.end(), [&](const std::string& a) {
      return ascii_iequals(a, next.read->account);
    });
    accounts.push_back(next.read->account);
    if (seen) continue;
    if (runtime == nullptr) runtime = next.read->runtime;
    if (next.read->runtime != runtime) continue;
    next.read_ahead = std::make_shared<Pending<EntryValue>>();
    entries->push_back({next.read->store, next.read->account, next.read_ahead});
  }
  if (entries->empty()) return;
  // One worker reads them in their order, each answered as soon as it is
  // read, as keys::secret_get_blocking would read it.
  runtime->spawn_blocking(
      [entries] {
        for (auto& entry : *entries) {
          try {
            entry.read->settle(EntryOutcome::of(entry.store->get(entry.account)));
          } catch (...) {
            entry.read->settle(EntryOutcome::panicked("the keychain read failed"));
          }
        }
      },
      [entries] {
        for (auto& entry : *entries) entry.read->settle(EntryOutcome::cancelled());
      });
}

std::shared_ptr<MicrosoftTokenLock::Waiter> MicrosoftTokenLock::take_or_queue(
    const Work* work, const CancellationToken& stop, const CancellationToken& runtime_stop,
    std::optional<EntryRead> read) {
  std::lock_guard lock(mutex_);
  if (!held_ && queue_.empty()) {
    held_ = true;
    return nullptr;
  }
  auto me = std::make_shared<Waiter>();
  me->work = work;
  me->stop = stop;
  me->runtime_stop = runtime_stop;
  me->read = std::move(read);
  me->place = queue_.insert(queue_.end(), me);
  return me;
}

bool MicrosoftTokenLock::wait_for_turn(Waiter& me, const CancellationToken& stop) {
  // Registered before the mutex is taken: a stop that came already calls
  // back at once, and takes the mutex itself.
  OnCancel wake(stop, [&] {
    std::lock_guard lock(mutex_);
    me.woken.notify_all();
  });
  std::unique_lock lock(mutex_);
  // A grant (or the work taken) and a stop at once: the turn counts, so the
  // lock is never lost.
  me.woken.wait(lock, [&] { return me.granted || me.taken || stop.cancelled(); });
  if (!me.granted && !me.taken) {
    queue_.erase(me.place);
    return false;
  }
  if (me.taken) me.woken.wait(lock, [&] { return me.done; });
  return true;
}

std::optional<MicrosoftTokenLock::Guard> MicrosoftTokenLock::acquire(
    const CancellationToken& stop) {
  auto me = take_or_queue(nullptr, stop, {}, std::nullopt);
  if (me && !wait_for_turn(*me, stop)) return std::nullopt;
  return Guard(this);
}

bool MicrosoftTokenLock::run(const Work& work, Runtime& runtime, const CancellationToken& stop,
                             std::optional<EntryRead> read) {
  auto me = take_or_queue(&work, stop, runtime.stopping(), std::move(read));
  if (me) {
    if (!wait_for_turn(*me, stop)) return false;
    if (me->taken) {
      // Done on the thread that runs the queued works.
      if (me->failure) std::rethrow_exception(me->failure);
      return true;
    }
    // Handed over as it is to a work whose stop came first: it never runs.
    if (stop.cancelled()) {
      release();
      return false;
    }
  }
  // The works queued by the time this one is done run here after it.
  Guard guard(this);
  guard.runs_left_ = SIZE_MAX;
  guard.holder_stop_ = runtime.stopping();
  guard.current_ = std::move(me);
  work(guard);
  guard.current_.reset();
  guard.lock_ = nullptr;
  pass_on(runtime);
  return true;
}

size_t MicrosoftTokenLock::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MicrosoftTokenLock::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    // Handed over: it stays held, by the first waiter now.
    next = queue_.front();
    queue_.pop_front();
    next->granted = true;
  }
  next->woken.notify_all();
}

void MicrosoftTokenLock::pass_on(Runtime& runtime) {
  // The works queued behind this one run here, on the holder's thread,
  // before its caller returns: no other task has to start (none that could
  // wait for a pool whose threads all wait for this lock). Only those
  // queued now, so that one caller's wait has an end; the lock then goes on
  // as it is, and a work handed it runs those queued behind it in turn. A
  // holder whose runtime is stopping hands the lock over at once.
  size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    queued = queue_.size();
  }
  run_queued(runtime.stopping(), queued);
}

std::shared_ptr<MicrosoftTokenLock::Waiter> MicrosoftTokenLock::take_runnable_locked(
    const CancellationToken& holder_stop) {
  if (queue_.empty() || holder_stop.cancelled() || !queue_.front()->runnable()) return nullptr;
  auto next = queue_.front();
  queue_.pop_front();
  next->taken = true;
  return next;
}

void MicrosoftTokenLock::run_queued(const CancellationToken& holder_stop, size_t most) {
  // Whatever ends the run, the lock goes on to the first waiter as it is.
  Guard guard(this);
  guard.holder_stop_ = holder_stop;
  std::shared_ptr<Waiter> next;
  if (most > 0) {
    std::lock_guard lock(mutex_);
    next = take_runnable_locked(holder_stop);
  }
  for (size_t i = 0; next; ++i) {
    guard.runs_left_ = most - i - 1;
    guard.current_ = next;
    try {
      (*next->work)(guard);
    } catch (...) {
      next->failure = std::current_exception();
    }
    guard.current_.reset();
    // The next work is taken while the mutex is held to mark this one done,
    // and its caller woken only then: woken first, it would take the mutex
    // to see its work done just as this thread asks for it, and this thread
    // would sleep until the caller let go.
    std::shared_ptr<Waiter> finished = std::move(next);
    {
      std::lock_guard lock(mutex_);
      finished->done = true;
      if (i + 1 < most) next = take_runnable_locked(holder_stop);
    }
    finished->woken.notify_all();
  }
}

MicrosoftTokenLock& microsoft_token_lock() {
  static MicrosoftTokenLock lock;
  return lock;
}

class RefreshFlights::Flight {
 public:
  std::mutex mutex;
  std::condition_variable landed_cv;
  bool landed = false;
  std::optional<Outcome> outcome;
};

RefreshFlights::Turn RefreshFlights::follow_or_lead(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto [it, led] = flights_.try_emplace(key, nullptr);
  if (led) it->second = std::make_shared<Flight>();
  return Turn{it->second, led};
}

void RefreshFlights::land(const std::string& key, const std::shared_ptr<Flight>& flight,
                          std::optional<Outcome> outcome) {
  {
    std::lock_guard lock(mutex_);
    auto it = flights_.find(key);
    if (it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  {
    std::lock_guard lock(flight->mutex);
    if (flight->landed) return;
    flight->landed = true;
    flight->outcome = std::move(outcome);
  }
  flight->landed_cv.notify_all();
}

std::optional<RefreshFlights::Outcome> RefreshFlights::wait(Flight& flight,
                                                            const CancellationToken& stop,
                                                            bool& stopped) {
  OnCancel wake(stop, [&] {
    std::lock_guard lock(flight.mutex);
    flight.landed_cv.notify_all();
  });
  std::unique_lock lock(flight.mutex);
  flight.landed_cv.wait(lock, [&] { return flight.landed || stop.cancelled(); });
  // Landed and stopped at once: the outcome counts.
  stopped = !flight.landed;
  if (stopped) return std::nullopt;
  return flight.outcome;
}

RefreshFlights& microsoft_refresh_flights() {
  static RefreshFlights flights;
  return flights;
}

}  // namespace qm::connectors::microsoft
