// A scripted browser for the tabs' tests: the far end of a protocol pipe
// pair that records every command and answers each at once with the result
// the test set for its method ({} by default), or not at all for a method
// the test silenced. A manager on the fake clock uses it as its running
// browser, and the tests build tabs on it by hand.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/runtime.h"
#include "base/strict_json.h"
#include "browser/manager.h"
#include "scripted_peer.h"
#include "testing/browser/answering_peer.h"

namespace qm::browser::tab_peer {

using qm::testing::browser::AnsweringPeer;
using qm::testing::browser::RecordingSink;

// The log records of one target while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    id_ = log::add_sink(log::Level::debug, [this](const log::Record& record) {
      if (record.target != target_) return;
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    });
  }
  ~LogCapture() { log::remove_sink(id_); }
  std::vector<log::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::string target_;
  int id_ = 0;
  std::mutex mutex_;
  std::vector<log::Record> records_;
};

// A manager whose running browser is the answering peer, with a runtime
// for its tasks; `tab_in` builds a registered tab without the browser.
struct TabsFixture : ::testing::Test {
  TabsFixture() {
    log::silence_stderr();
    BrowserManager::Options options;
    options.clock = clock;
    manager = std::make_unique<BrowserManager>(options);
    manager->set_runtime(&runtime);
  }
  ~TabsFixture() override {
    runtime.stop();
    log::set_stderr_level(log::Level::info);
  }

  // Makes the peer the manager's browser, its own events read by the
  // manager's tasks.
  void connect() {
    manager->use_connection(peer.connection, "Agent", peer.connection->subscribe(""));
  }

  std::shared_ptr<BrowserTab> tab_in(const Uuid& chat, bool active = false,
                                     std::optional<std::string> opener = std::nullopt) {
    auto reserved = manager->reserve_tab(chat);
    EXPECT_TRUE(reserved.ok());
    const std::string id = reserved.ok() ? reserved->first : "t?";
    const std::string n = std::to_string(++made_tabs);
    auto tab = std::make_shared<BrowserTab>(*manager, id, "T" + n, "S" + n, peer.connection, chat,
                                            reserved.ok() ? reserved->second : 0, opener);
    auto registered = manager->register_tab(chat, tab->generation, std::pair{tab, SetUpCalls{}});
    EXPECT_TRUE(registered.ok());
    if (active) {
      std::lock_guard lock(manager->chats_mutex);
      manager->chats[chat].active_tab_id = id;
    }
    return tab;
  }
  void set_control(const Uuid& chat, bool user) {
    std::lock_guard lock(manager->chats_mutex);
    manager->chats[chat].user_has_control = user;
  }

  std::shared_ptr<test_peer::FakeCdpClock> clock = std::make_shared<test_peer::FakeCdpClock>();
  AnsweringPeer peer{clock};
  std::unique_ptr<BrowserManager> manager;
  Runtime runtime;
  Uuid chat = Uuid::random();
  int made_tabs = 0;
};

inline cdp::Event event(std::string method, Json params) {
  return cdp::Event{std::move(method), std::move(params), ""};
}

}  // namespace qm::browser::tab_peer

namespace qm::browser::tab_peer {
// Waits for work of the manager's own tasks; a bound against a hang only.
inline bool eventually_true(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace qm::browser::tab_peer
