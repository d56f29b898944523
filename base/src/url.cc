// The basic URL parser of the URL Standard, as a state machine over the
// input's bytes. Every character with a meaning to the parser is ASCII, so
// working on UTF-8 bytes gives the same result as working on code points:
// the bytes of other characters are only ever copied or percent-encoded.
#include "base/url.h"

#include "url_encoding.h"

namespace qm::url {
namespace {

using detail::append_encoded;
using detail::EncodeSet;

// The parser is in one of these states for each byte it looks at. A state that decides on a byte
// without consuming it steps the pointer back, so that the next state sees the same byte again.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Lies outside 0 to 255, the range of the input's bytes, so the end can't be mistaken for a byte.
constexpr int kEof = -1;

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter must be a whole segment: "C:/x" and "C|" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
// A dot written as %2e or %2E counts as a dot, so an encoded "." or ".." segment is resolved like
// a plain one.
bool is_single_dot(std::string_view s) { return s == "." || equals_nocase(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_nocase(s, ".%2e") || equals_nocase(s, "%2e.") ||
         equals_nocase(s, "%2e%2e");
}

// Drops the last segment, except when a file URL's path is just a drive letter: ".." can't climb
// above "C:". An empty path stays empty.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, and so does every tab and
// line break inside.
std::string clean_input(std::string_view input) {
  size_t start = 0;
  size_t end = input.size();
  while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    const char c = input[i];
    // Because these vanish before parsing, a scheme broken over two lines still reads as one word.
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The characters that end the authority's parts (the host and the port)
// and, in the path state, a path segment; a backslash only in special URLs.
bool ends_part(int c, bool special) {
  return c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
}

// Parses the buffered host into the URL and empties the buffer; false when
// the host is not valid.
bool take_host(Url& url, std::string& buffer) {
  // The flag depends on the scheme, so url.scheme has to be set before this is called.
  auto host = parse_host(buffer, !url.is_special());
  if (!host) return false;
  url.host = std::move(*host);
  buffer.clear();
  return true;
}

}  // namespace

// Expects a host without a port, an IPv6 address in its brackets. After "127." only digits and
// dots may follow, so "127.example.com" fails; the name "localhost" matches neither form.
bool is_loopback_number(std::string_view host) {
  if (host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::optional<std::string> loopback_origin(std::string_view text,
                                           const std::vector<std::string_view>& schemes) {
  auto parsed = parse(text);
  if (!parsed || !parsed->host || !is_loopback_number(*parsed->host)) return std::nullopt;
  bool allowed = false;
  for (auto s : schemes) allowed = allowed || parsed->scheme == s;
  if (!allowed) return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment ||
      parsed->pathname() != "/")
    return std::nullopt;
  return parsed->scheme + "://" + parsed->host_and_port();
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// Parsing doesn't store a scheme's default port, so a port in the result is one that matters.
std::string Url::host_and_port() const {
  if (!host) return "";
  if (!port) return *host;
  std::string out = *host;
  out += ':';
  out += std::to_string(*port);
  return out;
}

std::string Url::pathname() const {
  // An opaque path is kept whole in the first element and gets no leading slash.
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += "@";
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path whose first segment is empty would print as "//x" and be read back as
    // a host. The "/." in front prevents that and disappears again when the text is parsed.
    out += "/.";
  }
  out += pathname();
  // An empty query still prints its "?", since present and empty differs from absent; the fragment
  // works the same way.
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

// Resolves the input against `base` when one is given. On failure the answer is empty and `why`,
// if not null, names the reason; on success `why` is left untouched.
std::optional<Url> parse(std::string_view raw_input, const Url* base, std::string* why) {
  const auto fail = [&](const char* reason) -> std::optional<Url> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  const std::string input = clean_input(raw_input);
  const auto n = static_cast<ptrdiff_t>(input.size());
  const auto at = [&](ptrdiff_t i) -> int {
    return i < n && i >= 0 ? static_cast<unsigned char>(input[static_cast<size_t>(i)]) : kEof;
  };
  const auto remaining_starts_with = [&](ptrdiff_t pointer, char c) {
    return at(pointer + 1) == c;
  };

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  // Runs one step past the last byte, so that the current state meets kEof and can flush its
  // buffer. The increment also explains the arithmetic below: --pointer rereads the current byte,
  // and setting -1 starts over from the first.
  for (ptrdiff_t pointer = 0; pointer <= n; ++pointer) {
    const int c = at(pointer);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has no guaranteed content, and later states expect an empty
          // buffer.
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with(pointer, '/')) {
            state = State::path_or_authority;
            ++pointer;
          } else {
            url.opaque_path = true;
            // The opaque_path state appends to path[0], so that element must exist first.
            url.path.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What looked like a scheme was not one: "foo/bar" gets here at the slash, and the whole
          // input is read again as a relative reference.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so only a fragment may be
        // joined to it.
        if (base == nullptr || (base->opaque_path && c != '#'))
          return fail("missing-scheme-non-relative-URL");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          // The fragment state appends through the optional, so it needs a string in place before
          // the switch. The same holds for the query wherever that state is entered.
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with(pointer, '/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        // The first slash after the scheme is already consumed, so a second one here means that an
        // authority follows.
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        // The base can be dereferenced here and in relative_slash: the transitions leading to them
        // have checked that it is not null.
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            // A new path replaces the base's query and last segment: "x" against "/a/b?q" gives
            // "/a/x". An empty reference, or one with just a query or fragment, keeps the whole
            // path.
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single slash keeps the base's authority and starts from an empty path.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && remaining_starts_with(pointer, '/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::special_authority_ignore_slashes;
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A second "@" shows that the earlier one belonged to the credentials, so it is put back
          // in encoded form: "a@b@h" gives the username "a%40b" and the host "h".
          if (at_sign_seen) buffer = std::string("%40").append(buffer);
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // The first colon divides the username from the password and is dropped; later ones
            // are part of the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_part(c, url.is_special())) {
          if (at_sign_seen && buffer.empty()) return fail("host-missing");
          pointer -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // A colon inside brackets belongs to an IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("host-missing");
          if (!take_host(url, buffer)) return fail("host-invalid");
          state = State::port;
        } else if (ends_part(c, url.is_special())) {
          --pointer;
          if (url.is_special() && buffer.empty()) return fail("host-missing");
          if (!take_host(url, buffer)) return fail("host-invalid");
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_part(c, url.is_special())) {
          // A colon with no digits after it is accepted and leaves the port unset.
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Testing after each digit keeps the sum small: at most 65535 * 10 + 9, far within
              // 32 bits however many digits follow.
              if (port > 65535) return fail("port-out-of-range");
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return fail("port-invalid");
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(
                    std::string_view(input).substr(static_cast<size_t>(pointer)))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(
                    std::string_view(input).substr(static_cast<size_t>(pointer))) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (ends_part(c, /*special=*/true)) {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first
            // path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            if (!take_host(url, buffer)) return fail("host-invalid");
            if (url.host == "localhost") url.host = "";
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (url.is_special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path:
        if (ends_part(c, url.is_special())) {
          const bool slash = c == '/' || (url.is_special() && c == '\\');
          // Dot segments are resolved as they end. When no slash follows, an empty segment keeps
          // the closing slash: "/a/b/.." becomes "/a/", not "/a".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment of a file URL can be a drive, and "C|" is stored as "C:", the
            // form that shorten_path protects.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c == ' ') {
          const int next = at(pointer + 1);
          // Only the space directly before "?" or "#" is encoded, so that the path doesn't end in
          // a bare one: two spaces there become " %20". Spaces at the end of the input are already
          // gone.
          if (next == '?' || next == '#') {
            url.path[0] += "%20";
          } else {
            url.path[0] += ' ';
          }
        } else if (c != kEof) {
          append_encoded(url.path[0], static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == kEof || c == '#') {
          // The bytes are held back unencoded and encoded together when the query ends, with the
          // set chosen by the scheme.
          const EncodeSet set = url.is_special() ? EncodeSet::special_query : EncodeSet::query;
          for (unsigned char b : buffer) append_encoded(*url.query, b, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::fragment:
        // Runs to the end of the input: "?" and a further "#" are ordinary bytes here.
        if (c != kEof)
          append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
  }
  return url;
}

}  // namespace qm::url
