// Each chat browses in a browser context of its own: its cookies, storage,
// caches and service workers are seen by no other chat and end when the
// chat is deleted. A context belongs to one running browser; after the
// browser started again the chat gets a new one.
#include "browser/manager.h"

namespace qm::browser {
namespace {

constexpr std::chrono::seconds kDisposeLimit{2};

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

}  // namespace qm::browser
