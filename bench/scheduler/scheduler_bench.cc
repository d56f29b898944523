// Two costs of the scheduler on the real encrypted store:
// - an idle tick (nothing due) over 1,000 enabled daily tasks with 200 runs
//   each, against Store::tasks alone; counter "ratio_to_tasks" (aim: at most
//   3), with the tick's other two reads timed alone beside it;
// - summarise_run_chat of a 2,000-event run chat against events_from of the
//   same chat; counter "ratio_to_events_from" (aim: at most 1.5).
// Each also prints "cpu_ratio_...": the same ratio in the process's processor
// time (the tick runs on a pool thread, so the whole process is counted),
// the least call of each side over the iterations. On a shared machine the
// wall-clock ratio says as much about the neighbours as about the code.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/random.h"
#include "bench/process_cpu.h"
#include "desktop/app/runtime.h"
#include "desktop/scheduler/scheduler.h"
#include "desktop/scheduler/scheduler_records.h"
#include "keys/keychain.h"
#include "store/last_slots.h"

namespace {

namespace fs = std::filesystem;
namespace ev = qm::core::events;
using qm::Instant;

double process_cpu() { return qm::bench::clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// The least processor time of one side over the iterations.
struct LeastCpu {
  double seconds = std::numeric_limits<double>::infinity();
  void add(double s) { seconds = std::min(seconds, s); }
};

// A clock standing at one instant in UTC; nothing sleeps in a tick.
class StillClock final : public qm::desktop::SchedulerClock {
 public:
  explicit StillClock(Instant now) : now_(now) {}
  Instant now() override { return now_; }
  const date::time_zone& zone() override { return *date::locate_zone("UTC"); }
  bool sleep_for(std::chrono::nanoseconds, const qm::CancellationToken& wake) override {
    return wake.cancelled();
  }
  bool try_connect(const std::string&, uint16_t, std::chrono::nanoseconds) override {
    return false;
  }

 private:
  Instant now_;
};

class NullHost final : public qm::desktop::SchedulerHost {
 public:
  void emit(std::string_view, const qm::Json&) override {}
  void show_main_window() override {}
  void quit() override {}
  void notify_run_outcome(const qm::Uuid&, const std::string&,
                          const qm::desktop::RunEnd&) override {}
  qm::Result<void, std::string> set_tray(
      const std::optional<std::vector<qm::desktop::TrayTaskItem>>&) override {
    return {};
  }
};

struct BenchStore {
  BenchStore() {
    dir = fs::temp_directory_path() / ("qm-bench-sched-" + qm::random_hex(8));
    fs::create_directories(dir);
    cell = std::make_shared<qm::desktop::StoreCell>(dir / "events.db",
                                                    std::make_shared<qm::keys::MemoryKeychain>());
    auto handle = cell->handle();
    if (!handle.ok()) std::abort();
    store = *handle;
  }
  ~BenchStore() {
    store.reset();
    cell.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::shared_ptr<qm::desktop::StoreCell> cell;
  std::shared_ptr<qm::store::Store> store;
};

constexpr int kTasks = 1000;
constexpr int kRunsPerTask = 200;
constexpr auto kDay = std::chrono::hours(24);

void BM_IdleTickAgainstTasks(benchmark::State& state) {
  BenchStore b;
  // Noon; every task runs daily at 03:00 and today's run is already done.
  const Instant now = *qm::parse_rfc3339("2026-12-14T12:00:00Z");
  const Instant today_slot = *qm::parse_rfc3339("2026-12-14T03:00:00Z");
  // Read from its stored form once (building the variant in place trips
  // GCC's maybe-uninitialized warning at -O1).
  const auto read = qm::store::read_schedule(qm::Json{{"kind", "daily"}, {"time", "03:00"}});
  if (!read.ok()) {
    state.SkipWithError(read.error().c_str());
    return;
  }
  const qm::store::Schedule daily = *read;
  auto seeded =
      b.store->immediate([&](qm::store::Connection& c) -> qm::Result<void, qm::store::StoreError> {
        for (int t = 0; t < kTasks; ++t) {
          qm::store::ScheduledTask task;
          task.task_id = qm::Uuid::random().text();
          task.project_id = qm::Uuid::random().text();
          task.project_root = "/home/bench/Quenmoor/Project " + std::to_string(t);
          task.name = "Task " + std::to_string(t);
          task.prompt = "Summarise what changed.";
          task.schedule = daily;
          task.active_since = today_slot - kDay * (kRunsPerTask + 1);
          task.created_at = task.updated_at = task.active_since;
          if (auto saved = qm::store::save_task(c, task); !saved.ok())
            return qm::Err(saved.error());
          for (int d = 0; d < kRunsPerTask; ++d) {
            qm::store::TaskRun run;
            run.run_id = qm::Uuid::random().text();
            run.task_id = task.task_id;
            run.origin = qm::store::RunOrigin::schedule;
            run.scheduled_for = today_slot - kDay * d;
            run.started_at = run.scheduled_for;
            run.ended_at = run.scheduled_for + std::chrono::minutes(2);
            run.status = qm::store::RunStatus::done;
            run.summary = "Nothing much changed.";
            if (auto inserted = qm::store::insert_run(c, run); !inserted.ok())
              return qm::Err(inserted.error());
          }
        }
        return {};
      });
  if (!seeded.ok()) {
    state.SkipWithError(seeded.error().headline().c_str());
    return;
  }

  qm::desktop::Runtime runtime(
      qm::desktop::Runtime::Options{2, 2, 8, std::chrono::milliseconds(30000)});
  qm::desktop::SchedulerServices services;
  services.runtime = &runtime;
  services.cell = b.cell;
  services.host = std::make_shared<NullHost>();
  services.clock = std::make_shared<StillClock>(now);
  auto scheduler = qm::desktop::Scheduler::create(std::move(services));

  // Besides the ratio, the two reads a tick makes after the tasks, to show
  // where the rest of its time goes.
  double tick_s = 0, tasks_s = 0, slots_s = 0, queued_s = 0;
  LeastCpu tick_cpu, tasks_cpu;
  for (auto _ : state) {
    Instant last = now;
    const double c0 = process_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    scheduler->tick(last);
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = process_cpu();
    auto tasks = b.store->tasks();
    const auto t2 = std::chrono::steady_clock::now();
    const double c2 = process_cpu();
    tick_cpu.add(c1 - c0);
    tasks_cpu.add(c2 - c1);
    auto slots = b.store->with_connection(
        [](qm::store::Connection& c) { return qm::store::last_automatic_slots(c); });
    const auto t3 = std::chrono::steady_clock::now();
    auto queued = b.store->queued_runs();
    const auto t4 = std::chrono::steady_clock::now();
    if (!tasks.ok() || tasks->size() != kTasks || !slots.ok() || slots->size() != kTasks ||
        !queued.ok()) {
      state.SkipWithError("the tasks did not read back");
      break;
    }
    tick_s += std::chrono::duration<double>(t1 - t0).count();
    tasks_s += std::chrono::duration<double>(t2 - t1).count();
    slots_s += std::chrono::duration<double>(t3 - t2).count();
    queued_s += std::chrono::duration<double>(t4 - t3).count();
  }
  if (!scheduler->queued_ids().empty()) state.SkipWithError("the idle tick queued a run");
  const double n = static_cast<double>(state.iterations());
  state.counters["tick_ms"] = tick_s / n * 1000;
  state.counters["tasks_ms"] = tasks_s / n * 1000;
  state.counters["last_slots_ms"] = slots_s / n * 1000;
  state.counters["queued_runs_ms"] = queued_s / n * 1000;
  state.counters["ratio_to_tasks"] = tasks_s > 0 ? tick_s / tasks_s : 0;
  state.counters["cpu_ratio_to_tasks"] =
      tasks_cpu.seconds > 0 ? tick_cpu.seconds / tasks_cpu.seconds : 0;
  scheduler->shutdown();
  runtime.stop();
}
BENCHMARK(BM_IdleTickAgainstTasks)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SummariseRunChatAgainstEventsFrom(benchmark::State& state) {
  BenchStore b;
  const qm::Uuid chat = qm::Uuid::random();
  const Instant start = *qm::parse_rfc3339("2026-12-14T03:00:00Z");
  // A run's chat of 2,000 events: the opening, then rounds of text, a tool
  // call, its result and usage, ending with the reply.
  (void)b.store->append_event(
      chat, ev::SessionStarted{qm::Uuid::random(), "desktop-user", "0", "m", std::nullopt});
  (void)b.store->append_event(chat, ev::UserMessage{"Summarise what changed.", {}});
  size_t events = 2;
  for (int i = 0; events + 4 <= 1998; ++i) {
    const std::string id = "call-" + std::to_string(i);
    (void)b.store->append_event(chat,
                                ev::AssistantText{"Looking at the next folder of the project. "});
    (void)b.store->append_event(chat, ev::ToolCall{id, "list_files", qm::Json::object()});
    (void)b.store->append_event(
        chat, ev::ToolResult{id, true, qm::Json{{"files", {"a.txt", "b.txt"}}}, {}});
    (void)b.store->append_event(chat, ev::Usage{120, 30});
    events += 4;
  }
  (void)b.store->append_event(chat, ev::AssistantText{"Three files changed this week."});
  (void)b.store->append_event(chat, ev::TurnEnded{qm::core::TurnEndReason::complete});
  events += 2;

  qm::store::TaskRun run;
  run.run_id = qm::Uuid::random().text();
  run.task_id = qm::Uuid::random().text();
  run.origin = qm::store::RunOrigin::manual;
  run.scheduled_for = start;
  run.started_at = start;
  run.session_id = chat.text();
  run.status = qm::store::RunStatus::running;

  double summary_s = 0, read_s = 0;
  LeastCpu summary_cpu, read_cpu;
  for (auto _ : state) {
    const double c0 = process_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    auto summarised = qm::desktop::summarise_run_chat(
        *b.store, run, chat, qm::core::TurnEndReason::complete, start + std::chrono::minutes(5));
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = process_cpu();
    auto read = b.store->events_from(chat, 0);
    const auto t2 = std::chrono::steady_clock::now();
    const double c2 = process_cpu();
    summary_cpu.add(c1 - c0);
    read_cpu.add(c2 - c1);
    if (!read.ok() || read->size() != events ||
        summarised.summary != "Three files changed this week.") {
      state.SkipWithError("the chat did not read back");
      break;
    }
    benchmark::DoNotOptimize(summarised);
    summary_s += std::chrono::duration<double>(t1 - t0).count();
    read_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["events"] = static_cast<double>(events);
  state.counters["summary_ms"] = summary_s / n * 1000;
  state.counters["events_from_ms"] = read_s / n * 1000;
  state.counters["ratio_to_events_from"] = read_s > 0 ? summary_s / read_s : 0;
  state.counters["cpu_ratio_to_events_from"] =
      read_cpu.seconds > 0 ? summary_cpu.seconds / read_cpu.seconds : 0;
}
BENCHMARK(BM_SummariseRunChatAgainstEventsFrom)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
