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

namespace qm::browser::tab_peer {

class AnsweringPeer {
 public:
  explicit AnsweringPeer(std::shared_ptr<CdpClock> clock) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peer_ = pair[1];
    connection = std::make_shared<CdpConnection>(::dup(pair[0]), pair[0], std::move(clock));
    reader_ = std::thread([this] { read_loop(); });
  }
  ~AnsweringPeer() {
    connection->close();
    ::shutdown(peer_, SHUT_RDWR);
    reader_.join();
    ::close(peer_);
  }

  void answer(const std::string& method, std::string result) {
    std::lock_guard lock(mutex_);
    results_[method] = std::move(result);
  }
  // An error reply for the method.
  void refuse(const std::string& method) { answer(method, "!"); }
  // Decides the reply to a command itself: a result text, "" for no reply
  // at all, none for the usual answer.
  void decide(std::function<std::optional<std::string>(const Json& command)> decide) {
    std::lock_guard lock(mutex_);
    decide_ = std::move(decide);
  }
  void silence(const std::string& method) {
    std::lock_guard lock(mutex_);
    silent_.insert(method);
  }
  void send_event(const std::string& method, const Json& params, const std::string& session = "") {
    Json message = {{"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    write(to_json_text(message));
  }
  void write(const std::string& text) {
    std::string bytes = text + std::string(1, '\0');
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t put = ::send(peer_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (put <= 0) return;
      rest.remove_prefix(static_cast<size_t>(put));
    }
  }

  // Every command so far, or only those of one method.
  std::vector<Json> commands(const std::string& method = "") {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& command : commands_)
      if (method.empty() || command.value("method", "") == method) out.push_back(command);
    return out;
  }
  // Waits until `count` commands of the method have come; a bound against a hang only.
  std::vector<Json> await(const std::string& method, size_t count = 1) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_locked(method) >= count; });
    lock.unlock();
    return commands(method);
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& command : commands()) out.push_back(command.value("method", ""));
    return out;
  }

  std::shared_ptr<CdpConnection> connection;

 private:
  size_t count_locked(const std::string& method) {
    size_t n = 0;
    for (const auto& command : commands_) n += command.value("method", "") == method;
    return n;
  }
  void read_loop() {
    std::string text;
    char buffer[4096];
    while (true) {
      const ssize_t got = ::recv(peer_, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      for (ssize_t i = 0; i < got; ++i) {
        if (buffer[i] != '\0') {
          text.push_back(buffer[i]);
          continue;
        }
        auto command = parse_strict_json(text);
        text.clear();
        if (!command.ok()) continue;
        const std::string method = command->value("method", "");
        std::string result = "{}";
        bool reply = true;
        {
          std::lock_guard lock(mutex_);
          commands_.push_back(*command);
          cv_.notify_all();
          if (silent_.contains(method)) reply = false;
          if (const auto found = results_.find(method); found != results_.end())
            result = found->second;
          if (decide_)
            if (auto decided = decide_(*command)) {
              result = *decided;
              reply = !decided->empty();
            }
        }
        if (!reply) continue;
        const std::string id = std::to_string(command->value("id", uint64_t{0}));
        write(result == "!" ? "{\"id\":" + id + ",\"error\":{\"message\":\"refused\"}}"
                            : "{\"id\":" + id + ",\"result\":" + result + "}");
      }
    }
  }

  int peer_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> commands_;
  std::map<std::string, std::string> results_;
  std::set<std::string> silent_;
  std::function<std::optional<std::string>(const Json&)> decide_;
  std::thread reader_;
};

// What the pane was sent.
class RecordingSink final : public PaneSink {
 public:
  void frame(std::string jpeg) override {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(jpeg));
  }
  void state(Json pane_state) override {
    std::lock_guard lock(mutex);
    states.push_back(std::move(pane_state));
  }
  void choose_file(FileChooserRequest request) override {
    std::lock_guard lock(mutex);
    choosers.push_back(std::move(request));
  }
  std::mutex mutex;
  std::vector<std::string> frames;
  std::vector<Json> states;
  std::vector<FileChooserRequest> choosers;
};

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
