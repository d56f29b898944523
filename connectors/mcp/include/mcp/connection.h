// The one connection of the process to each MCP server: its access token,
// its session with the server and the verdict of its tool list against the
// pins. Two locks: the session lock, held for a whole connect or tool call
// (its wait wakes on the caller's token), and the shared lock over a small
// status, taken after the session lock when both are needed, held only for
// a few field reads or writes and never across a wait. So the status, the
// turn's tool list and the reconnect sentence never wait for a running
// exchange.
//
// The stored sign-in lives in the credential store under "tolvane-app.mcp"
// and the server's id; reads and writes run on the caller's thread, which is
// a blocking worker already (a tool call or a command's blocking step).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "keys/keychain.h"
#include "keys/split_secret.h"
#include "mcp/auth.h"
#include "mcp/client.h"
#include "mcp/definition.h"
#include "mcp/error.h"
#include "mcp/records.h"
#include "router-client/http_client.h"
#include "store/accounts.h"

namespace qm::store {
class Store;
}

namespace qm::mcp {

inline constexpr const char* kKeychainService = "tolvane-app.mcp";
inline constexpr const char* kClientName = "Quenmoor";
inline constexpr const char* kClientVersion = "0.12.0";
inline constexpr int kToolListPages = 20;
inline constexpr std::chrono::seconds kTokenMargin{60};
inline constexpr uint64_t kLifetimeCap = 86400;

using Clock = std::chrono::steady_clock;

struct McpSession {
  std::optional<std::string> access_token;
  Clock::time_point expires_at{};
  std::optional<McpClient> client;
  PinMap tool_status;
};

struct McpShared {
  std::vector<std::string> off;
  std::optional<std::string> disconnected;
  bool needs_reconnect = false;
};

struct NotionStatus {
  std::vector<std::string> off;
  std::optional<store::ConnectedAccount> account;
  bool needs_reconnect = false;
  bool ready = false;
};

// The connection's HTTP client: 30 s per request in all, no redirect
// followed, the connectors' trusted roots.
router::HttpSettings connection_http_settings(
    std::chrono::milliseconds total = std::chrono::seconds(30));

class McpConnection;

// Opens an address in the system's default browser: nothing, or the
// opener's own words for what failed.
using UrlOpener = std::function<Result<void, std::string>(const std::string& url)>;

inline constexpr std::chrono::milliseconds kBrowserLimit{180000};

// What a browser sign-in is given besides its connection.
struct SignInContext {
  Runtime& runtime;
  UrlOpener open_browser;
  std::shared_ptr<store::Store> store;
  // From the opener's return to the browser's redirect.
  std::chrono::milliseconds browser_limit = kBrowserLimit;
};

// Held while a connect or a tool call runs.
class SessionGuard {
 public:
  SessionGuard(SessionGuard&& other) noexcept;
  SessionGuard& operator=(SessionGuard&&) = delete;
  ~SessionGuard();
  McpSession& session();

 private:
  friend class McpConnection;
  explicit SessionGuard(McpConnection* owner) : owner_(owner) {}
  McpConnection* owner_;
};

class McpConnection {
 public:
  struct Parts {
    const McpServerDef* def = nullptr;
    std::string endpoint;
    std::shared_ptr<router::HttpClient> http;
    std::shared_ptr<keys::SecretStore> keychain;  // bound to kKeychainService
    std::function<Clock::time_point()> now = &Clock::now;
  };
  explicit McpConnection(Parts parts);

  const McpServerDef& def() const { return *def_; }
  const std::string& url() const { return url_; }
  const std::string& sign_in_host() const { return sign_in_host_; }
  const std::string& account_name() const { return def_->id; }
  router::HttpClient& http() { return *http_; }
  keys::SecretStore& keychain() { return *keychain_; }
  const std::shared_ptr<keys::SecretStore>& keychain_handle() const { return keychain_; }

  // None when `stop` was cancelled before the lock came free.
  std::optional<SessionGuard> lock_session(const CancellationToken& stop);
  // How many callers are waiting for the session lock now.
  size_t session_waiters() const;
  // Sets the session up: a token, the handshake, the tool list and its
  // comparison with the pins.
  Result<void, McpFailure> connect(SessionGuard& guard, const CancellationToken& stop);

  // Signs the user in in the browser and leaves the server connected: the
  // new account (its label none), or the sentence of the step that failed.
  // Runs for as long as the browser takes (on the long pool); dropping it
  // closes the listener and frees the session lock.
  Result<store::ConnectedAccount, McpFailure> sign_in(const SignInContext& context,
                                                      const CancellationToken& stop);
  // Ends the connection: the stored sign-in revoked and deleted, the account
  // removed, the session reset. Tool calls are refused from its start.
  Result<void, McpFailure> disconnect(Runtime& runtime, std::shared_ptr<store::Store> store,
                                      const CancellationToken& stop);

  void forget_disconnect(const store::ConnectedAccount& account);
  McpFailure reconnect_error(McpFailure error);
  Result<NotionStatus, McpFailure> status(store::Store& store);
  bool has_offered_tools() const { return mcp::has_offered_tools(*def_); }
  Clock::time_point token_expiry(uint64_t expires_in) const;

  // A copy of the shared status.
  McpShared shared() const;
  // Changes the shared status under its lock.
  void update_shared(const std::function<void(McpShared&)>& change);

 private:
  friend class SessionGuard;
  Result<void, McpFailure> attempt(McpSession& session, const CancellationToken& stop);
  Result<std::string, McpFailure> access_token(McpSession& session, const CancellationToken& stop);
  void release_session();

  const McpServerDef* def_;
  std::string url_;
  std::string sign_in_host_;
  std::shared_ptr<router::HttpClient> http_;
  std::shared_ptr<keys::SecretStore> keychain_;
  std::function<Clock::time_point()> now_;

  mutable std::mutex session_mutex_;
  std::condition_variable_any session_free_;
  bool session_held_ = false;
  size_t session_waiters_ = 0;
  McpSession session_;

  mutable std::mutex shared_mutex_;
  McpShared shared_;
};

// The credential store the registry's connections use; set once at start-up
// (the system's keychain when nothing is set).
void set_mcp_keychain(std::shared_ptr<keys::Keychain> keychain);
// The shared connection of the definition, made on first use.
std::shared_ptr<McpConnection> connection_for(const McpServerDef& def);

namespace stored {
Result<std::optional<Stored>, McpFailure> load(keys::SecretStore& keychain,
                                               const std::string& account);
Result<void, McpFailure> save(keys::SecretStore& keychain, const std::string& account,
                              const Stored& record);
// The entry and its parts; a missing entry is no failure.
Result<void, McpFailure> delete_record(keys::SecretStore& keychain, const std::string& account);
}  // namespace stored

// The server's connected account (the first whose provider is the id).
Result<std::optional<store::ConnectedAccount>, McpFailure> notion_account(const McpServerDef& def,
                                                                          store::Store& store);

}  // namespace qm::mcp
