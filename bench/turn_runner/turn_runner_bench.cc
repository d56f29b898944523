// A turn of about ten events (a list_files call and a text reply from a
// scripted model) through run_user_turn, with its preparation, setup, chat
// log and bookkeeping, against drive_turn alone with the same tools and the
// same scripted model on the same encrypted store. Counter
// "ratio_to_drive_turn": the runner's time over the engine's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/random.h"
#include "desktop/app/runtime.h"
#include "desktop/projects/projects.h"
#include "desktop/turns/turn_runner.h"
#include "desktop/turns/turn_setup.h"
#include "keys/keychain.h"
#include "store/store_event_sink.h"
#include "testing/engine/doubles.h"

namespace {

namespace fs = std::filesystem;
namespace ev = qm::core::events;
using qm::testing::ReplyStep;

// Times the same scripted turn twice in each iteration, once through run_user_turn and once
// through drive_turn. One throwaway HOME, store cell, project and scripted provider serve both
// halves. The provider's queue is shared, so each half pushes its own two replies just before its
// turn; replies left over from one half would be fed to the next. The runner gets provider and
// store through the environment, while the engine's half writes the chat's first two events itself
// and then builds a setup. The summed times become the counters after the loop.
class NullChannel final : public qm::desktop::Channel {
 public:
  bool send(const qm::Json&) override { return true; }
  bool send_bytes(std::vector<uint8_t>) override { return true; }
};

// Queues one turn: the first reply asks for list_files, and the second, for the model's next call,
// closes the turn with text.
void script(qm::testing::ScriptedProvider& provider) {
  provider.push({ReplyStep::call("c1", "list_files", qm::Json::object()), ReplyStep::usage(10, 4)});
  provider.push({ReplyStep::text("The project holds one file."), ReplyStep::usage(12, 6)});
}

void BM_RunUserTurnAgainstDriveTurn(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("qm-bench-turn-" + qm::random_hex(8));
  // Also makes the scratch folder, as the parent of home, so events.db has a place before the cell
  // is built.
  fs::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  auto cell = std::make_shared<qm::desktop::StoreCell>(
      dir / "events.db", std::make_shared<qm::keys::MemoryKeychain>());
  auto key = cell->project_memory_key();
  qm::tools::InMemoryLinkedFolderRecords records;
  auto project = qm::desktop::create_project_folder((dir / "home" / "Quenmoor").string(), "Bench",
                                                    *key, records);
  if (!key.ok() || !project.ok()) std::abort();
  fs::create_directories(dir / "skills");
  auto store = *cell->handle();
  auto provider = std::make_shared<qm::testing::ScriptedProvider>();

  qm::desktop::Runtime runtime(
      qm::desktop::Runtime::Options{2, 2, 8, std::chrono::milliseconds(30000)});
  qm::desktop::TurnEnvironment env;
  env.runtime = &runtime;
  env.cell = cell;
  env.skills_dir = (dir / "skills").string();
  // Both arguments go unused: whatever is asked for, the factory hands out the one provider that
  // script() fills.
  env.provider_for = [provider](const std::string&, std::shared_ptr<qm::router::RouterAuth>) {
    return qm::desktop::ProviderFactory(
        [provider]() -> qm::Result<std::shared_ptr<qm::core::ModelProvider>, std::string> {
          return std::shared_ptr<qm::core::ModelProvider>(provider);
        });
  };

  double runner_s = 0, engine_s = 0;
  size_t runner_events = 0;
  for (auto _ : state) {
    // Through the runner: a new chat each time.
    script(*provider);
    qm::desktop::TurnArgs args;
    args.root = project->root;
    args.project_id = project->config.id.text();
    args.turn_id = "turn-" + qm::random_hex(4);
    args.text = "What is in the project?";
    args.channel = std::make_shared<NullChannel>();
    // The clock starts once the arguments are ready and stops before the answer is looked at, so
    // only run_user_turn is counted.
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = qm::desktop::run_user_turn(args, env);
    const auto t1 = std::chrono::steady_clock::now();
    if (!answer.ok()) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    runner_s += std::chrono::duration<double>(t1 - t0).count();
    // Read after the clock has stopped. Each iteration overwrites the count, so the counter shows
    // the last chat's events, not a mean.
    runner_events = store->events_from(*qm::Uuid::parse(answer->session_id), 0)->size();

    // The engine alone, with the setup's tools, on a chat started by hand.
    script(*provider);
    const qm::Uuid chat = qm::Uuid::random();
    auto sink = std::make_shared<qm::store::StoreEventSink>(store);
    (void)sink->append(
        chat, ev::SessionStarted{project->config.id, "desktop-user", "0", "m", std::nullopt});
    (void)sink->append(chat, ev::UserMessage{"What is in the project?", {}});
    qm::desktop::SetupInput input;
    input.root = project->root;
    input.project_id = project->config.id;
    input.session = chat;
    input.sink = sink;
    input.provider =
        [provider]() -> qm::Result<std::shared_ptr<qm::core::ModelProvider>, std::string> {
      return std::shared_ptr<qm::core::ModelProvider>(provider);
    };
    input.store = store;
    input.memory_key = *key;
    input.skills_dir = (dir / "skills").string();
    // The input is moved from, which is why it is filled anew in each iteration. This lies before
    // t2, so the ratio charges the setup to the runner alone.
    auto setup = qm::desktop::build_turn_setup(std::move(input));
    if (!setup.ok()) {
      state.SkipWithError(setup.error().message.c_str());
      break;
    }
    qm::CancellationSource stop;
    const auto t2 = std::chrono::steady_clock::now();
    auto driven = qm::core::drive_turn(setup->context, setup->services, stop.token());
    const auto t3 = std::chrono::steady_clock::now();
    if (!driven.ok()) {
      state.SkipWithError("the engine alone failed");
      break;
    }
    engine_s += std::chrono::duration<double>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["events"] = static_cast<double>(runner_events);
  // Mean per turn: with 20 iterations, a runner_s of 0.5 gives 0.5 / 20 * 1000 = 25 ms.
  state.counters["runner_ms"] = runner_s / n * 1000;
  state.counters["drive_turn_ms"] = engine_s / n * 1000;
  // The sums are compared, so 0.5 s over 0.4 s gives 1.25; 0 is reported when no engine turn was
  // timed.
  state.counters["ratio_to_drive_turn"] = engine_s > 0 ? runner_s / engine_s : 0;
  // Work still in the runtime may use files under the folder, so it gets time to finish before the
  // folder goes.
  runtime.wait_idle(std::chrono::seconds(10));
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// A fixed count keeps the library from calling the function again with growing counts, each time
// with a new store and project. The time it prints covers both halves; the counters tell them
// apart.
BENCHMARK(BM_RunUserTurnAgainstDriveTurn)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
