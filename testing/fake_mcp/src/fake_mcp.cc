/*
 * Runs an MCP server and its sign-in server for tests, as handlers on one fake HTTP server that
 * share a single set of state under mutex_. A sign-in goes through /register, /authorize and
 * /token: each step stores what the next one checks, and the last adds an access token to the set
 * that /mcp accepts. Handlers take the lock on entry, while the helpers they call expect it to be
 * held already. The setters change the same state, so a test can alter the server's behaviour
 * between two requests.
 */
#include "fake_mcp/fake_mcp.h"

#include "base/url.h"
#include "connectors_common/sign_in_values.h"

namespace qm::testing {

// dump() without an indent writes no line breaks, so the whole message fits on one data line. The
// blank line ends the event.
std::string sse_data(const Json& message) { return "data: " + message.dump() + "\n\n"; }

// Joins the pieces as they are and adds no separators, so each one has to bring its own closing
// blank line.
std::string sse_events(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& event : events) out += event;
  return out;
}

// Fills in the documents before adding the routes, so the first request already finds them. The
// addresses come from the running server's base URL, which is why they are built here and not as
// member defaults.
FakeMcp::FakeMcp() {
  const std::string base = http_.base_url();
  resource_metadata_ = {{"resource", endpoint()},
                        {"authorization_servers", Json::array({base})},
                        {"bearer_methods_supported", Json::array({"header"})}};
  // A test drops a capability by removing its member: it takes a copy with auth_metadata(), erases
  // "registration_endpoint" for example, and hands the copy to set_auth_metadata().
  auth_metadata_ = {{"issuer", base},
                    {"authorization_endpoint", authorize_endpoint()},
                    {"token_endpoint", token_endpoint()},
                    {"registration_endpoint", register_endpoint()},
                    {"revocation_endpoint", revoke_endpoint()},
                    {"response_types_supported", Json::array({"code"})},
                    {"code_challenge_methods_supported", Json::array({"S256"})},
                    {"authorization_response_iss_parameter_supported", true}};
  http_.route("POST", "/mcp", [this](const FakeRequest& r) { return serve_mcp(r); });
  http_.route("POST", "/token", [this](const FakeRequest& r) { return serve_token(r); });
  // The three document handlers count themselves under names of their own, so
  // count("auth_metadata") tells how often a client looked that document up. They hold the lock
  // while serve_document() reads the member.
  http_.route("GET", "/.well-known/oauth-protected-resource/mcp", [this](const FakeRequest&) {
    std::lock_guard lock(mutex_);
    ++counts_["resource_metadata"];
    return serve_document(resource_metadata_);
  });
  http_.route("GET", "/.well-known/oauth-authorization-server", [this](const FakeRequest&) {
    std::lock_guard lock(mutex_);
    ++counts_["auth_metadata"];
    return serve_document(auth_metadata_);
  });
  // openid_metadata_ starts as null, so this address answers 404 until a test sets a document.
  http_.route("GET", "/.well-known/openid-configuration", [this](const FakeRequest&) {
    std::lock_guard lock(mutex_);
    ++counts_["openid_metadata"];
    return serve_document(openid_metadata_);
  });
  http_.route("POST", "/register", [this](const FakeRequest& r) { return serve_register(r); });
  http_.route("GET", "/authorize", [this](const FakeRequest& r) { return serve_authorize(r); });
  http_.route("POST", "/revoke", [this](const FakeRequest& r) { return serve_revoke(r); });
}

// Returns a copy. Changing it has no effect on the server until it is passed to
// set_resource_metadata().
Json FakeMcp::resource_metadata() const {
  std::lock_guard lock(mutex_);
  return resource_metadata_;
}
void FakeMcp::set_resource_metadata(Json document) {
  std::lock_guard lock(mutex_);
  resource_metadata_ = std::move(document);
}
Json FakeMcp::auth_metadata() const {
  std::lock_guard lock(mutex_);
  return auth_metadata_;
}
void FakeMcp::set_auth_metadata(Json document) {
  std::lock_guard lock(mutex_);
  auth_metadata_ = std::move(document);
}
void FakeMcp::set_openid_metadata(Json document) {
  std::lock_guard lock(mutex_);
  openid_metadata_ = std::move(document);
}
void FakeMcp::set_challenge(std::string header) {
  std::lock_guard lock(mutex_);
  challenge_ = std::move(header);
}
// Stays in force for every later /authorize request until it is set again. The error text is used
// in the denied mode alone.
void FakeMcp::set_redirect(Redirect mode, std::string denied_error) {
  std::lock_guard lock(mutex_);
  redirect_ = mode;
  denied_error_ = std::move(denied_error);
}
void FakeMcp::set_no_refresh_token(bool on) {
  std::lock_guard lock(mutex_);
  no_refresh_ = on;
}
void FakeMcp::set_registration_reply(std::optional<FakeReply> reply) {
  std::lock_guard lock(mutex_);
  registration_reply_ = std::move(reply);
}
// Used for one code exchange and then cleared. Later exchanges go back to numbered tokens.
void FakeMcp::set_issued_refresh_token(std::string token) {
  std::lock_guard lock(mutex_);
  next_refresh_ = std::move(token);
}
std::vector<std::string> FakeMcp::revoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}
std::vector<std::string> FakeMcp::revocation_bodies() const {
  std::lock_guard lock(mutex_);
  return revocation_bodies_;
}
std::vector<std::string> FakeMcp::clients() const {
  std::lock_guard lock(mutex_);
  return client_order_;
}
std::string FakeMcp::last_refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

// Takes a reference to a member, so the caller must hold mutex_ until the reply is built.
FakeReply FakeMcp::serve_document(const Json& document) {
  if (document.is_null()) return FakeReply::json({{"error", "not_found"}}, 404);
  return FakeReply::json(document);
}

// Needs mutex_ held by the caller. The reason is kept for last_refusal() until another refusal
// replaces it; a later success doesn't clear it.
FakeReply FakeMcp::refuse(std::string why, int status) {
  refusal_ = why;
  return FakeReply::json({{"error", "invalid_request"}, {"error_description", why}}, status);
}

// Accepts exactly one shape of registration, so that a change in what the client sends shows up as
// a refusal naming the member.
FakeReply FakeMcp::serve_register(const FakeRequest& request) {
  std::lock_guard lock(mutex_);
  ++counts_["register"];
  // The test's own reply comes before all checks and registers nothing, so a client id made up in
  // it is unknown to /authorize.
  if (registration_reply_) return *registration_reply_;
  // Parsing without exceptions gives a discarded value for a bad body. That isn't an object, so
  // it's refused just below.
  const Json body = Json::parse(request.body, nullptr, false);
  // The five members are the ones checked below. Together with the count, this means that an extra
  // member is refused as well as a missing one.
  if (!body.is_object() || body.size() != 5) return refuse("the registration has other members");
  if (body.value("client_name", Json()) != "Quenmoor") return refuse("client_name");
  // Arrays compare in order, so the same two grants the other way round are refused. A missing
  // member reads as null and fails too.
  if (body.value("grant_types", Json()) != Json::array({"authorization_code", "refresh_token"}))
    return refuse("grant_types");
  if (body.value("response_types", Json()) != Json::array({"code"}))
    return refuse("response_types");
  if (body.value("token_endpoint_auth_method", Json()) != "none")
    return refuse("token_endpoint_auth_method");
  const Json uris = body.value("redirect_uris", Json());
  if (!uris.is_array() || uris.size() != 1 || !uris[0].is_string()) return refuse("redirect_uris");
  const std::string uri = uris[0].get<std::string>();
  // Wants a loopback address with a port and a path ending in "/callback", which is 9 characters
  // long. The size test keeps the subtraction after it from wrapping below zero.
  if (uri.rfind("http://127.0.0.1:", 0) != 0 || uri.size() < 9 ||
      uri.substr(uri.size() - 9) != "/callback")
    return refuse("redirect_uris");
  // Numbering starts at 2 because "client-1" is the preset client of the token endpoint. The first
  // registration gets "client-2", the next "client-3".
  const std::string id = "client-" + std::to_string(client_order_.size() + 2);
  registered_[id] = Registered{{uri}};
  client_order_.push_back(id);
  FakeReply reply = FakeReply::json({{"client_id", id},
                                     {"client_id_issued_at", 1700000000},
                                     {"redirect_uris", uris},
                                     {"token_endpoint_auth_method", "none"}},
                                    201);
  return reply;
}

// Checks every parameter before it creates a code, so a refused request leaves no grant behind. A
// refusal is answered directly, without a redirect.
FakeReply FakeMcp::serve_authorize(const FakeRequest& request) {
  std::lock_guard lock(mutex_);
  ++counts_["authorize"];
  // A missing parameter reads as an empty string, so the checks below refuse it like a wrong
  // value.
  auto value = [&](const char* name) {
    const std::string* v = request.query_value(name);
    return v == nullptr ? std::string() : *v;
  };
  auto client = registered_.find(value("client_id"));
  if (client == registered_.end()) return refuse("unknown client");
  const std::string redirect = value("redirect_uri");
  // Compares the whole string with the registered address, so even another port is refused.
  if (client->second.redirect_uris.empty() || client->second.redirect_uris[0] != redirect)
    return refuse("redirect_uri");
  if (value("response_type") != "code") return refuse("response_type");
  if (value("code_challenge_method") != "S256") return refuse("code_challenge_method");
  // An S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits at 6 per
  // character come to 43 characters.
  if (value("code_challenge").size() != 43) return refuse("code_challenge");
  if (value("state").empty()) return refuse("state");
  if (value("resource") != endpoint()) return refuse("resource");
  url::FormPairs back;
  if (redirect_ == Redirect::denied) {
    back.emplace_back("error", denied_error_);
  } else {
    const std::string code = "code-" + std::to_string(codes_.size() + 1);
    // Stores what the exchange has to match later: the client, the exact redirect address and the
    // challenge for the verifier.
    codes_[code] = Grant{client->first, redirect, value("code_challenge")};
    back.emplace_back("code", code);
  }
  back.emplace_back("state", value("state"));
  if (redirect_ == Redirect::wrong_iss) back.emplace_back("iss", "https://elsewhere.example");
  // The issuer is sent in the normal and the denied mode, so a client can check where an error
  // came from too.
  if (redirect_ != Redirect::no_iss && redirect_ != Redirect::wrong_iss)
    back.emplace_back("iss", http_.base_url());
  FakeReply reply;
  reply.status = 302;
  reply.headers.emplace_back("Location", redirect + "?" + url::form_encode(back));
  return reply;
}

// Runs under the lock that serve_token() took. Locking again here would hang.
FakeReply FakeMcp::serve_code(const url::FormPairs& form) {
  std::vector<std::string> names;
  for (const auto& [name, v] : form) names.push_back(name);
  const std::vector<std::string> want = {"grant_type",    "code",     "redirect_uri",
                                         "code_verifier", "resource", "client_id"};
  // Compares names and order together: a missing, extra, repeated or moved field is refused before
  // any value is read, and the code stays usable.
  if (names != want) return refuse("the exchange's fields");
  auto value = [&](const std::string& name) {
    for (const auto& [n, v] : form)
      if (n == name) return v;
    return std::string();
  };
  auto grant = codes_.find(value("code"));
  if (grant == codes_.end()) return refuse("unknown or used code");
  // Copied before the erase, which would leave the iterator dangling. The code is spent from here
  // on, so an exchange that fails a later check can't be retried with it.
  const Grant g = grant->second;
  codes_.erase(grant);
  if (g.client_id != value("client_id") || g.redirect_uri != value("redirect_uri"))
    return refuse("client or redirect_uri");
  // Derives the challenge from the verifier again and compares it with the one given to
  // /authorize, which ties the two requests to the same client.
  if (connectors::pkce_challenge(value("code_verifier")) != g.challenge) return refuse("verifier");
  if (value("resource") != endpoint()) return refuse("resource");
  const std::string access = "access-" + std::to_string(++issued_);
  tokens_.insert(access);
  Json reply = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  if (!no_refresh_) {
    // The number is the one just used for the access token, so "access-3" comes with "refresh-3"
    // unless the test chose the token itself.
    refresh_token_ = next_refresh_ ? *next_refresh_ : "refresh-" + std::to_string(issued_);
    next_refresh_.reset();
    // Makes the signed-in client the one the refresh form must name. Without this, its first
    // refresh would be turned away as an invalid client.
    client_id_ = g.client_id;
    reply["refresh_token"] = refresh_token_;
  }
  return FakeReply::json(reply);
}

// Records and answers 200, whatever it is sent. The accepted access tokens and the current refresh
// token stay as they were, so a test judges a sign-out by revoked() and not by later refusals.
FakeReply FakeMcp::serve_revoke(const FakeRequest& request) {
  std::lock_guard lock(mutex_);
  ++counts_["revoke"];
  // The raw body is kept next to the decoded tokens, so a test can check the field order and the
  // encoding as well.
  revocation_bodies_.push_back(request.body);
  const url::FormPairs form = url::form_decode(request.body);
  for (const auto& [name, value] : form) {
    if (name == "token") revoked_.push_back(value);
  }
  return FakeReply::text(200, "");
}

void FakeMcp::set_streaming(bool on) {
  std::lock_guard lock(mutex_);
  streaming_ = on;
}
void FakeMcp::set_tools(std::vector<Json> tools, size_t page_size) {
  std::lock_guard lock(mutex_);
  tools_ = std::move(tools);
  // A page size of 0 becomes 1. With 0, tools/list would send empty pages whose cursor points back
  // to the same place, and a client would page for ever.
  page_size_ = page_size == 0 ? 1 : page_size;
}
void FakeMcp::set_tool_result(const std::string& name, Json result) {
  std::lock_guard lock(mutex_);
  results_[name] = std::move(result);
}
void FakeMcp::set_protocol_version(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  protocol_version_ = std::move(version);
}
void FakeMcp::set_session_id(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  session_id_ = std::move(id);
}
// The first call retires "session-1" and makes "session-2" current, which the next initialize
// hands out. The status applies to all retired sessions, those of earlier calls included. With no
// session set, only the status changes.
void FakeMcp::retire_session(int status) {
  std::lock_guard lock(mutex_);
  retired_status_ = status;
  if (session_id_) {
    retired_.insert(*session_id_);
    session_id_ = "session-" + std::to_string(retired_.size() + 1);
  }
}
void FakeMcp::accept_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
}
// No setter undoes this, and accept_token() has no effect on /mcp afterwards. The token endpoint
// goes on issuing tokens, so a test can watch a client refresh and still be refused.
void FakeMcp::refuse_all_tokens() {
  std::lock_guard lock(mutex_);
  refuse_all_ = true;
}
// Scripts for one method queue up and each is used once: two of them answer the next two requests,
// and the third gets the normal answer.
void FakeMcp::script(const std::string& method, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[method].push_back(std::move(script));
}
void FakeMcp::set_refresh_token(const std::string& token, bool rotate) {
  std::lock_guard lock(mutex_);
  refresh_token_ = token;
  rotate_ = rotate;
}
void FakeMcp::set_client(const std::string& id, std::optional<std::string> secret) {
  std::lock_guard lock(mutex_);
  client_id_ = id;
  client_secret_ = std::move(secret);
}
std::string FakeMcp::current_refresh_token() const {
  std::lock_guard lock(mutex_);
  return refresh_token_;
}
// Uses find() because the map's [] isn't available in a const method. Requests are counted on
// arrival, so scripted and refused ones are included.
size_t FakeMcp::count(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(method);
  return it == counts_.end() ? 0 : it->second;
}
std::vector<Json> FakeMcp::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// Needs mutex_ held by the caller. The script is moved out and removed from the queue, so it can
// run after the lock is released and won't run twice.
std::optional<FakeMcp::Script> FakeMcp::take_script(const std::string& method) {
  auto it = scripts_.find(method);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Script script = std::move(it->second.front());
  it->second.pop_front();
  return script;
}

// Needs mutex_ held, as it reads streaming_. The id is echoed so that the client can match the
// answer to its request.
FakeReply FakeMcp::answer(const Json& id, Json result) {
  const Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  if (!streaming_) return FakeReply::json(message);
  FakeReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  // Puts a comment and an unrelated notification ahead of the answer, so a client has to skip both
  // and pick the message with its id. The event, id and retry fields join the data line in one
  // event, as no blank line separates them.
  reply.chunks = {": keep-alive\n\n",
                  sse_data({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}),
                  "event: message\nid: 7\nretry: 100\n" + sse_data(message)};
  return reply;
}

// The order matters: count and record, then the script, the token, initialize, the session check
// and the other methods. A script therefore answers without a token or session, and a bad token
// gets 401 whatever the session.
FakeReply FakeMcp::serve_mcp(const FakeRequest& request) {
  Json message = Json::parse(request.body, nullptr, false);
  // A body that isn't JSON is turned into null, the value that scripts and messages() get. Its
  // method is the empty string, so it's counted under "".
  if (message.is_discarded()) message = nullptr;
  const std::string method =
      message.is_object() && message.contains("method") && message["method"].is_string()
          ? message["method"].get<std::string>()
          : std::string();
  std::unique_lock lock(mutex_);
  ++counts_[method];
  messages_.push_back(message);
  if (auto script = take_script(method)) {
    // The lock is released before the script runs, as a script may call count(), set_tools() or
    // other methods that take it.
    lock.unlock();
    return (*script)(request, message);
  }
  const auto token = request.bearer();
  // tokens_ starts out empty, so a request is refused until the test calls accept_token() or the
  // client gets a token from /token.
  if (refuse_all_ || !token || tokens_.count(*token) == 0) {
    FakeReply reply = FakeReply::json(Json{{"error", "invalid_token"}}, 401);
    reply.headers.emplace_back("WWW-Authenticate", challenge_);
    return reply;
  }
  const std::string* session = request.header("Mcp-Session-Id");
  // Comes before the session check because a client has no session yet. A session header sent
  // along is ignored.
  if (method == "initialize") {
    Json result = {{"capabilities", Json::object()},
                   {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
    // With no version set, the member is left out, so a test can see how a client deals with its
    // absence.
    if (protocol_version_) result["protocolVersion"] = *protocol_version_;
    FakeReply reply = answer(message["id"], std::move(result));
    if (session_id_) reply.headers.emplace_back("Mcp-Session-Id", *session_id_);
    return reply;
  }
  if (session_id_) {
    // Checked before the comparison below, which would otherwise answer a retired session with 400
    // and hide the status chosen in retire_session(). A missing or unknown session does get 400.
    if (session != nullptr && retired_.count(*session)) {
      return FakeReply::json(Json{{"error", "session ended"}}, retired_status_);
    }
    if (session == nullptr || *session != *session_id_) {
      return FakeReply::json(Json{{"error", "no session"}}, 400);
    }
  }
  if (method == "notifications/initialized") return FakeReply::text(202, "");
  if (method == "tools/list") {
    size_t start = 0;
    // message isn't const, so [] adds a null member when "params" is missing, and the list then
    // starts at the first tool. The copy in messages_ was made earlier and isn't changed.
    const Json& params = message["params"];
    if (params.is_object() && params.contains("cursor") && params["cursor"].is_string()) {
      // The cursor is the index of the first tool on the page, written as a decimal number.
      start = std::stoul(params["cursor"].get<std::string>());
    }
    Json page = Json::array();
    for (size_t i = start; i < tools_.size() && i < start + page_size_; ++i)
      page.push_back(tools_[i]);
    Json result = {{"tools", std::move(page)}};
    // With 5 tools and a page size of 2 the cursors are "2" and then "4". The third page has one
    // tool and no cursor, since 4 + 2 isn't below 5, and that ends the paging.
    if (start + page_size_ < tools_.size())
      result["nextCursor"] = std::to_string(start + page_size_);
    return answer(message["id"], std::move(result));
  }
  if (method == "tools/call") {
    const std::string name = message["params"].value("name", "");
    auto it = results_.find(name);
    Json result =
        it != results_.end()
            ? it->second
            : Json{{"content", {{{"type", "text"}, {"text", "no such tool"}}}}, {"isError", true}};
    return answer(message["id"], std::move(result));
  }
  // Built without answer(), so an unknown method gets plain JSON even when streaming is on.
  return FakeReply::json({{"jsonrpc", "2.0"},
                          {"id", message.value("id", Json())},
                          {"error", {{"code", -32601}, {"message", "method not found"}}}});
}

FakeReply FakeMcp::serve_token(const FakeRequest& request) {
  std::unique_lock lock(mutex_);
  ++counts_["token"];
  if (auto script = take_script("token")) {
    // Released for the same reason as in serve_mcp(). The message is null because the body is a
    // form, which the script can read from the request.
    lock.unlock();
    return (*script)(request, Json());
  }
  const url::FormPairs form = url::form_decode(request.body);
  // Looking at the first field is enough, as both forms must begin with the grant type. Anything
  // else goes through the refresh checks below.
  if (!form.empty() && form[0].first == "grant_type" && form[0].second == "authorization_code")
    return serve_code(form);
  std::vector<std::string> names;
  for (const auto& [name, value] : form) names.push_back(name);
  std::vector<std::string> want = {"grant_type", "refresh_token", "client_id", "resource"};
  // The secret is expected as the last field, and only when the client has one. Sending it without
  // one set is refused as an extra field.
  if (client_secret_) want.push_back("client_secret");
  // The names must match in order. An Authorization header is refused too, so the client has to
  // identify itself in the form.
  if (names != want || request.header("Authorization") != nullptr) {
    return FakeReply::json({{"error", "invalid_request"}}, 400);
  }
  auto value = [&](const std::string& name) {
    for (const auto& [n, v] : form)
      if (n == name) return v;
    return std::string();
  };
  if (value("grant_type") != "refresh_token" || value("client_id") != client_id_ ||
      (client_secret_ && value("client_secret") != *client_secret_)) {
    return FakeReply::json({{"error", "invalid_client"}}, 401);
  }
  // Checked after the client, so a wrong client with a stale token gets invalid_client, while the
  // right client with a stale token gets invalid_grant.
  if (value("refresh_token") != refresh_token_) {
    return FakeReply::json({{"error", "invalid_grant"}}, 400);
  }
  // Shares its counter with the code exchange, so the two don't issue the same name. Access tokens
  // issued earlier stay valid.
  const std::string access = "access-" + std::to_string(++issued_);
  tokens_.insert(access);
  Json reply = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  // With rotation on, the new token replaces the old one at once, and using the old one again
  // gives invalid_grant. After "access-1" and "refresh-1", a refresh returns "access-2" and
  // "refresh-2". With rotation off, the answer has no refresh token and the client keeps its own.
  if (rotate_) {
    refresh_token_ = "refresh-" + std::to_string(issued_);
    reply["refresh_token"] = refresh_token_;
  }
  return FakeReply::json(reply);
}

}  // namespace qm::testing
