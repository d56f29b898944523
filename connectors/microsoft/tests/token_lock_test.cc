// The one Microsoft token lock on its own: the works queued behind a
// holder's work run in their order on its thread, each caller back once its own
// work is done, and what is handed the lock as it is instead.
#include "connectors_microsoft/token_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::connectors::microsoft::token_lock_test {
namespace {

using namespace std::chrono_literals;
using Guard = MicrosoftTokenLock::Guard;

// What ran, in order, on which thread, and from which thread each caller
// called.
class Record {
 public:
  void called(const std::string& name) {
    std::lock_guard lock(mutex_);
    callers_[name] = std::this_thread::get_id();
  }
  void ran(const std::string& name) {
    std::lock_guard lock(mutex_);
    order_.push_back(name);
    workers_[name] = std::this_thread::get_id();
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  bool ran_on_own_thread(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return workers_.at(name) == callers_.at(name);
  }
  std::thread::id worker(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return workers_.at(name);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, std::thread::id> callers_;
  std::map<std::string, std::thread::id> workers_;
};

// Polls for up to ten seconds until `n` wait in the lock's queue.
void wait_until_waiting(const MicrosoftTokenLock& lock, size_t n) {
  for (int i = 0; i < 10000 && lock.waiting() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(lock.waiting(), n);
}

// A work that holds the lock until `let_go` is counted down, started on a
// thread of its own; returns once it holds the lock.
std::future<bool> hold_until(MicrosoftTokenLock& lock, Runtime& runtime, Record& record,
                             std::latch& let_go) {
  // Shared: the holder may still be inside count_down when the wait ends.
  auto holding = std::make_shared<std::latch>(1);
  auto holder = std::async(std::launch::async, [&lock, &runtime, &record, holding, &let_go] {
    return lock.run(
        [&](Guard&) {
          record.ran("holder");
          holding->count_down();
          let_go.wait();
        },
        runtime, {});
  });
  holding->wait();
  return holder;
}

TEST(MicrosoftTokenLock,
     QueuedWorksRunInTheirOrderOnTheHoldersThreadEachCallerBackWhenItsOwnIsDone) {
  MicrosoftTokenLock lock;
  Runtime runtime(1, 1);
  Record record;
  auto held = lock.acquire({});
  ASSERT_TRUE(held);
  std::vector<std::future<bool>> callers;
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  for (size_t i = 0; i < names.size(); ++i) {
    callers.push_back(std::async(std::launch::async, [&, name = names[i]] {
      record.called(name);
      const bool ran = lock.run([&](Guard&) { record.ran(name); }, runtime, {});
      // Back only once its own work is done.
      const auto order = record.order();
      return ran && std::find(order.begin(), order.end(), name) != order.end();
    }));
    wait_until_waiting(lock, i + 1);
  }
  held.reset();
  for (auto& caller : callers) EXPECT_TRUE(caller.get());
  EXPECT_EQ(record.order(), names);
  // The first was handed the lock; the works behind it ran on its thread.
  EXPECT_TRUE(record.ran_on_own_thread("a"));
  for (size_t i = 1; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_FALSE(record.ran_on_own_thread(names[i]));
    EXPECT_EQ(record.worker(names[i]), record.worker("a"));
  }
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.acquire({}));
}

// Every long thread of the holder's runtime waits for a queued work: the
// works behind the holder still run, as they need no thread of their own.
TEST(MicrosoftTokenLock, QueuedWorksNeedNoFreeThreadOfTheHoldersRuntime) {
  MicrosoftTokenLock lock;
  Runtime::Options options;
  options.long_max_threads = 1;
  Runtime runtime(options);
  Record record;
  std::latch let_go(1);
  auto holder = hold_until(lock, runtime, record, let_go);
  auto w = std::async(std::launch::async,
                      [&] { return lock.run([&](Guard&) { record.ran("w"); }, runtime, {}); });
  wait_until_waiting(lock, 1);
  // The runtime's one long thread waits until w's work is done.
  std::promise<void> w_seen;
  ASSERT_TRUE(runtime.spawn_long([&](const CancellationToken&) {
    for (int i = 0; i < 10000; ++i) {
      const auto order = record.order();
      if (std::find(order.begin(), order.end(), "w") != order.end()) break;
      std::this_thread::sleep_for(1ms);
    }
    w_seen.set_value();
  }));
  let_go.count_down();
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(w.get());
  EXPECT_TRUE(holder.get());
  w_seen.get_future().wait();
  EXPECT_EQ(record.order(), (std::vector<std::string>{"holder", "w"}));
}

// The holder is a work; behind it waits `w` of each case's kind, and a
// plain work `x` behind that.
TEST(MicrosoftTokenLock, WhatTheHolderHandsOnAndToWhom) {
  enum class Kind { work, lock_itself, stopped, runtime_stopped, holder_runtime_stopped, throws };
  enum class Where { holders_thread, own_thread, nowhere };
  struct Case {
    const char* name;
    Kind kind;
    const char* answer;  // what w's caller got
    Where w_ran;
    Where x_ran;
  };
  const Case cases[] = {
      {"a work", Kind::work, "ran", Where::holders_thread, Where::holders_thread},
      {"a waiter for the lock itself", Kind::lock_itself, "guard", Where::nowhere,
       Where::own_thread},
      {"a work whose stop came before its turn", Kind::stopped, "stopped", Where::nowhere,
       Where::holders_thread},
      {"a work whose runtime stopped", Kind::runtime_stopped, "ran", Where::own_thread,
       Where::own_thread},
      {"a work behind a holder whose runtime stopped", Kind::holder_runtime_stopped, "ran",
       Where::own_thread, Where::holders_thread},
      {"a work that throws", Kind::throws, "threw", Where::holders_thread, Where::holders_thread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MicrosoftTokenLock lock;
    Runtime holder_runtime(1, 1), w_runtime(1, 1), x_runtime(1, 1);
    Record record;
    std::latch let_go(1);
    auto holder = hold_until(lock, holder_runtime, record, let_go);
    CancellationSource w_stop;
    auto w = std::async(std::launch::async, [&]() -> std::string {
      record.called("w");
      if (c.kind == Kind::lock_itself) {
        auto guard = lock.acquire({});
        record.ran("w's guard");
        return guard ? "guard" : "none";
      }
      try {
        const bool ran = lock.run(
            [&](Guard&) {
              record.ran("w");
              if (c.kind == Kind::throws) throw std::runtime_error("w failed");
            },
            w_runtime, w_stop.token());
        return ran ? "ran" : "stopped";
      } catch (const std::runtime_error&) {
        return "threw";
      }
    });
    wait_until_waiting(lock, 1);
    auto x = std::async(std::launch::async, [&] {
      record.called("x");
      return lock.run([&](Guard&) { record.ran("x"); }, x_runtime, {});
    });
    wait_until_waiting(lock, 2);
    if (c.kind == Kind::stopped) {
      w_stop.cancel();
      wait_until_waiting(lock, 1);
    }
    if (c.kind == Kind::runtime_stopped) w_runtime.stop();
    if (c.kind == Kind::holder_runtime_stopped) holder_runtime.stop();
    let_go.count_down();
    EXPECT_TRUE(holder.get());
    EXPECT_EQ(w.get(), c.answer);
    EXPECT_TRUE(x.get());

    std::vector<std::string> expected = {"holder"};
    if (c.kind == Kind::lock_itself) expected.push_back("w's guard");
    if (c.w_ran != Where::nowhere) expected.push_back("w");
    expected.push_back("x");
    EXPECT_EQ(record.order(), expected);
    if (c.w_ran != Where::nowhere) {
      EXPECT_EQ(record.ran_on_own_thread("w"), c.w_ran == Where::own_thread);
    }
    EXPECT_EQ(record.ran_on_own_thread("x"), c.x_ran == Where::own_thread);
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_TRUE(lock.acquire({}));
  }
}

// A work is told whether a work queued behind it is to run on its thread
// once it is done: the holder's work holds the lock until what each case
// queues behind it waits, then each work that runs says what it was told.
TEST(MicrosoftTokenLock, EachWorkIsToldWhetherAWorkWaitsToRunBehindItOnItsThread) {
  enum class Behind { work, lock_itself, work_of_a_stopped_runtime };
  struct Case {
    const char* name;
    std::vector<Behind> behind;
    bool holder_runtime_stopped;
    std::vector<std::pair<std::string, bool>> told;  // in the order the works ran
  };
  const Case cases[] = {
      {"nothing behind", {}, false, {{"holder", false}}},
      {"two works behind",
       {Behind::work, Behind::work},
       false,
       {{"holder", true}, {"0", true}, {"1", false}}},
      {"a waiter for the lock itself", {Behind::lock_itself}, false, {{"holder", false}}},
      {"a work whose runtime stopped",
       {Behind::work_of_a_stopped_runtime},
       false,
       {{"holder", false}, {"0", false}}},
      {"a holder whose runtime stopped", {Behind::work}, true, {{"holder", false}, {"0", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MicrosoftTokenLock lock;
    Runtime holder_runtime(1, 1), behind_runtime(1, 1), stopped_runtime(1, 1);
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> told;
    auto tell = [&](const std::string& name, const Guard& guard) {
      const bool behind = guard.works_behind();
      std::lock_guard lock(mutex);
      told.emplace_back(name, behind);
    };
    auto holding = std::make_shared<std::latch>(1);
    std::latch let_go(1);
    auto holder = std::async(std::launch::async, [&, holding] {
      return lock.run(
          [&](Guard& guard) {
            holding->count_down();
            let_go.wait();
            tell("holder", guard);
          },
          holder_runtime, {});
    });
    holding->wait();
    std::vector<std::future<void>> behind;
    for (size_t i = 0; i < c.behind.size(); ++i) {
      behind.push_back(std::async(std::launch::async, [&, i] {
        if (c.behind[i] == Behind::lock_itself) {
          (void)lock.acquire({});
          return;
        }
        Runtime& runtime = c.behind[i] == Behind::work ? behind_runtime : stopped_runtime;
        (void)lock.run([&, i](Guard& guard) { tell(std::to_string(i), guard); }, runtime, {});
      }));
      wait_until_waiting(lock, i + 1);
    }
    stopped_runtime.stop();
    if (c.holder_runtime_stopped) holder_runtime.stop();
    let_go.count_down();
    EXPECT_TRUE(holder.get());
    for (auto& b : behind) b.get();
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(lock.waiting(), 0u);
  }
}

// Entries by account, in any letter case, each get counted; a get may be
// made to fail once.
class CountingStore final : public keys::SecretStore {
 public:
  explicit CountingStore(std::map<std::string, std::string> entries) {
    for (auto& [account, value] : entries) entries_[lower(account)] = value;
  }
  Result<std::optional<std::string>, keys::KeyError> get(std::string_view account) override {
    std::lock_guard lock(mutex_);
    const std::string key = lower(account);
    ++gets_[key];
    if (fail_next_.erase(key) > 0) return Err(keys::KeyError("the store is locked"));
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void, keys::KeyError> set(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[lower(account)] = std::string(secret);
    return {};
  }
  Result<void, keys::KeyError> remove(std::string_view account) override {
    std::lock_guard lock(mutex_);
    entries_.erase(lower(account));
    return {};
  }
  int gets(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = gets_.find(lower(account));
    return it == gets_.end() ? 0 : it->second;
  }
  // Polls for up to ten seconds until `account` was asked for `n` times.
  bool wait_for_gets(const std::string& account, int n) const {
    for (int i = 0; i < 10000 && gets(account) < n; ++i) std::this_thread::sleep_for(1ms);
    return gets(account) == n;
  }
  void fail_next_get(const std::string& account) {
    std::lock_guard lock(mutex_);
    fail_next_.insert(lower(account));
  }

 private:
  static std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::map<std::string, int> gets_;
  std::set<std::string> fail_next_;
};

// What a work's read of its entry gave: the text, "none", or the error.
std::string entry_text(const MicrosoftTokenLock::EntryOutcome& outcome) {
  if (!outcome.ok()) return "task failed";
  if (!outcome.value().ok()) return outcome.value().error().message;
  return outcome.value()->value_or("none");
}

// A holder's work that, once the test has queued what it needs behind it,
// reads its entry and then keeps the lock until let go.
struct ReadingHolder {
  std::latch queued{1};
  std::latch read{1};
  std::latch let_go{1};
  std::string got;
  std::future<bool> start(MicrosoftTokenLock& lock, Runtime& runtime,
                          std::shared_ptr<CountingStore> store, std::string account,
                          std::function<void()> after_read = {}) {
    auto holding = std::make_shared<std::latch>(1);
    auto holder = std::async(std::launch::async, [&, holding, store, account, after_read] {
      return lock.run(
          [&](Guard& guard) {
            holding->count_down();
            queued.wait();
            got = entry_text(guard.read_entry({&runtime, store, account}, {}));
            if (after_read) after_read();
            read.count_down();
            let_go.wait();
          },
          runtime, {});
    });
    holding->wait();
    return holder;
  }
};

// A work queued behind the holder that reads the entry it names, and then
// writes `write` there when given (once any read already handed to the
// runtime is done, so that a read made ahead of its turn would have seen
// the entry as it was).
std::future<std::string> queue_reader(MicrosoftTokenLock& lock, Runtime& runtime,
                                      std::shared_ptr<CountingStore> store, std::string account,
                                      const CancellationToken& stop = {},
                                      std::optional<std::string> write = std::nullopt) {
  return std::async(std::launch::async, [&lock, &runtime, store, account, stop, write] {
    std::string got = "never ran";
    const MicrosoftTokenLock::EntryRead read{&runtime, store, account};
    auto work = [&](Guard& guard) {
      got = entry_text(guard.read_entry(read, stop));
      if (!write) return;
      EXPECT_TRUE(runtime.wait_idle(5000ms));
      (void)store->set(account, *write);
    };
    if (!lock.run(work, runtime, stop, read)) {
      return std::string("stopped");
    }
    return got;
  });
}

// The entries of the works queued behind the holder are read once, by one
// blocking step, while the holder still holds the lock, and those reads
// are what the works are given; not so the entry of a work behind a waiter
// for the lock itself, which is read at its own turn.
TEST(MicrosoftTokenLock, TheQueuedWorksEntriesAreReadOnceWhileTheWorkBeforeThemRuns) {
  MicrosoftTokenLock lock;
  Runtime runtime(1, 2);
  auto store = std::make_shared<CountingStore>(
      std::map<std::string, std::string>{{"a", "ta"}, {"b", "tb"}, {"c", "tc"}, {"d", "td"}});
  ReadingHolder holder;
  auto held = holder.start(lock, runtime, store, "a");
  auto b = queue_reader(lock, runtime, store, "b");
  wait_until_waiting(lock, 1);
  auto c = queue_reader(lock, runtime, store, "c");
  wait_until_waiting(lock, 2);
  auto plain = std::async(std::launch::async, [&] { return lock.acquire({}).has_value(); });
  wait_until_waiting(lock, 3);
  auto d = queue_reader(lock, runtime, store, "d");
  wait_until_waiting(lock, 4);
  holder.queued.count_down();
  holder.read.wait();
  EXPECT_TRUE(store->wait_for_gets("b", 1));
  EXPECT_TRUE(store->wait_for_gets("c", 1));
  EXPECT_TRUE(runtime.wait_idle(5000ms));
  EXPECT_EQ(store->gets("d"), 0);
  holder.let_go.count_down();
  EXPECT_TRUE(held.get());
  EXPECT_EQ(holder.got, "ta");
  EXPECT_EQ(b.get(), "tb");
  EXPECT_EQ(c.get(), "tc");
  EXPECT_TRUE(plain.get());
  EXPECT_EQ(d.get(), "td");
  for (const char* account : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(account);
    EXPECT_EQ(store->gets(account), 1);
  }
}

// Each case queues something behind the holder, which reads "a" (or "b",
// and then writes "b"). The last queued reader of "b" must get what the
// entry holds at its own turn.
TEST(MicrosoftTokenLock, NoEntryIsReadAheadThatMayChangeBeforeItsWorksTurn) {
  enum class Kind {
    same_account,
    other_case_of_it,
    twice_in_the_queue,
    behind_a_plain_holder,
    read_failed,
    stopped
  };
  struct Case {
    const char* name;
    Kind kind;
    const char* got;  // by the reader of "b"
    int gets;         // of "b"
  };
  const Case cases[] = {
      {"the holder's own account, written after its read", Kind::same_account, "new", 1},
      {"the holder's account in another letter case", Kind::other_case_of_it, "new", 1},
      {"queued twice, the first writing it after its read", Kind::twice_in_the_queue, "new", 2},
      {"behind a waiter for the lock itself, which writes it", Kind::behind_a_plain_holder, "new",
       1},
      {"a read ahead that the store refused is made again", Kind::read_failed, "tb", 2},
      {"a reader stopped after its read began; the one behind still gets its own", Kind::stopped,
       "stopped", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MicrosoftTokenLock lock;
    Runtime runtime(1, 2);
    auto store = std::make_shared<CountingStore>(
        std::map<std::string, std::string>{{"a", "ta"}, {"b", "tb"}, {"c", "tc"}});
    const bool holder_is_b = c.kind == Kind::same_account || c.kind == Kind::other_case_of_it;
    ReadingHolder holder;
    // Each write waits for any read already handed to the runtime, so that
    // a read made ahead of its turn would have seen the entry as it was.
    auto held = holder.start(lock, runtime, store, holder_is_b ? "b" : "a", [&] {
      if (!holder_is_b) return;
      EXPECT_TRUE(runtime.wait_idle(5000ms));
      (void)store->set("b", "new");
    });
    std::future<void> plain;
    if (c.kind == Kind::behind_a_plain_holder) {
      plain = std::async(std::launch::async, [&] {
        auto guard = lock.acquire({});
        EXPECT_TRUE(runtime.wait_idle(5000ms));
        (void)store->set("b", "new");
      });
      wait_until_waiting(lock, 1);
    }
    if (c.kind == Kind::read_failed) store->fail_next_get("b");
    std::future<std::string> first_b;
    if (c.kind == Kind::twice_in_the_queue) {
      first_b = queue_reader(lock, runtime, store, "b", {}, "new");
      wait_until_waiting(lock, 1);
    }
    CancellationSource b_stop;
    auto b = queue_reader(lock, runtime, store, c.kind == Kind::other_case_of_it ? "B" : "b",
                          b_stop.token());
    wait_until_waiting(lock, first_b.valid() || plain.valid() ? 2 : 1);
    std::future<std::string> behind;
    if (c.kind == Kind::stopped) {
      behind = queue_reader(lock, runtime, store, "c");
      wait_until_waiting(lock, 2);
    }
    holder.queued.count_down();
    holder.read.wait();
    if (c.kind == Kind::read_failed || c.kind == Kind::stopped) {
      EXPECT_TRUE(store->wait_for_gets("b", 1));
    }
    if (c.kind == Kind::stopped) {
      b_stop.cancel();
      wait_until_waiting(lock, 1);
    }
    holder.let_go.count_down();
    EXPECT_TRUE(held.get());
    if (plain.valid()) plain.get();
    if (first_b.valid()) {
      EXPECT_EQ(first_b.get(), "tb");
    }
    EXPECT_EQ(b.get(), c.got);
    EXPECT_EQ(store->gets("b") - (holder_is_b ? 1 : 0), c.gets);
    if (behind.valid()) {
      EXPECT_EQ(behind.get(), "tc");
      EXPECT_EQ(store->gets("c"), 1);
    }
    EXPECT_EQ(lock.waiting(), 0u);
  }
}

}  // namespace
}  // namespace qm::connectors::microsoft::token_lock_test
