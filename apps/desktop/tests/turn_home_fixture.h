// Where the tests of real turns start: the project home of
// project_home_fixture.h, a runtime, the active-turns table on a clock the
// test moves, and a turn environment whose model is one scripted provider.
// Each fixture adds only what its turns need (a scheduler, back ends, a
// router) to `env_` after `make_turn_home`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/random.h"
#include "desktop/turns/active_turns.h"
#include "desktop/turns/turn_runner.h"
#include "project_home_fixture.h"
#include "testing/engine/doubles.h"

namespace qm::desktop {

class TurnHome : protected ProjectHome {
 protected:
  // Call from SetUp; a failure is fatal to the test.
  void make_turn_home(const std::string& prefix) {
    make_project_home(prefix);
    if (::testing::Test::HasFatalFailure()) return;
    env_.runtime = &runtime_;
    env_.cell = cell_;
    env_.skills_dir = (dir_ / "skills").string();
    env_.table = &table_;
    env_.provider_for = [this](const std::string&,
                               std::shared_ptr<router::RouterAuth>) -> ProviderFactory {
      return [this]() -> Result<std::shared_ptr<core::ModelProvider>, std::string> {
        if (provider_error_) return Err(*provider_error_);
        return std::shared_ptr<core::ModelProvider>(model_);
      };
    };
  }
  // Call from TearDown, after dropping any store handle the fixture holds.
  void clear_turn_home() {
    restore_home();
    cell_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A user turn of the project; a new chat unless `session` names one.
  TurnArgs turn_args(std::string text, std::optional<std::string> session = std::nullopt) {
    TurnArgs a;
    a.root = root_;
    a.project_id = project_id_;
    a.session_id = std::move(session);
    a.turn_id = "turn-" + random_hex(4);
    a.text = std::move(text);
    return a;
  }
  std::vector<core::StoredEvent> chat_events(const std::string& session) {
    auto store = cell_->handle();
    EXPECT_TRUE(store.ok());
    if (!store.ok()) return {};
    auto all = (*store)->events_from(*Uuid::parse(session), 0);
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : std::vector<core::StoredEvent>{};
  }
  static const core::events::ToolResult* result_of(const std::vector<core::StoredEvent>& all,
                                                   const std::string& call) {
    for (const auto& e : all) {
      const auto* r = std::get_if<core::events::ToolResult>(&e.event);
      if (r != nullptr && r->id == call) return r;
    }
    return nullptr;
  }

  Runtime runtime_{Runtime::Options{2, 2, 8, std::chrono::milliseconds(30000)}};
  std::chrono::steady_clock::time_point clock_now_{std::chrono::hours(5)};
  ActiveTurns table_{[this] { return clock_now_; }};
  TurnEnvironment env_;
  std::shared_ptr<qm::testing::ScriptedProvider> model_ =
      std::make_shared<qm::testing::ScriptedProvider>();
  // Set to make the environment fail to build the model.
  std::optional<std::string> provider_error_;
};

}  // namespace qm::desktop
