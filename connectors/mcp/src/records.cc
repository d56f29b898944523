/*
 * Converts sign-in records to and from JSON text, and holds the URL, header and error-code helpers
 * that OAuth sign-in needs. The writers build text in a fixed member order, with the smaller
 * records nested inside Stored. Reading goes through read_record, which limits the size, parses
 * strictly and hands the value to the function for that record; these functions share
 * RecordReader, which collects members and remembers the first problem.
 */
#include "mcp/records.h"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "base/ascii.h"
#include "base/strict_json.h"
#include "base/unicode.h"

namespace qm::mcp {

namespace {

// Invalid UTF-8 is replaced, where dump would throw by default. Such text can be written but reads
// back altered.
std::string quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? quoted(*text) : "null";
}

// Reads the members of one record from an object.
class RecordReader {
 public:
  // Keeps a reference to the value, which must outlive the reader. The record name is used only in
  // messages.
  RecordReader(const Json& value, std::string record) : value_(value), record_(std::move(record)) {}

  // Call this first and go on only if it returns true, because the other methods look up members
  // and expect an object.
  bool object() {
    if (value_.is_object()) return true;
    fail("invalid type: " + describe_json_value(value_) + ", expected struct " + record_);
    return false;
  }
  // A null counts as missing here, while optional_text takes null as absent. On a problem, out
  // keeps the value it had.
  void text(const char* name, std::string& out) {
    const Json* v = member(name);
    if (v == nullptr || v->is_null()) return missing(name);
    if (!v->is_string()) return wrong(name, *v, "a string");
    out = v->get<std::string>();
  }
  void optional_text(const char* name, std::optional<std::string>& out) {
    const Json* v = member(name);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return wrong(name, *v, "a string");
    out = v->get<std::string>();
  }
  // An absent member leaves the caller's default in place, but null is an error, unlike in
  // optional_text.
  void optional_bool(const char* name, bool& out) {
    const Json* v = member(name);
    if (v == nullptr) return;
    if (!v->is_boolean()) return wrong(name, *v, "a boolean");
    out = v->get<bool>();
  }
  // Takes whole numbers from 0 up: 3600 passes, while -1 and 3600.5 are refused. The second branch
  // covers a value that is held as signed but is not negative.
  void optional_u64(const char* name, uint64_t& out) {
    const Json* v = member(name);
    if (v == nullptr) return;
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(v->get<int64_t>());
    } else {
      wrong(name, *v, "u64");
    }
  }
  // The inner text already names its own struct and fail adds the outer one, so a missing issuer
  // is reported with the ending "in struct AuthServer in struct Stored".
  template <class T>
  void nested(const char* name, T& out,
              const std::function<std::optional<std::string>(const Json&, T&)>& read) {
    const Json* v = member(name);
    if (v == nullptr || v->is_null()) return missing(name);
    if (auto problem = read(*v, out)) fail(*problem);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const Json* member(const char* name) const {
    auto it = value_.find(name);
    return it == value_.end() ? nullptr : &*it;
  }
  void missing(const char* name) { fail(std::string("missing field `") + name + "`"); }
  void wrong(const char* name, const Json& v, const char* expected) {
    fail(std::string("invalid type for `") + name + "`: " + describe_json_value(v) + ", expected " +
         expected);
  }
  void fail(std::string text) {
    // Only the first problem is kept, though reading goes on after it. The output may be partly
    // filled, so use it only when error() is empty.
    if (!error_) error_ = std::move(text) + " in struct " + record_;
  }
  const Json& value_;
  std::string record_;
  std::optional<std::string> error_;
};

std::optional<std::string> auth_from(const Json& value, AuthServer& out) {
  RecordReader r(value, "AuthServer");
  if (r.object()) {
    r.text("issuer", out.issuer);
    r.text("authorization_endpoint", out.authorization_endpoint);
    r.text("token_endpoint", out.token_endpoint);
    r.optional_text("registration_endpoint", out.registration_endpoint);
    r.optional_text("revocation_endpoint", out.revocation_endpoint);
    r.optional_bool("iss_in_callback", out.iss_in_callback);
  }
  return r.error();
}

std::optional<std::string> client_from(const Json& value, Client& out) {
  RecordReader r(value, "Client");
  if (r.object()) {
    r.text("client_id", out.client_id);
    r.optional_text("client_secret", out.client_secret);
  }
  return r.error();
}

std::optional<std::string> stored_from(const Json& value, Stored& out) {
  RecordReader r(value, "Stored");
  if (r.object()) {
    r.text("resource", out.resource);
    r.nested<AuthServer>("auth", out.auth, auth_from);
    r.nested<Client>("client", out.client, client_from);
    r.text("refresh_token", out.refresh_token);
  }
  return r.error();
}

std::optional<std::string> tokens_from(const Json& value, Tokens& out) {
  RecordReader r(value, "Tokens");
  if (r.object()) {
    r.text("access_token", out.access_token);
    r.optional_text("refresh_token", out.refresh_token);
    r.optional_u64("expires_in", out.expires_in);
  }
  return r.error();
}

// The size is checked before parsing, so overlong text costs no parsing work. A problem in any
// member drops the whole record; a partly filled one is never returned.
template <class T>
Result<T, std::string> read_record(std::string_view text, const char* record,
                                   std::optional<std::string> (*from)(const Json&, T&)) {
  if (text.size() > kMaxRecordText) {
    return Err(std::string("the text is longer than a record can be, in struct ") + record);
  }
  auto parsed = parse_strict_json(text);
  if (!parsed) return Err(parsed.error().message + " in struct " + record);
  T out;
  if (auto problem = from(*parsed, out)) return Err(std::move(*problem));
  return out;
}

bool unicode_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without white space (Unicode's) at either end.
std::string_view trim_unicode(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!unicode_space(unicode::next(text, next))) break;
    start = next;
  }
  text.remove_prefix(start);
  size_t end = 0;  // just past the last character that is not white space
  // The scan runs forward and notes where each character that is not white space ends. For "a b "
  // the end becomes 1, stays there over the space, becomes 3 and ignores the last space. Text of
  // white space alone gives an empty view.
  for (size_t i = 0; i < text.size();) {
    const char32_t c = unicode::next(text, i);
    if (!unicode_space(c)) end = i;
  }
  return text.substr(0, end);
}

// Text that does not parse as a URL is kept as it is, so it can still be compared. All slashes at
// the end go, which makes /mcp and /mcp/ equal.
std::string normalised(std::string_view text) {
  std::string out;
  if (auto parsed = url::parse(text)) {
    out = parsed->href();
  } else {
    out = std::string(text);
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Absent optional members are written as null, which auth_from reads back as absent. The member
// names must stay the same in both functions, or written records no longer read back.
std::string write_auth_server(const AuthServer& a) {
  return "{\"issuer\":" + quoted(a.issuer) +
         ",\"authorization_endpoint\":" + quoted(a.authorization_endpoint) +
         ",\"token_endpoint\":" + quoted(a.token_endpoint) +
         ",\"registration_endpoint\":" + optional_text(a.registration_endpoint) +
         ",\"revocation_endpoint\":" + optional_text(a.revocation_endpoint) +
         ",\"iss_in_callback\":" + (a.iss_in_callback ? "true" : "false") + "}";
}

std::string write_client(const Client& c) {
  return "{\"client_id\":" + quoted(c.client_id) +
         ",\"client_secret\":" + optional_text(c.client_secret) + "}";
}

// The nested writers return complete JSON objects, so their text goes in without quoting.
std::string write_stored(const Stored& s) {
  return "{\"resource\":" + quoted(s.resource) + ",\"auth\":" + write_auth_server(s.auth) +
         ",\"client\":" + write_client(s.client) + ",\"refresh_token\":" + quoted(s.refresh_token) +
         "}";
}

Result<Stored, std::string> read_stored(std::string_view text) {
  return read_record<Stored>(text, "Stored", stored_from);
}
Result<AuthServer, std::string> read_auth_server(std::string_view text) {
  return read_record<AuthServer>(text, "AuthServer", auth_from);
}
Result<Client, std::string> read_client(std::string_view text) {
  return read_record<Client>(text, "Client", client_from);
}
Result<Tokens, std::string> read_tokens(std::string_view text) {
  return read_record<Tokens>(text, "Tokens", tokens_from);
}

// Puts the well-known prefix before the address's own path: /mcp/ with the suffix
// openid-configuration becomes /.well-known/openid-configuration/mcp. A path of / adds nothing
// after the suffix. If the new path does not parse, the address itself comes back.
std::string well_known_url(const url::Url& address, std::string_view suffix) {
  std::string path = address.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Parsing the new path against the address encodes what a path may not
  // hold, keeps escapes already present and leaves the query behind.
  auto joined = url::parse("/.well-known/" + std::string(suffix) + path, &address);
  if (!joined) return address.href();
  joined->query.reset();
  joined->fragment = address.fragment;
  return joined->href();
}

Result<url::Url, McpFailure> require_https(std::string_view address) {
  std::string why;
  auto parsed = url::parse(address, nullptr, &why);
  if (!parsed) return Err(McpFailure("an endpoint is not a URL", {why}));
  if (parsed->scheme == "https") return std::move(*parsed);
  const std::string host = parsed->hostname();
  if (parsed->scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]"))
    return std::move(*parsed);
  return Err(McpFailure("an endpoint is not https, so Quenmoor will not sign in to it"));
}

// Returns the first parameter with this name, ignoring case and without its surrounding quotes.
// For the header Bearer realm="x", scope="read" and the name scope, the pieces are realm="x" and
// scope="read", and the result is read. Without such a parameter it gives nullopt, while one with
// an empty value gives empty text.
std::optional<std::string> www_authenticate_param(std::string_view header, std::string_view name) {
  std::string_view rest = header;
  const std::string_view trimmed = trim_unicode(header);
  if (trimmed.size() >= 6 && trimmed.substr(0, 6) == "Bearer") rest = trimmed.substr(6);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find(',', pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view piece = trim_unicode(rest.substr(pos, end - pos));
    // For the last piece this lands beyond the size of rest, which ends the loop.
    pos = end + 1;
    // Only the first equals sign separates name from value, so a value such as an address with a
    // query keeps its own.
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequals(trim_unicode(piece.substr(0, eq)), name)) continue;
    std::string_view value = trim_unicode(piece.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

bool same_url(std::string_view a, std::string_view b) { return normalised(a) == normalised(b); }

// Reduces the server's error member to at most 40 ASCII letters, digits and underscores, so it can
// go into a message without spaces or control characters. The code invalid_grant stays whole and
// "bad code!" becomes badcode. When no character is left, or there is no text member, the result
// is unknown_error.
std::string oauth_error_code(const Json& reply) {
  std::string text = "unknown_error";
  if (reply.is_object()) {
    if (auto it = reply.find("error"); it != reply.end() && it->is_string()) {
      text = it->get<std::string>();
    }
  }
  std::string kept;
  for (char c : text) {
    if (kept.size() == 40) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
      kept.push_back(c);
  }
  return kept.empty() ? "unknown_error" : kept;
}

McpFailure open_browser_error(std::string_view reason) {
  return McpFailure("could not open the browser: " + std::string(reason));
}

}  // namespace qm::mcp
