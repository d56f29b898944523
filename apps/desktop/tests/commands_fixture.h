// The command tests' shared fixture: a dispatcher with every body, over a
// real encrypted store in a temporary folder, a recording notification host
// and page channel, and helpers for chats and project folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "base/random.h"
#include "chat_steps.h"
#include "desktop/accounts/accounts.h"
#include "desktop/app/resources.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/commands.h"
#include "desktop/connections/connection_services.h"
#include "desktop/notifications/notification_center.h"
#include "desktop/previews/dashboards.h"
#include "desktop/state/store_cell.h"
#include "desktop/turns/turn_runner.h"
#include "recording_channel.h"
#include "tools/project_config.h"

namespace qm::desktop::command_testing {

namespace fs = std::filesystem;
namespace ev = core::events;

// Records every dot update a recount makes; the recount runs inline, so it
// has happened when the command answers.
class RecordingHost final : public NotificationHost {
 public:
  bool main_window_in_front() override { return false; }
  void set_waiting_overlay(size_t) override { ++recounts; }
  void raise_main_window() override {}
  void emit_to_main(std::string_view, const Json&) override {}
  void run_blocking(std::function<void()> work) override { work(); }
  // No notification service here: a notification never starts.
  void run_waiting(std::function<void(const CancellationToken&)>,
                   std::function<void()> on_cancel) override {
    on_cancel();
  }
  std::atomic<int> recounts{0};
};

class TestApp final : public App {
 public:
  std::shared_ptr<Channel> channel(uint64_t id) override {
    return id == 7 ? page_channel : nullptr;
  }
  void emit(std::string_view, const Json&) override {}
  void refresh_notifications() override {
    ++refreshes;
    if (center) center->refresh_notifications();
  }
  ResourceTable* resource_table() override { return &resources; }
  std::shared_ptr<NotificationCenter> center;
  std::shared_ptr<RecordingChannel> page_channel = std::make_shared<RecordingChannel>();
  ResourceTable resources;
  std::atomic<int> refreshes{0};
};

class Collect final : public Responder {
 public:
  void answer(Answer a) override { promise.set_value(std::move(a)); }
  std::promise<Answer> promise;
};

// One case: a command, its arguments, and the answer's JSON text, or with
// `error` its sentence.
struct Case {
  std::string command;
  Json args;
  std::string expected;
  bool error = false;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-commands-" + random_hex(8));
    fs::create_directories(dir_ / "home");
    cell_ = std::make_shared<StoreCell>(dir_ / "data" / "events.db",
                                        std::make_shared<keys::MemoryKeychain>());
    host_ = std::make_shared<RecordingHost>();
    app_.center =
        std::make_shared<NotificationCenter>(host_, std::make_shared<Notifications>(), cell_, "");
    state_.manage(Service::store, cell_);
    state_.manage(Service::dashboards, std::make_shared<Dashboards>());
    state_.manage(Service::resources, std::make_shared<Resources>(dir_ / "share" / "quenmoor"));
    // A router no turn here ever reaches (port 9 on loopback: nothing listens).
    state_.manage(Service::accounts, std::make_shared<Accounts>(std::make_shared<FixedRouterAuth>(
                                         "http://127.0.0.1:9", "t")));
    state_.manage<TurnScheduler>(Service::scheduler, std::make_shared<NoScheduler>());
    // No keychain, no browser, no Microsoft registration: a connector
    // fixture fills it in.
    state_.manage(Service::connections, connections_);
    install_builtin_bodies(dispatcher_);
    install_command_bodies(dispatcher_);
  }
  void TearDown() override {
    runtime_.wait_idle(std::chrono::seconds(10));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Answer call(Dispatcher& dispatcher, const std::string& name, Json args) {
    auto responder = std::make_shared<Collect>();
    auto future = responder->promise.get_future();
    dispatcher.dispatch(name, std::move(args), responder);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return Answer::fail("no answer");
    }
    return future.get();
  }
  Answer call(const std::string& name, Json args) {
    return call(dispatcher_, name, std::move(args));
  }

  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " " + c.args.dump());
      Answer a = call(c.command, c.args);
      EXPECT_EQ(a.ok(), !c.error) << a.json_text();
      if (c.error) {
        EXPECT_EQ(a.value.is_string() ? a.value.get<std::string>() : a.json_text(), c.expected);
      } else {
        EXPECT_EQ(a.json_text(), c.expected);
      }
    }
  }

  store::Store& store() { return **cell_->handle(); }
  void append(const Uuid& chat, core::Event event) {
    chat_steps::append(store(), chat, std::move(event));
  }
  Uuid chat_in(const Uuid& project) { return chat_steps::chat_in(store(), project); }
  // A real project folder; answers its id.
  Uuid make_project(const fs::path& folder) {
    fs::create_directories(folder);
    auto made = tools::create_project_layout(folder.string(), "Plans");
    EXPECT_TRUE(made.ok()) << made.error().message;
    return made.ok() ? made->id : Uuid();
  }
  int recounts() const { return host_->recounts.load(); }

  fs::path dir_;
  std::shared_ptr<StoreCell> cell_;
  std::shared_ptr<ConnectionServices> connections_ = std::make_shared<ConnectionServices>();
  std::shared_ptr<RecordingHost> host_;
  TestApp app_;
  ManagedState state_;
  Runtime runtime_{2, 2};
  Dispatcher dispatcher_{app_, state_, runtime_};
};

// Every command and step reads ids in every standard form.
inline const std::string kBadUuid =
    "invalid UUID: \"nope\" is not 32 hexadecimal digits (hyphenated, plain, in braces or as a "
    "urn:uuid: name)";

}  // namespace qm::desktop::command_testing
