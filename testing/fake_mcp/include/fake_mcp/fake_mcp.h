// An MCP server double on the fakes' HTTP core: POST /mcp speaks JSON-RPC
// (initialize issuing a session id and then requiring it, the initialized
// notification answered 202, tools/list with cursors, tools/call), each
// answer as JSON or as an event stream; POST /token is its sign-in server's
// token endpoint (the refresh form checked field by field and in order,
// refresh tokens rotated on request). Any request can be scripted with a
// reply of the test's own, so every hostile answer can be sent on the real
// wire. Every request is recorded by the core. Thread-safe.
//
// It is its own sign-in server too: the resource's metadata and the OAuth
// and OpenID documents (each a JSON value the test may change or remove),
// client registration checking each member, /authorize checking the client,
// its exact redirect address, S256, the state and the resource before it
// redirects with a one-time code (or a refusal, or a wrong or missing
// `iss`), the code exchange checked against the verifier, and /revoke
// recording every token it is sent.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "fake_http/fake_http.h"

namespace qm::testing {

// The body of an event stream answering with `message`, after `before`
// (further events, comments, field lines), each event ended by "\n\n".
std::string sse_events(const std::vector<std::string>& events);
std::string sse_data(const Json& message);

class FakeMcp {
 public:
  // A reply of the test's own for one request; the message is the parsed
  // JSON-RPC body (null when it was not JSON).
  using Script = std::function<FakeReply(const FakeRequest&, const Json& message)>;

  FakeMcp();
  FakeHttp& http() { return http_; }
  std::string endpoint() const { return http_.base_url() + "/mcp"; }
  std::string token_endpoint() const { return http_.base_url() + "/token"; }

  // Answers as event streams (an unrelated notification first) instead of
  // JSON.
  void set_streaming(bool on);
  // The tools tools/list pages through.
  void set_tools(std::vector<Json> tools, size_t page_size = 100);
  // The result tools/call answers for a server tool name.
  void set_tool_result(const std::string& name, Json result);
  void set_protocol_version(std::optional<std::string> version);
  // The session id initialize issues (none: the server keeps no session).
  void set_session_id(std::optional<std::string> id);
  // The current session is ended: requests bearing it get `status` (404,
  // as the protocol asks; 400, as servers made from its SDK's examples do).
  void retire_session(int status = 404);
  // Bearer tokens the server accepts; others get 401.
  void accept_token(const std::string& token);
  void refuse_all_tokens();
  // The next request of `method` ("initialize", "tools/call", ...,
  // "notifications/initialized", or "token") is answered by the script.
  void script(const std::string& method, Script script);

  // The token endpoint: the refresh token it accepts now, whether it hands
  // out a new one with each answer, and the client it knows.
  void set_refresh_token(const std::string& token, bool rotate);
  void set_client(const std::string& id, std::optional<std::string> secret);
  std::string current_refresh_token() const;

  // The sign-in server. Documents are served as set; null: 404.
  Json resource_metadata() const;
  void set_resource_metadata(Json document);
  Json auth_metadata() const;
  void set_auth_metadata(Json document);
  void set_openid_metadata(Json document);
  // The WWW-Authenticate header of a refused request.
  void set_challenge(std::string header);
  enum class Redirect { code, denied, no_iss, wrong_iss };
  void set_redirect(Redirect mode, std::string denied_error = "access_denied");
  // Code exchanges answer without a refresh token.
  void set_no_refresh_token(bool on);
  // The registration answers this reply instead.
  void set_registration_reply(std::optional<FakeReply> reply);
  std::string authorize_endpoint() const { return http_.base_url() + "/authorize"; }
  std::string register_endpoint() const { return http_.base_url() + "/register"; }
  std::string revoke_endpoint() const { return http_.base_url() + "/revoke"; }
  // The refresh tokens /revoke was sent, in order, and each form as it came.
  std::vector<std::string> revoked() const;
  std::vector<std::string> revocation_bodies() const;
  // The clients registered, in order, and what /authorize or /token refused
  // (empty when nothing was).
  std::vector<std::string> clients() const;
  std::string last_refusal() const;
  // The refresh token the code exchange hands out next.
  void set_issued_refresh_token(std::string token);

  // How many requests of the method came (the token endpoint is "token").
  size_t count(const std::string& method) const;
  // The JSON-RPC messages received, in order.
  std::vector<Json> messages() const;

 private:
  FakeReply serve_mcp(const FakeRequest& request);
  FakeReply serve_token(const FakeRequest& request);
  FakeReply answer(const Json& id, Json result);
  FakeReply serve_document(const Json& document);
  FakeReply serve_register(const FakeRequest& request);
  FakeReply serve_authorize(const FakeRequest& request);
  FakeReply serve_code(const url::FormPairs& form);
  FakeReply serve_revoke(const FakeRequest& request);
  FakeReply refuse(std::string why, int status = 400);
  std::optional<Script> take_script(const std::string& method);

  FakeHttp http_;
  mutable std::mutex mutex_;
  bool streaming_ = false;
  std::vector<Json> tools_;
  size_t page_size_ = 100;
  std::map<std::string, Json> results_;
  std::optional<std::string> protocol_version_ = "2025-06-18";
  std::optional<std::string> session_id_ = "session-1";
  std::set<std::string> retired_;
  int retired_status_ = 404;
  std::set<std::string> tokens_;
  bool refuse_all_ = false;
  std::map<std::string, std::deque<Script>> scripts_;
  std::string refresh_token_ = "refresh-0";
  bool rotate_ = false;
  int issued_ = 0;
  std::string client_id_ = "client-1";
  std::optional<std::string> client_secret_;
  Json resource_metadata_;
  Json auth_metadata_;
  Json openid_metadata_;
  std::string challenge_ = "Bearer error=\"invalid_token\"";
  Redirect redirect_ = Redirect::code;
  std::string denied_error_;
  bool no_refresh_ = false;
  std::optional<FakeReply> registration_reply_;
  struct Registered {
    std::vector<std::string> redirect_uris;
  };
  std::map<std::string, Registered> registered_;
  std::vector<std::string> client_order_;
  struct Grant {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
  };
  std::map<std::string, Grant> codes_;
  std::vector<std::string> revoked_;
  std::vector<std::string> revocation_bodies_;
  std::string refusal_;
  std::optional<std::string> next_refresh_;
  std::map<std::string, size_t> counts_;
  std::vector<Json> messages_;
};

}  // namespace qm::testing
