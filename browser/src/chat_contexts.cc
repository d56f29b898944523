// Each chat browses in a browser context of its own: its cookies, storage,
// caches and service workers are seen by no other chat and end when the
// chat is deleted. A context belongs to one running browser; after the
// browser started again the chat gets a new one. While the chat has no page,
// its context keeps its cookies but runs no workers.
#include <algorithm>
#include <array>

#include "base/log.h"
#include "browser/manager.h"

namespace qm::browser {
namespace {

constexpr std::chrono::seconds kDisposeLimit{2};
// How long the last page's close and its workers' ends are awaited, and how
// often the browser's targets are looked at meanwhile.
constexpr std::chrono::seconds kWorkersEndLimit{10};
constexpr std::chrono::milliseconds kWorkersPoll{250};
constexpr std::array<std::string_view, 3> kWorkerTypes = {"service_worker", "shared_worker",
                                                          "worker"};

std::string text_in(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

void dispose(const std::shared_ptr<CdpConnection>& connection, const std::string& context) {
  (void)CdpConnection::begin(connection, "Target.disposeBrowserContext",
                             {{"browserContextId", context}})
      .wait({}, kDisposeLimit);
}

}  // namespace

BResult<std::string> BrowserManager::chat_context(const Uuid& chat,
                                                  const std::shared_ptr<CdpConnection>& connection,
                                                  const CancellationToken& token) {
  {
    std::lock_guard lock(chats_mutex);
    const auto found = chats.find(chat);
    if (found == chats.end()) return fail(std::string(kChatDeleted));
    const ChatBrowser& record = found->second;
    if (record.browser_context && record.context_connection.lock() == connection)
      return *record.browser_context;
  }
  // Gone with the connection that made it, should the application end
  // without deleting the chat.
  auto created = connection->call("Target.createBrowserContext", {{"disposeOnDetach", true}},
                                  std::nullopt, token);
  if (!created.ok()) return Err(std::move(created).error());
  const std::string context = text_in(*created, "browserContextId");
  if (context.empty()) return fail("no browser context id");
  // The browser's refusal of downloads holds for its first context only.
  auto denied =
      connection->call("Browser.setDownloadBehavior",
                       {{"behavior", "deny"}, {"browserContextId", context}}, std::nullopt, token);
  if (!denied.ok()) {
    dispose(connection, context);
    return Err(std::move(denied).error());
  }
  std::optional<std::string> other;
  {
    std::lock_guard lock(chats_mutex);
    const auto found = chats.find(chat);
    if (found != chats.end()) {
      ChatBrowser& record = found->second;
      if (record.browser_context && record.context_connection.lock() == connection) {
        other = record.browser_context;  // another tab of the chat was first
      } else {
        record.browser_context = context;
        record.context_connection = connection;
        return context;
      }
    }
  }
  dispose(connection, context);
  if (other) return *other;
  return fail(std::string(kChatDeleted));
}

void BrowserManager::dispose_chat_contexts(const std::vector<ChatContext>& contexts) {
  for (const auto& [connection, context] : contexts)
    if (connection && !connection->closed()) dispose(connection, context);
}

std::optional<BrowserManager::ChatContext> BrowserManager::idle_context(const Uuid& chat) {
  std::lock_guard lock(chats_mutex);
  const auto found = chats.find(chat);
  if (found == chats.end()) return std::nullopt;
  const ChatBrowser& record = found->second;
  auto connection = record.context_connection.lock();
  if (!record.browser_context || !connection || connection->closed()) return std::nullopt;
  if (record.pending_opens > 0) return std::nullopt;
  for (const auto& tab : record.tabs)
    if (tab->is_open()) return std::nullopt;
  return ChatContext{std::move(connection), *record.browser_context};
}

void BrowserManager::end_idle_workers(const Uuid& chat, const CancellationToken& token) {
  const auto deadline = options_.clock->now() + kWorkersEndLimit;
  for (;;) {
    // A page the chat opened meanwhile keeps what it starts.
    const auto idle = idle_context(chat);
    if (!idle || token.cancelled()) return;
    const auto& [connection, context] = *idle;
    auto targets = connection->call("Target.getTargets", Json::object(), std::nullopt, token);
    if (!targets.ok() || !targets->is_object()) return;
    bool page_left = false;
    std::vector<std::string> workers;
    const auto infos = targets->find("targetInfos");
    if (infos != targets->end() && infos->is_array())
      for (const Json& info : *infos) {
        if (text_in(info, "browserContextId") != context) continue;
        const std::string type = text_in(info, "type");
        if (type == "page")
          page_left = true;
        else if (std::find(kWorkerTypes.begin(), kWorkerTypes.end(), type) != kWorkerTypes.end() &&
                 !text_in(info, "targetId").empty())
          workers.push_back(text_in(info, "targetId"));
      }
    // A closing page could still wake the workers it uses.
    if (!page_left) {
      if (workers.empty()) return;
      if (!idle_context(chat)) return;
      std::vector<PendingCall> closes;
      for (const auto& worker : workers)
        closes.push_back(
            CdpConnection::begin(connection, "Target.closeTarget", {{"targetId", worker}}));
      for (auto& close : closes) (void)close.wait(token, kWorkersEndLimit);
    }
    if (options_.clock->now() >= deadline) {
      log::warn(kCloseLogTarget, "a chat's workers outlived its pages",
                {{"workers", static_cast<int64_t>(workers.size())}, {"page_left", page_left}});
      return;
    }
    pause_until(*options_.clock, options_.clock->now() + kWorkersPoll, token);
  }
}

}  // namespace qm::browser
