// What the tests of whole-chat reads share: a chat of every common kind of
// event, the ways a read can be lent threads, and a count of the warnings
// a read logs.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/uuid.h"
#include "core/event.h"
#include "store/workers.h"

namespace qm::store::testing {

// Event k of a chat of project `project`: the kinds the typed reader takes
// and some it leaves to the general decoder, texts of every length.
inline core::Event varied_event(const Uuid& project, int k) {
  if (k == 0) return core::events::SessionStarted{project, "ann", "0.1", "m", std::nullopt};
  switch (k % 6) {
    case 0:
      return core::events::UserMessage{"question " + std::to_string(k) + std::string(k % 50, 'q'),
                                       {}};
    case 1:
      return core::events::ToolCall{"c" + std::to_string(k), "read_file",
                                    Json{{"path", std::to_string(k)}}};
    case 2:
      return core::events::ToolResult{"c" + std::to_string(k), true, Json{{"rows", k}}, {}};
    case 3:
      return core::events::ApprovalRequested{"c" + std::to_string(k),
                                             "email_send",
                                             "Send it",
                                             std::nullopt,
                                             "asked",
                                             {"sends mail"},
                                             Json{{"to", "a@example.com"}},
                                             Json::object(),
                                             true};
    case 4:
      return core::events::Usage{static_cast<uint64_t>(k), 2, 3, 0, 5, 6};
    default:
      return core::events::AssistantText{std::string(k % 300, 'a')};
  }
}

// The ways a read can be lent threads: `run(read)` calls `read(workers)`
// and answers how many jobs the workers took.
struct Lending {
  std::string name;
  std::function<size_t(const std::function<void(const Workers&)>&)> run;
};

inline std::vector<Lending> lendings() {
  return {
      {"none",
       [](const auto& read) {
         read(Workers{});
         return size_t{0};
       }},
      {"refused",
       [](const auto& read) {
         read([](std::function<void()>) { return false; });
         return size_t{0};
       }},
      {"a pool of three",
       [](const auto& read) {
         Runtime pools(Runtime::Options{3, 1, 4});
         size_t taken = 0;
         read([&](std::function<void()> job) {
           const bool spawned = pools.spawn(std::move(job));
           taken += spawned ? 1 : 0;
           return spawned;
         });
         return taken;
       }},
      // Jobs taken and started only after the read returned: the read must
      // not wait for them, and they must find nothing left to do.
      {"started late",
       [](const auto& read) {
         std::vector<std::function<void()>> kept;
         read([&](std::function<void()> job) {
           kept.push_back(std::move(job));
           return true;
         });
         for (auto& job : kept) job();
         return kept.size();
       }},
  };
}

class LogCapture {
 public:
  LogCapture() {
    id_ = log::add_sink(log::Level::warn, [this](const log::Record& r) {
      std::lock_guard lock(mu_);
      messages_.push_back(r.message);
    });
  }
  ~LogCapture() { log::remove_sink(id_); }
  size_t count() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }

 private:
  int id_;
  std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace qm::store::testing
