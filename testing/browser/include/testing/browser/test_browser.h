// Real headless chromium for tests, started through the browser engine's
// own manager (its command line, its egress listener) with a throwaway HOME
// and profile. The HOME's NSS database trusts the test authority of this
// process, so fixture sites over TLS load as real sites would. The listener
// resolves and dials through the seams the test hands in. Pages are opened
// straight over the protocol, without the tabs' code. Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/runtime.h"
#include "browser/manager.h"

namespace qm::testing::browser {

using qm::browser::BResult;

class TestBrowser {
 public:
  // Makes the HOME and its certificate database; starts nothing yet.
  // `adjust` may change the manager's options before it is made.
  TestBrowser(qm::browser::Resolver resolver, qm::browser::Dialer dialer,
              const std::function<void(qm::browser::BrowserManager::Options&)>& adjust = {});
  // Closes the browser and removes the HOME with the profile in it.
  ~TestBrowser();
  TestBrowser(const TestBrowser&) = delete;
  TestBrowser& operator=(const TestBrowser&) = delete;

  // Before the first start: the engine's own tasks (target events, pop-ups,
  // the tabs' event tasks) run on `runtime`, and the browser's events reach
  // both them and `next_browser_event`.
  void run_engine_tasks(Runtime& runtime);
  // The browser, started on first use.
  BResult<qm::browser::BrowserHandle> start();
  qm::browser::BrowserManager& manager() { return *manager_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path profile() const { return home_ / "profile"; }

  // The next event of the browser itself that `match` accepts, within `limit`.
  std::optional<qm::browser::cdp::Event> next_browser_event(
      const std::function<bool(const qm::browser::cdp::Event&)>& match,
      std::chrono::milliseconds limit);

 private:
  std::filesystem::path home_;
  std::unique_ptr<qm::browser::BrowserManager> manager_;
  std::mutex events_mutex_;
  std::optional<qm::browser::CdpEventStream> events_;
  // With the engine's tasks: the browser's events, as they also reached them.
  std::condition_variable copies_cv_;
  std::deque<qm::browser::cdp::Event> copies_;
  bool engine_tasks_ = false;
};

// A page of its own on the test browser: made, let run, and loaded.
class TestPage {
 public:
  static BResult<TestPage> open(TestBrowser& browser, const std::string& url,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The value of `expression` (a promise is awaited) or the page's exception.
  BResult<Json> evaluate(const std::string& expression);
  const std::string& session() const { return session_; }
  void close();

 private:
  std::shared_ptr<qm::browser::CdpConnection> connection_;
  std::string target_;
  std::string session_;
};

// Waits up to `limit` for `done`, checking every few milliseconds.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qm::testing::browser
