/*
 * Runs a real browser in a throwaway HOME and opens pages in it with protocol calls. The
 * constructor builds the HOME, its certificate database and the manager, and the first `start`
 * asks the manager for the browser. Once connected, the browser's events go either straight into
 * `events_` or, with engine tasks on, through the manager and then into `copies_`. That choice is
 * made at connection time, so `run_engine_tasks` has to come before the first `start`.
 * `TestPage::open` takes its attachment from those events and then follows the page's own session
 * until it has loaded.
 */
#include "testing/browser/test_browser.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "fake_http/fake_http.h"

namespace qm::testing::browser {
namespace {

namespace fs = std::filesystem;
using qm::browser::CdpEventStream;
using qm::browser::cdp::Event;

// The next event within `limit`: a timer cancels the wait when it runs out.
std::optional<Event> next_within(CdpEventStream& stream, std::chrono::milliseconds limit) {
  CancellationSource source;
  std::mutex mutex;
  std::condition_variable_any cv;
  // Declared after the source, the mutex and the condition variable, so on return it is joined
  // before the things it refers to are destroyed.
  std::jthread timer([&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    // `wait_for` gives false both when the limit runs out and when a stop is requested, so the
    // stop token is checked too: an event that came in time must not lead to a cancel.
    if (!cv.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested())
      source.cancel();
  });
  auto event = stream.next(source.token());
  timer.request_stop();
  return event;
}

void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("test browser: this failed: " + command);
}

// Paths this file makes under the temporary folder: nothing in them needs
// quoting beyond single quotes.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so it is tried at least once even with a limit of
  // zero, and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TestBrowser::TestBrowser(qm::browser::Resolver resolver, qm::browser::Dialer dialer,
                         const std::function<void(qm::browser::BrowserManager::Options&)>& adjust) {
  // `mkdtemp` writes the folder's final name over the X's, so it needs a string of its own to
  // change.
  std::string pattern = (fs::temp_directory_path() / "qm-browser-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test browser: no folder");
  home_ = pattern;
  // The browser trusts the user's NSS database in HOME besides the system's
  // roots: the test authority goes in there, and nowhere else.
  const fs::path nss = home_ / ".pki/nssdb";
  fs::create_directories(nss);
  { std::ofstream(home_ / "authority.pem") << shared_test_certificates().ca_pem; }
  run_or_throw("certutil -d sql:" + quoted(nss) + " -N --empty-password");
  // In the trust string `C,,` only the first field, for TLS, is set: the authority is trusted to
  // issue server certificates, not for mail or code signing.
  run_or_throw("certutil -d sql:" + quoted(nss) + " -A -t C,, -n 'Quenmoor test authority' -i " +
               quoted(home_ / "authority.pem"));

  qm::browser::BrowserManager::Options options;
  options.resolver = std::move(resolver);
  options.dialer = std::move(dialer);
  // Chromium refuses to run as root with its sandbox on, so the manager is told when the tests do.
  options.as_root = ::geteuid() == 0;
  const char* path = std::getenv("PATH");
  options.browser_environment = {
      "HOME=" + home_.string(),
      "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
      "LANG=C.UTF-8",
  };
  // Runs after the defaults are filled in, so a test can replace any of them; the profile folder
  // is set afterwards and stays inside the HOME.
  if (adjust) adjust(options);
  manager_ = std::make_unique<qm::browser::BrowserManager>(std::move(options));
  manager_->set_profile_dir(profile());
  manager_->set_connected_tasks(
      [this](const std::shared_ptr<qm::browser::CdpConnection>& connection, CdpEventStream events) {
        if (engine_tasks_) {
          manager_->spawn([this, connection, events](const CancellationToken& token) mutable {
            while (auto event = events.next(token)) {
              // The engine handles the event before the copy is queued, so when a test sees an
              // event this call has already returned for it. The lock is taken only afterwards, so
              // the handling never runs under it.
              manager_->handle_target_event(connection, *event, token);
              std::lock_guard lock(events_mutex_);
              copies_.push_back(std::move(*event));
              copies_cv_.notify_all();
            }
          });
          return;
        }
        std::lock_guard lock(events_mutex_);
        events_ = std::move(events);
      });
}

void TestBrowser::run_engine_tasks(Runtime& runtime) {
  manager_->set_runtime(&runtime);
  engine_tasks_ = true;
}

TestBrowser::~TestBrowser() {
  manager_->shutdown();
  manager_.reset();
  std::error_code ignored;
  fs::remove_all(home_, ignored);
}

BResult<qm::browser::BrowserHandle> TestBrowser::start() { return manager_->ensure_browser(); }

// Events that `match` turns down are taken off and dropped, so a later call cannot find them: ask
// for events in the order they come.
std::optional<Event> TestBrowser::next_browser_event(const std::function<bool(const Event&)>& match,
                                                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (engine_tasks_) {
    std::unique_lock lock(events_mutex_);
    while (true) {
      while (!copies_.empty()) {
        Event event = std::move(copies_.front());
        copies_.pop_front();
        if (match(event)) return event;
      }
      // A timeout with something in the queue goes round once more, so an event that arrives just
      // as time runs out is still looked at.
      if (copies_cv_.wait_until(lock, deadline) == std::cv_status::timeout && copies_.empty())
        return std::nullopt;
    }
  }
  std::lock_guard lock(events_mutex_);
  if (!events_) return std::nullopt;
  while (true) {
    // Worked out again for each event, so a stream of unwanted events cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = next_within(*events_, left);
    if (!event) return std::nullopt;
    if (match(*event)) return event;
  }
}

BResult<TestPage> TestPage::open(TestBrowser& browser, const std::string& url,
                                 std::chrono::milliseconds limit) {
  auto handle = browser.start();
  if (!handle.ok()) return qm::Err(std::move(handle).error());
  TestPage page;
  page.connection_ = handle->connection;
  // Made blank first, so that the session is known and subscribed to before the real address is
  // loaded.
  auto created = page.connection_->call("Target.createTarget", {{"url", "about:blank"}});
  if (!created.ok()) return qm::Err(std::move(created).error());
  page.target_ = created->value("targetId", "");
  const auto attached = browser.next_browser_event(
      [&](const Event& e) {
        return e.method == "Target.attachedToTarget" && e.params.is_object() &&
               e.params.value("targetInfo", Json::object()).value("targetId", "") == page.target_;
      },
      limit);
  if (!attached) return qm::browser::fail("the test page was never attached");
  page.session_ = attached->params.value("sessionId", "");
  // Subscribed before the page is let run or sent anywhere, so its load event cannot slip by.
  auto events = page.connection_->subscribe(page.session_);
  for (const char* method : {"Page.enable", "Runtime.runIfWaitingForDebugger"}) {
    auto done = page.connection_->call(method, Json::object(), page.session_);
    if (!done.ok()) return qm::Err(std::move(done).error());
  }
  auto navigated = page.connection_->call("Page.navigate", {{"url", url}}, page.session_);
  if (!navigated.ok()) return qm::Err(std::move(navigated).error());
  // A navigation that fails still gets a successful reply; the failure is in its `errorText`.
  if (navigated->contains("errorText"))
    return qm::browser::fail("the test page did not load", navigated->value("errorText", ""));
  while (true) {
    // `limit` bounds the wait for each event, not the load as a whole.
    auto event = next_within(events, limit);
    if (!event) return qm::browser::fail("the test page did not load in time");
    if (event->method == "Page.loadEventFired") break;
  }
  page.connection_->unsubscribe(page.session_);
  return page;
}

BResult<Json> TestPage::evaluate(const std::string& expression) {
  auto result = connection_->call(
      "Runtime.evaluate",
      {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session_);
  if (!result.ok()) return qm::Err(std::move(result).error());
  // A script that throws also comes back as a successful call, with the exception among its
  // fields.
  if (result->contains("exceptionDetails"))
    return qm::browser::fail("the page's script failed", (*result)["exceptionDetails"].dump());
  // An expression that gives `undefined` has no value in the reply and becomes a null Json.
  return result->value("result", Json::object()).value("value", Json());
}

void TestPage::close() {
  if (connection_ && !target_.empty())
    (void)connection_->call("Target.closeTarget", {{"targetId", target_}});
  // Makes a second close do nothing.
  target_.clear();
}

}  // namespace qm::testing::browser
