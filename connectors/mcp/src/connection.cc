/*
 * Keeps one lasting connection per MCP server and signs it in. connection_for hands out the shared
 * McpConnection; a caller takes the session with lock_session and passes the guard to connect,
 * which gets an access token, runs the initialize handshake and compares the server's tools with
 * the pinned ones. The session belongs to the guard's holder for as long as its network calls
 * take, while McpShared has its own short lock, so status can read it meanwhile. The refresh token
 * is kept in the keychain through the stored functions.
 */
#include "mcp/connection.h"

#include <map>

#include "base/url.h"
#include "connectors_common/http.h"
#include "store/store.h"

namespace qm::mcp {

namespace {

McpFailure keychain_task_failed(const std::exception& e) {
  return McpFailure("keychain task failed", {e.what()});
}

}  // namespace

router::HttpSettings connection_http_settings(std::chrono::milliseconds total) {
  router::HttpSettings settings =
      connectors::api_client_settings(connectors::connector_trust(), total);
  // Keeps the bearer token and the secret forms from being carried along a redirect to an address
  // that was not checked.
  settings.max_redirects = 0;
  return settings;
}

// The moved-from guard loses its owner, so the session is released once, by the last holder.
SessionGuard::SessionGuard(SessionGuard&& other) noexcept : owner_(other.owner_) {
  other.owner_ = nullptr;
}

SessionGuard::~SessionGuard() {
  if (owner_ != nullptr) owner_->release_session();
}

McpSession& SessionGuard::session() { return owner_->session_; }

McpConnection::McpConnection(Parts parts)
    : def_(parts.def),
      url_(parts.endpoint),
      http_(std::move(parts.http)),
      keychain_(std::move(parts.keychain)),
      now_(std::move(parts.now)) {
  auto parsed = url::parse(url_);
  const std::string host = parsed ? parsed->hostname() : std::string();
  // An endpoint on this machine signs in on this machine too; any other, including one that does
  // not parse, uses the host from its definition.
  sign_in_host_ = host == "127.0.0.1" || host == "localhost" ? host : def_->expected_host;
}

// Waits until the session is free or stop is raised. The wait returns the predicate's value, so a
// caller stopped just as the session becomes free may still get the guard; nullopt means that
// another holder had it.
std::optional<SessionGuard> McpConnection::lock_session(const CancellationToken& stop) {
  std::unique_lock lock(session_mutex_);
  ++session_waiters_;
  const bool free = session_free_.wait(lock, stop.stop_token(), [&] { return !session_held_; });
  --session_waiters_;
  if (!free) return std::nullopt;
  // A flag rather than a held mutex, so session_mutex_ is free during the holder's network calls
  // and others can queue or read session_waiters.
  session_held_ = true;
  return SessionGuard(this);
}

size_t McpConnection::session_waiters() const {
  std::lock_guard lock(session_mutex_);
  return session_waiters_;
}

void McpConnection::release_session() {
  {
    std::lock_guard lock(session_mutex_);
    session_held_ = false;
  }
  session_free_.notify_one();
}

McpShared McpConnection::shared() const {
  std::lock_guard lock(shared_mutex_);
  return shared_;
}

// The change runs with shared_mutex_ held, so it should be short and must not call shared or
// update_shared, which take the same lock.
void McpConnection::update_shared(const std::function<void(McpShared&)>& change) {
  std::lock_guard lock(shared_mutex_);
  change(shared_);
}

Clock::time_point McpConnection::token_expiry(uint64_t expires_in) const {
  // The cap also keeps the sum in range, as a server may send an expires_in near the top of
  // uint64_t.
  return now_() + std::chrono::seconds(std::min(expires_in, kLifetimeCap));
}

// Answers from the session while its token outlasts kTokenMargin, and otherwise refreshes with the
// stored record. The caller must hold the session, whose fields are written here without a lock.
Result<std::string, McpFailure> McpConnection::access_token(McpSession& session,
                                                            const CancellationToken& stop) {
  if (session.access_token && session.expires_at > now_() + kTokenMargin) {
    return *session.access_token;
  }
  auto loaded = stored::load(*keychain_, account_name());
  if (!loaded) return Err(std::move(loaded).error());
  if (!*loaded) {
    update_shared([](McpShared& s) { s.needs_reconnect = true; });
    return Err(McpFailure::reconnect());
  }
  Stored record = std::move(**loaded);
  int requests = 0;
  for (;;) {
    auto checked = require_https(record.auth.token_endpoint);
    if (!checked) return Err(std::move(checked).error());
    if (stop.cancelled()) {
      McpFailure failure("the request was stopped");
      failure.cancelled = true;
      return Err(std::move(failure));
    }
    ++requests;
    auto tokens =
        auth::token_request(*http_, record.auth.token_endpoint, auth::refresh_form(record), stop);
    if (!tokens) {
      if (!tokens.error().needs_reconnect) return Err(std::move(tokens).error());
      // The record may have been replaced since it was loaded. A different refresh token earns one
      // more try; the same one, none, or a second refusal means a new sign-in. If request 1 is
      // refused with token A and the keychain now holds B, request 2 uses B, and its refusal is
      // final.
      auto again = stored::load(*keychain_, account_name());
      if (!again) return Err(std::move(again).error());
      if (!*again || (*again)->refresh_token == record.refresh_token || requests >= 2) {
        update_shared([](McpShared& s) { s.needs_reconnect = true; });
        return Err(McpFailure::reconnect());
      }
      record = std::move(**again);
      continue;
    }
    if (tokens->refresh_token && *tokens->refresh_token != record.refresh_token) {
      // A server that rotates refresh tokens may stop accepting the old one, so the new one is
      // saved before the access token is handed out. If the save fails, the call fails and the
      // session keeps what it had.
      Stored rotated = record;
      rotated.refresh_token = *tokens->refresh_token;
      auto saved = stored::save(*keychain_, account_name(), rotated);
      if (!saved) return Err(std::move(saved).error());
    }
    session.access_token = tokens->access_token;
    session.expires_at = token_expiry(tokens->expires_in);
    update_shared([](McpShared& s) { s.needs_reconnect = false; });
    return tokens->access_token;
  }
}

// Works on a fresh client and fills the session's client and tool_status only at the end, so a
// failed step leaves the earlier ones in place; only the cached access token may have changed by
// then.
Result<void, McpFailure> McpConnection::attempt(McpSession& session,
                                                const CancellationToken& stop) {
  auto token = access_token(session, stop);
  if (!token) return Err(std::move(token).error());
  McpClient client;
  client.url = url_;
  client.access_token = std::move(*token);
  client.http = http_;

  Json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto init = client.request("initialize", params, stop);
  if (!init) return Err(std::move(init).error());
  // Set before the next post, so that the initialized note and the tool listing carry the session
  // id, as well as the version taken below.
  client.session_id = init->session_id;
  if (init->result.is_object()) {
    auto version = init->result.find("protocolVersion");
    // The version goes into a header of every later request: a server's
    // control characters must not reach it.
    if (version != init->result.end() && version->is_string() &&
        !version->get<std::string>().empty() &&
        visible_ascii(version->get_ref<const std::string&>(), false)) {
      client.protocol_version = version->get<std::string>();
    }
  }

  if (stop.cancelled()) {
    McpFailure failure("the request was stopped");
    failure.cancelled = true;
    return Err(std::move(failure));
  }
  // A notification has no id and gets no JSON-RPC answer, so it bypasses McpClient::request and
  // only its status is checked.
  const Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  auto noted = http_->send(client.post(note), stop);
  if (!noted) return Err(unreachable(noted.error()));
  if (auto refused = check_reply_status(**noted, client.session_id.has_value())) {
    return Err(std::move(*refused));
  }
  noted->reset();

  // Only the pinned names are kept: a server's list may be large and
  // hostile, and nothing else of it is ever looked at.
  std::map<std::string, bool> wanted;
  for (const PinnedTool& pinned : pinned_tools(*def_)) wanted[pinned.def->server_name] = true;
  ListedTools listed;
  Json list_params = Json::object();
  for (int page = 1;; ++page) {
    auto reply = client.request("tools/list", list_params, stop);
    if (!reply) return Err(std::move(reply).error());
    const Json& result = reply->result;
    if (!result.is_object()) break;
    if (auto tools = result.find("tools"); tools != result.end() && tools->is_array()) {
      for (const Json& tool : *tools) {
        if (!tool.is_object()) continue;
        auto name = tool.find("name");
        if (name == tool.end() || !name->is_string()) continue;
        if (!wanted.count(name->get_ref<const std::string&>())) continue;
        auto schema = tool.find("inputSchema");
        listed.emplace_back(name->get<std::string>(), schema == tool.end() ? Json() : *schema);
      }
    }
    auto cursor = result.find("nextCursor");
    if (cursor == result.end() || !cursor->is_string() ||
        cursor->get_ref<const std::string&>().empty())
      break;
    // Reached only when this page names another one: exactly kToolListPages pages pass, and a
    // server that hands out cursors without end is stopped.
    if (page == kToolListPages) {
      return Err(McpFailure("the server listed more than " + std::to_string(kToolListPages) +
                            " pages of tools"));
    }
    list_params = {{"cursor", *cursor}};
  }

  PinMap statuses = compare_pinned(*def_, listed);
  std::vector<std::string> off;
  for (const auto& [name, status] : statuses) {
    if (status != PinStatus::same) off.push_back(name);
  }
  session.tool_status = std::move(statuses);
  update_shared([&](McpShared& s) { s.off = std::move(off); });
  session.client = std::move(client);
  return {};
}

Result<void, McpFailure> McpConnection::connect(SessionGuard& guard,
                                                const CancellationToken& stop) {
  McpSession& session = guard.session();
  for (int attempt_number = 1;; ++attempt_number) {
    auto done = attempt(session, stop);
    if (done) return {};
    if (!is_auth_refusal(done.error())) return Err(std::move(done).error());
    if (attempt_number == 1) {
      // The cached token may have been refused before its expiry; dropping it makes the second
      // attempt refresh instead of reusing it. A second refusal is final.
      session.access_token.reset();
      continue;
    }
    update_shared([](McpShared& s) { s.needs_reconnect = true; });
    return Err(McpFailure::reconnect());
  }
}

void McpConnection::forget_disconnect(const store::ConnectedAccount& account) {
  update_shared([&](McpShared& s) {
    // A different connected_at marks another sign-in, so the old mark no longer applies; for the
    // same account record it stays.
    if (s.disconnected && *s.disconnected != account.connected_at) s.disconnected.reset();
  });
}

McpFailure McpConnection::reconnect_error(McpFailure error) {
  if (!error.needs_reconnect && !is_auth_refusal(error)) return error;
  update_shared([](McpShared& s) { s.needs_reconnect = true; });
  McpFailure out(def_->display_name +
                 " needs reconnecting: its sign-in expired or was revoked. Ask the user to "
                 "reconnect " +
                 def_->display_name + " under Settings → Connections.");
  out.needs_reconnect = true;
  return out;
}

Result<NotionStatus, McpFailure> McpConnection::status(store::Store& store) {
  auto account = notion_account(*def_, store);
  if (!account) return Err(std::move(account).error());
  NotionStatus answer;
  // One copy, so off and needs_reconnect come from the same moment even while another thread is
  // connecting.
  const McpShared now = shared();
  answer.off = now.off;
  answer.account = std::move(*account);
  if (answer.account) {
    // A label kept by an earlier sign-in may still carry what sign-ins now
    // drop; the card and the disconnect dialog show it.
    answer.account->email = shown_text(answer.account->email, 60);
    auto loaded = stored::load(*keychain_, account_name());
    // A keychain that cannot be read counts as needing a reconnect instead of failing the whole
    // status.
    answer.needs_reconnect = !loaded || !*loaded || now.needs_reconnect;
  }
  answer.ready = has_offered_tools();
  return answer;
}

namespace stored {

Result<std::optional<Stored>, McpFailure> load(keys::SecretStore& keychain,
                                               const std::string& account) {
  try {
    auto secret = keychain.get(account);
    if (!secret)
      return Err(McpFailure("could not read the OS keychain", {secret.error().full_text()}));
    if (!*secret) return std::optional<Stored>();
    auto record = read_stored(**secret);
    // A record that cannot be parsed is treated as missing, which leads access_token to ask for a
    // reconnect rather than report a read error.
    if (!record) return std::optional<Stored>();
    return std::optional<Stored>(std::move(*record));
  } catch (const std::exception& e) {
    return Err(keychain_task_failed(e));
  }
}

Result<void, McpFailure> save(keys::SecretStore& keychain, const std::string& account,
                              const Stored& record) {
  try {
    auto written = keychain.set(account, write_stored(record));
    if (!written) {
      return Err(McpFailure("could not store the sign-in in the OS keychain",
                            {written.error().full_text()}));
    }
    return {};
  } catch (const std::exception& e) {
    return Err(keychain_task_failed(e));
  }
}

Result<void, McpFailure> delete_record(keys::SecretStore& keychain, const std::string& account) {
  try {
    auto deleted = keychain.remove(account);
    if (!deleted) {
      return Err(McpFailure("could not delete the keychain entry", {deleted.error().full_text()}));
    }
    return {};
  } catch (const std::exception& e) {
    return Err(keychain_task_failed(e));
  }
}

}  // namespace stored

Result<std::optional<store::ConnectedAccount>, McpFailure> notion_account(const McpServerDef& def,
                                                                          store::Store& store) {
  try {
    auto accounts = store.connected_accounts();
    if (!accounts) return Err(McpFailure(accounts.error().headline()));
    for (auto& account : *accounts) {
      // The first account with this provider wins. An empty optional means that none is connected,
      // while an error means that the store could not be read.
      if (account.provider == def.id) return std::optional<store::ConnectedAccount>(account);
    }
    return std::optional<store::ConnectedAccount>();
  } catch (const std::exception& e) {
    return Err(McpFailure("store task failed", {e.what()}));
  }
}

namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<keys::Keychain> keychain;
  std::map<std::string, std::shared_ptr<McpConnection>> connections;
};

Registry& registry() {
  // Never deleted, so the registry is still there while other statics are destroyed at exit.
  static Registry* const r = new Registry();
  return *r;
}

}  // namespace

// Call it before the first connection_for: a connection already made is returned as it is, and
// without a keychain connection_for puts the libsecret one in place.
void set_mcp_keychain(std::shared_ptr<keys::Keychain> keychain) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.keychain = std::move(keychain);
}

std::shared_ptr<McpConnection> connection_for(const McpServerDef& def) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.connections.find(def.id); it != r.connections.end()) return it->second;
  if (!r.keychain) r.keychain = std::make_shared<keys::LibsecretKeychain>();
  McpConnection::Parts parts;
  // Only a pointer is kept, so the definition has to outlive the connection, which the registry
  // holds on to.
  parts.def = &def;
  parts.endpoint = def.endpoint;
  parts.http = std::make_shared<router::HttpClient>(connection_http_settings());
  parts.keychain = keys::shared_secret_store(r.keychain, kKeychainService);
  auto made = std::make_shared<McpConnection>(std::move(parts));
  r.connections.emplace(def.id, made);
  return made;
}

}  // namespace qm::mcp
