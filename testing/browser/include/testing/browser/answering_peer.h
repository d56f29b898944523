// A scripted browser for tests of the tabs' code: the far end of a
// protocol pipe pair that records every command and answers each at once
// with the result the test set for its method ({} by default), an error,
// or nothing at all; and a pane sink that records what the pane was sent.
// Both are safe to use from the engine's threads while the test reads them.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strict_json.h"
#include "browser/cdp.h"
#include "browser/tab.h"

namespace qm::testing::browser {

using qm::browser::CdpClock;
using qm::browser::CdpConnection;
using qm::browser::FileChooserRequest;
using qm::browser::PaneSink;

class AnsweringPeer {
 public:
  explicit AnsweringPeer(std::shared_ptr<CdpClock> clock) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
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

}  // namespace qm::testing::browser
