#include "fake_mcp/fake_mcp.h"

#include "base/url.h"

namespace qm::testing {

std::string sse_data(const Json& message) { return "data: " + message.dump() + "\n\n"; }

std::string sse_events(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& event : events) out += event;
  return out;
}

FakeMcp::FakeMcp() {
  http_.route("POST", "/mcp", [this](const FakeRequest& r) { return serve_mcp(r); });
  http_.route("POST", "/token", [this](const FakeRequest& r) { return serve_token(r); });
}

void FakeMcp::set_streaming(bool on) {
  std::lock_guard lock(mutex_);
  streaming_ = on;
}
void FakeMcp::set_tools(std::vector<Json> tools, size_t page_size) {
  std::lock_guard lock(mutex_);
  tools_ = std::move(tools);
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
void FakeMcp::retire_session() {
  std::lock_guard lock(mutex_);
  if (session_id_) {
    retired_.insert(*session_id_);
    session_id_ = "session-" + std::to_string(retired_.size() + 1);
  }
}
void FakeMcp::accept_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
}
void FakeMcp::refuse_all_tokens() {
  std::lock_guard lock(mutex_);
  refuse_all_ = true;
}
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
size_t FakeMcp::count(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(method);
  return it == counts_.end() ? 0 : it->second;
}
std::vector<Json> FakeMcp::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::optional<FakeMcp::Script> FakeMcp::take_script(const std::string& method) {
  auto it = scripts_.find(method);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Script script = std::move(it->second.front());
  it->second.pop_front();
  return script;
}

FakeReply FakeMcp::answer(const Json& id, Json result) {
  const Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  if (!streaming_) return FakeReply::json(message);
  FakeReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.chunks = {": keep-alive\n\n",
                  sse_data({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}}),
                  "event: message\nid: 7\nretry: 100\n" + sse_data(message)};
  return reply;
}

FakeReply FakeMcp::serve_mcp(const FakeRequest& request) {
  Json message = Json::parse(request.body, nullptr, false);
  if (message.is_discarded()) message = nullptr;
  const std::string method =
      message.is_object() && message.contains("method") && message["method"].is_string()
          ? message["method"].get<std::string>()
          : std::string();
  std::unique_lock lock(mutex_);
  ++counts_[method];
  messages_.push_back(message);
  if (auto script = take_script(method)) {
    lock.unlock();
    return (*script)(request, message);
  }
  const auto token = request.bearer();
  if (refuse_all_ || !token || tokens_.count(*token) == 0) {
    FakeReply reply = FakeReply::json(Json{{"error", "invalid_token"}}, 401);
    reply.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return reply;
  }
  const std::string* session = request.header("Mcp-Session-Id");
  if (method == "initialize") {
    Json result = {{"capabilities", Json::object()},
                   {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
    if (protocol_version_) result["protocolVersion"] = *protocol_version_;
    FakeReply reply = answer(message["id"], std::move(result));
    if (session_id_) reply.headers.emplace_back("Mcp-Session-Id", *session_id_);
    return reply;
  }
  if (session_id_) {
    if (session != nullptr && retired_.count(*session)) {
      return FakeReply::json(Json{{"error", "session ended"}}, 404);
    }
    if (session == nullptr || *session != *session_id_) {
      return FakeReply::json(Json{{"error", "no session"}}, 400);
    }
  }
  if (method == "notifications/initialized") return FakeReply::text(202, "");
  if (method == "tools/list") {
    size_t start = 0;
    const Json& params = message["params"];
    if (params.is_object() && params.contains("cursor") && params["cursor"].is_string()) {
      start = std::stoul(params["cursor"].get<std::string>());
    }
    Json page = Json::array();
    for (size_t i = start; i < tools_.size() && i < start + page_size_; ++i)
      page.push_back(tools_[i]);
    Json result = {{"tools", std::move(page)}};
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
  return FakeReply::json({{"jsonrpc", "2.0"},
                          {"id", message.value("id", Json())},
                          {"error", {{"code", -32601}, {"message", "method not found"}}}});
}

FakeReply FakeMcp::serve_token(const FakeRequest& request) {
  std::unique_lock lock(mutex_);
  ++counts_["token"];
  if (auto script = take_script("token")) {
    lock.unlock();
    return (*script)(request, Json());
  }
  const url::FormPairs form = url::form_decode(request.body);
  std::vector<std::string> names;
  for (const auto& [name, value] : form) names.push_back(name);
  std::vector<std::string> want = {"grant_type", "refresh_token", "client_id", "resource"};
  if (client_secret_) want.push_back("client_secret");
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
  if (value("refresh_token") != refresh_token_) {
    return FakeReply::json({{"error", "invalid_grant"}}, 400);
  }
  const std::string access = "access-" + std::to_string(++issued_);
  tokens_.insert(access);
  Json reply = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  if (rotate_) {
    refresh_token_ = "refresh-" + std::to_string(issued_);
    reply["refresh_token"] = refresh_token_;
  }
  return FakeReply::json(reply);
}

}  // namespace qm::testing
