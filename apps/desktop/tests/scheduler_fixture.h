// What the scheduler's tests share: a virtual clock that sleeps until the
// test moves time on (days of ticks in milliseconds), a host that records
// what the scheduler asked of the application, and a fixture with a real
// encrypted store, a real project folder and a Scheduler over them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <date/tz.h>

#include "base/random.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/commands.h"
#include "desktop/projects/projects.h"
#include "desktop/scheduler/scheduler.h"
#include "keys/keychain.h"
#include "project_home_fixture.h"
#include "tools/project_config.h"

namespace qm::desktop::testing {

using namespace std::chrono_literals;

inline Instant at(const std::string& text) { return *parse_rfc3339(text); }

class VirtualClock final : public SchedulerClock {
 public:
  explicit VirtualClock(Instant start) : now_(start) {}

  Instant now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  const date::time_zone& zone() override {
    const date::time_zone* z = zone_.load();
    return z != nullptr ? *z : *date::locate_zone("UTC");
  }
  // The zone schedules are read in (UTC until set).
  void set_zone(const date::time_zone& zone) { zone_ = &zone; }
  bool sleep_for(std::chrono::nanoseconds duration, const CancellationToken& wake) override {
    OnCancel woken(wake, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const Instant deadline = now_ + std::chrono::duration_cast<std::chrono::microseconds>(duration);
    ++sleepers_;
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline || wake.cancelled(); });
    --sleepers_;
    cv_.notify_all();
    return wake.cancelled();
  }
  bool try_connect(const std::string& host, uint16_t port, std::chrono::nanoseconds) override {
    {
      std::lock_guard lock(mu_);
      ++probes_;
    }
    return tcp_connect_within(host, port, 500ms);
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::microseconds>(by);
    cv_.notify_all();
  }
  // Waits (in real time, at most 10 s) until `n` threads sleep and at least
  // `total` sleeps began; false on time-out.
  bool wait_sleeping(size_t n, size_t total = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sleepers_ >= n && sleeps_ >= total; });
  }
  bool sleeping(size_t n, size_t total) {
    std::lock_guard lock(mu_);
    return sleepers_ >= n && sleeps_ >= total;
  }
  size_t sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  size_t probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<const date::time_zone*> zone_{nullptr};
  Instant now_;
  size_t sleepers_ = 0;
  size_t sleeps_ = 0;
  size_t probes_ = 0;
};

class RecordingHost final : public SchedulerHost {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu);
    events.push_back({std::string(event), payload});
  }
  void show_main_window() override {
    std::lock_guard lock(mu);
    ++shown;
  }
  void quit() override {
    std::lock_guard lock(mu);
    ++quits;
  }
  void notify_run_outcome(const Uuid& chat, const std::string& name, const RunEnd& end) override {
    {
      std::lock_guard lock(mu);
      notified.push_back({chat, name, end});
    }
    notified_cv.notify_all();
  }
  // Waits until `n` runs have told their outcome, the last step of a run:
  // however slow the machine, no wall-clock limit of the test's own ends
  // the wait first (the test's time limit still ends a run that hangs).
  void wait_notified(size_t n) {
    std::unique_lock lock(mu);
    notified_cv.wait(lock, [&] { return notified.size() >= n; });
  }
  Result<void, std::string> set_tray(
      const std::optional<std::vector<TrayTaskItem>>& tasks) override {
    std::lock_guard lock(mu);
    tray = tasks;
    ++tray_updates;
    return {};
  }
  size_t emitted(const std::string& name) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }
  struct Notified {
    Uuid chat;
    std::string name;
    RunEnd end;
  };

  std::mutex mu;
  std::condition_variable notified_cv;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<Notified> notified;
  std::optional<std::vector<TrayTaskItem>> tray;
  size_t tray_updates = 0;
  int shown = 0;
  int quits = 0;
};

// What the scheduler's commands reach of the application: nothing.
class SchedulerCommandApp final : public App {
 public:
  std::shared_ptr<Channel> channel(uint64_t) override { return nullptr; }
  void emit(std::string_view, const Json&) override {}
};

// Dispatches one command and waits for its answer.
inline Answer dispatch_and_wait(Dispatcher& dispatcher, const std::string& name, Json args) {
  struct Collect final : public Responder {
    void answer(Answer a) override { promise.set_value(std::move(a)); }
    std::promise<Answer> promise;
  };
  auto collect = std::make_shared<Collect>();
  auto answer = collect->promise.get_future();
  dispatcher.dispatch(name, std::move(args), collect);
  return answer.get();
}

// Every command body, with the store and `scheduler` as their services.
inline void serve_commands(ManagedState& state, Dispatcher& dispatcher,
                           std::shared_ptr<StoreCell> cell, std::shared_ptr<Scheduler> scheduler) {
  state.manage(Service::store, std::move(cell));
  state.manage<Scheduler, TurnScheduler>(Service::scheduler, std::move(scheduler));
  install_builtin_bodies(dispatcher);
  install_command_bodies(dispatcher);
}

class SchedulerFixture : public ::testing::Test, protected ProjectHome {
 public:
  void SetUp() override {
    make_project_home("qm-sched-");
    if (HasFatalFailure()) return;
    store_ = *cell_->handle();
    store_->set_clock([this] { return clock_->now(); });
  }
  void TearDown() override {
    if (scheduler_) scheduler_->shutdown();
    runtime_.stop();
    scheduler_.reset();
    store_.reset();
    cell_.reset();
    restore_home();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  SchedulerServices services() {
    SchedulerServices s;
    s.runtime = &runtime_;
    s.cell = cell_;
    s.host = host_;
    s.clock = clock_;
    s.turn.skills_dir = (dir_ / "skills").string();
    s.keep_awake = [] { return AwakeGuard(); };
    return s;
  }
  std::shared_ptr<Scheduler> make(SchedulerServices s) {
    scheduler_ = Scheduler::create(std::move(s));
    return scheduler_;
  }

  store::ScheduledTask task(std::string name, std::optional<store::Schedule> schedule,
                            Instant active_since) {
    store::ScheduledTask t;
    t.task_id = Uuid::random().text();
    t.project_id = project_id_;
    t.project_root = root_;
    t.name = std::move(name);
    t.prompt = "Summarise the project.";
    t.schedule = std::move(schedule);
    t.active_since = active_since;
    t.created_at = active_since;
    t.updated_at = active_since;
    return t;
  }
  store::ScheduledTask saved(store::ScheduledTask t) {
    EXPECT_TRUE(store_->save_task(t).ok());
    return t;
  }
  static store::Schedule daily(uint32_t hour, uint32_t minute) {
    return store::Schedule{store::Daily{*store::ClockTime::make(hour, minute)}};
  }
  store::TaskRun queued_run(const store::ScheduledTask& t,
                            store::RunOrigin origin = store::RunOrigin::manual) {
    store::TaskRun r;
    r.run_id = Uuid::random().text();
    r.task_id = t.task_id;
    r.origin = origin;
    r.scheduled_for = std::chrono::floor<std::chrono::seconds>(clock_->now());
    r.status = store::RunStatus::queued;
    EXPECT_TRUE(*store_->insert_run(r));
    return r;
  }
  store::TaskRun stored_run(const std::string& id) { return **store_->run(id); }
  // Waits (real time, 30 s at most) until `pred` holds.
  template <class P>
  static bool eventually(P pred) {
    for (int i = 0; i < 6000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  Runtime runtime_{Runtime::Options{2, 3, 16, 30000ms}};
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>(at("2026-12-14T12:00:00Z"));
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Scheduler> scheduler_;
};

}  // namespace qm::desktop::testing
