#include "browser/manager.h"

#include <unistd.h>

#include "base/log.h"

namespace qm::browser {
namespace {

constexpr std::string_view kManagerLogTarget = "browser";

}  // namespace

BrowserManager::BrowserManager() : BrowserManager(Options{}) {}

BrowserManager::BrowserManager(Options options) : options_(std::move(options)) {}

BrowserManager::~BrowserManager() {
  std::lock_guard lock(browser_mutex_);
  if (browser_) end_process(*browser_);
  browser_.reset();
  std::lock_guard egress_lock(egress_mutex_);
  if (egress_) egress_->stop();
}

void BrowserManager::set_profile_dir(std::filesystem::path folder) {
  std::lock_guard lock(profile_dir_mutex_);
  profile_dir_ = std::move(folder);
}

std::optional<std::filesystem::path> BrowserManager::profile_dir() const {
  std::lock_guard lock(profile_dir_mutex_);
  return profile_dir_;
}

void BrowserManager::set_connected_tasks(ConnectedTasks tasks) {
  std::lock_guard lock(tasks_mutex_);
  connected_tasks_ = std::move(tasks);
}

std::optional<NetworkIsolation> BrowserManager::network_isolation() const {
  std::lock_guard lock(egress_mutex_);
  return isolation_;
}

std::optional<std::string> BrowserManager::start_failure() const {
  std::lock_guard lock(egress_mutex_);
  return start_failure_;
}

std::vector<Refusal> BrowserManager::refusals() const {
  std::lock_guard lock(egress_mutex_);
  return egress_ ? egress_->refusals() : std::vector<Refusal>{};
}

std::optional<pid_t> BrowserManager::browser_pid() const {
  std::lock_guard lock(browser_mutex_);
  if (!browser_ || !browser_->process) return std::nullopt;
  return browser_->process->pid();
}

void BrowserManager::end_process(RunningBrowser& browser) {
  if (browser.connection) browser.connection->close();
  if (browser.process) {
    browser.process->terminate();
    browser.process->wait();
  }
}

void BrowserManager::forget_dead_browser() {
  RunningBrowser dead = std::move(*browser_);
  browser_.reset();
  end_process(dead);
  {
    std::lock_guard lock(chats_mutex);
    for (auto& [_, chat] : chats) {
      chat.tabs.clear();
      chat.active_tab_id.reset();
    }
  }
  std::lock_guard lock(unclaimed_sessions_mutex);
  unclaimed_sessions.clear();
}

BResult<BrowserHandle> BrowserManager::ensure_browser(const CancellationToken& token) {
  std::lock_guard lock(browser_mutex_);
  if (browser_ && !browser_->connection->closed())
    return BrowserHandle{browser_->connection, browser_->user_agent};
  if (browser_) forget_dead_browser();
  return start_browser(token);
}

namespace {

// The sentence the model, the chat and Settings are shown of a failed
// start, each of which shows a failure's message alone: why it failed is
// made part of it.
Error start_failure_sentence(Error failure) {
  if (failure.cause.empty()) return failure;
  if (failure.message == kBrowserCouldNotStart)
    return Error{std::string(kBrowserCannotStartHere) + failure.cause, {}};
  return Error{failure.full_text(), {}};
}

}  // namespace

BResult<BrowserHandle> BrowserManager::start_browser(const CancellationToken& token) {
  const auto executable = find_browser_executable(options_.environment);
  if (!executable) return fail(std::string(kNoBrowserInstalled));
  const auto profile = profile_dir();
  if (!profile) return fail(std::string(kNoProfileFolder));
  if (!egress_port_) {
    auto listener =
        std::make_shared<EgressListener>(options_.resolver, options_.dialer, options_.egress);
    auto port = listener->start();
    if (!port.ok()) {
      const Error failure = start_failure_sentence(
          Error{"the browser's network door could not open", port.error().full_text()});
      std::lock_guard egress_lock(egress_mutex_);
      start_failure_ = failure.message;
      return Err(failure);
    }
    egress_port_ = *port;
    std::lock_guard egress_lock(egress_mutex_);
    egress_ = std::move(listener);
  }
  if (token.cancelled()) return fail("the browser's start was cancelled");

  LaunchRequest request{*executable,
                        *profile,
                        *egress_port_,
                        options_.as_root,
                        options_.network_namespace,
                        options_.max_message_bytes};
  auto launched = launch_browser(
      request,
      options_.browser_environment.empty() ? current_environment() : options_.browser_environment,
      options_.clock);
  if (!launched.ok()) {
    // The reason is the sentence the model, the chat and Settings need:
    // it is made the failure's message, which is what they are shown.
    const Error failure = start_failure_sentence(std::move(launched).error());
    std::lock_guard egress_lock(egress_mutex_);
    start_failure_ = failure.message;
    return Err(std::move(failure));
  }
  {
    std::lock_guard egress_lock(egress_mutex_);
    start_failure_.reset();
    isolation_ = launched->isolation;
    if (launched->listening >= 0) {
      // The browser's only way out is this socket: without it served the
      // browser has no network at all, which fails nothing here.
      auto adopted = egress_->adopt(std::exchange(launched->listening, -1));
      if (!adopted.ok())
        log::warn(kManagerLogTarget, "the browser's network namespace has no listener",
                  {{"error", adopted.error().full_text()}});
    }
  }
  RunningBrowser running{std::move(launched->process), {}, std::move(launched->connection)};

  auto connected = set_up_connected_browser(*running.connection, token);
  if (!connected.ok()) {
    end_process(running);
    return Err(start_failure_sentence(std::move(connected).error()));
  }
  running.user_agent = connected->user_agent;

  // The start page belongs to no chat: it goes once the browser is ready.
  // A page left open is harmless, so a failure here fails nothing.
  auto targets = running.connection->call("Target.getTargets", Json::object(), std::nullopt, token);
  if (targets.ok() && targets->is_object()) {
    const auto infos = targets->find("targetInfos");
    if (infos != targets->end() && infos->is_array()) {
      for (const auto& info : *infos) {
        if (!info.is_object() || info.value("type", Json()) != "page") continue;
        const Json id = info.value("targetId", Json());
        if (!id.is_string()) continue;
        auto closed =
            running.connection->call("Target.closeTarget", {{"targetId", id}}, std::nullopt, token);
        if (!closed.ok())
          log::warn(kManagerLogTarget, "the start page was left open",
                    {{"error", closed.error().full_text()}});
      }
    }
  }

  start_connected_tasks(running.connection, std::move(connected->events));
  BrowserHandle handle{running.connection, running.user_agent};
  browser_ = std::move(running);
  return handle;
}

void BrowserManager::start_connected_tasks(const std::shared_ptr<CdpConnection>& connection,
                                           CdpEventStream events) {
  ConnectedTasks tasks;
  {
    std::lock_guard tasks_lock(tasks_mutex_);
    tasks = connected_tasks_;
  }
  if (!tasks && runtime_.load()) {
    // The browser's own events and the pane's ticker, for as long as the
    // connection lives.
    tasks = [this](const std::shared_ptr<CdpConnection>& browser, CdpEventStream stream) {
      const bool watching = spawn([this, browser, stream](const CancellationToken& token) mutable {
        on_target_event(browser, std::move(stream), token);
      });
      if (!watching) browser->unsubscribe("");
      (void)spawn(
          [this, browser](const CancellationToken& token) { pane_refresher(browser, token); });
    };
  }
  if (tasks) {
    tasks(connection, std::move(events));
  } else {
    // Nobody reads the browser's own events: they must not pile up.
    connection->unsubscribe("");
  }
}

void BrowserManager::use_connection(std::shared_ptr<CdpConnection> connection,
                                    std::string user_agent, CdpEventStream events) {
  std::lock_guard lock(browser_mutex_);
  if (browser_) forget_dead_browser();
  browser_ = RunningBrowser{nullptr, user_agent, connection};
  start_connected_tasks(connection, std::move(events));
}

void BrowserManager::shutdown() {
  std::lock_guard lock(browser_mutex_);
  if (browser_) {
    RunningBrowser closing = std::move(*browser_);
    browser_.reset();
    const auto deadline = options_.clock->now() + kCloseLimit;
    // Whatever the browser answers, or not, it has these two seconds to
    // save its profile and go; then its group is ended.
    (void)closing.connection->call("Browser.close", Json::object(), std::nullopt, {}, kCloseLimit);
    if (closing.process) (void)closing.process->wait_for_exit(*options_.clock, deadline);
    end_process(closing);
  }
  if (egress_port_) {
    egress_port_.reset();
    std::lock_guard egress_lock(egress_mutex_);
    egress_->stop();
  }
  {
    std::lock_guard chats_lock(chats_mutex);
    chats.clear();
  }
}

namespace manager {

namespace {
std::mutex global_options_mutex;
std::optional<BrowserManager::Options> global_options;
bool global_made = false;
}  // namespace

bool configure_global(BrowserManager::Options options) {
  std::lock_guard lock(global_options_mutex);
  if (global_made) return false;
  global_options = std::move(options);
  return true;
}

BrowserManager& global() {
  // Never dropped: the exit handler closes the browser, and nothing may
  // tear the manager down under a thread still using it.
  static BrowserManager* const instance = [] {
    std::lock_guard lock(global_options_mutex);
    global_made = true;
    auto options = global_options.value_or(
        BrowserManager::Options{.environment = process_environment, .as_root = ::geteuid() == 0});
    return new BrowserManager(std::move(options));
  }();
  return *instance;
}

}  // namespace manager
}  // namespace qm::browser
