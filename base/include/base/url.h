// Web addresses by the WHATWG URL Standard: the parser browsers use, so an
// address means here what it means to the page, the browser and the server.
// Hosts are lower-cased and converted to ASCII (IDNA), numeric hosts in hex,
// octal or dotless forms become dotted IPv4, IPv6 is compressed, default
// ports are dropped and paths resolved. Pure functions and plain values, safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: a domain, dotted IPv4, "[v6]", or ""
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  bool opaque_path = false;         // "mailto:x": the path is one string, not segments
  std::vector<std::string> path;    // segments; one entry when opaque_path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  // The serialisation (the address as browsers show it in `href`).
  std::string href() const;
  // The parts as the URL interface gives them ("http:", "example.com:8080", ...).
  std::string protocol() const { return scheme + ":"; }
  std::string hostname() const { return host.value_or(""); }
  std::string host_and_port() const;
  std::string port_text() const { return port ? std::to_string(*port) : std::string(); }
  std::string pathname() const;
  std::string search() const { return query && !query->empty() ? "?" + *query : std::string(); }
  std::string hash() const {
    return fragment && !fragment->empty() ? "#" + *fragment : std::string();
  }
  bool operator==(const Url&) const = default;
};

// Parses `input` (UTF-8), relative to `base` when given. None when the text
// is not a valid address; then `why`, when given, receives the standard's
// name of the validation error that stopped it ("host-missing", ...).
std::optional<Url> parse(std::string_view input, const Url* base = nullptr,
                         std::string* why = nullptr);

// The host parser on its own: a host's text gives its serialised ASCII form,
// or none ("EXAMPLE.com" -> "example.com", "0x7f.1" -> "127.0.0.1").
std::optional<std::string> parse_host(std::string_view input, bool is_opaque = false);

// The special schemes' default ports (http 80, https 443, ws 80, wss 443,
// ftp 21); none for every other scheme.
std::optional<uint16_t> default_port(std::string_view scheme);

// A host as the parser writes it out that is a loopback number: 127.x.x.x
// or [::1]. A name is never one: it could be made to resolve elsewhere.
bool is_loopback_number(std::string_view host);
// "scheme://host:port" of `text`, or none: an address of a scheme in
// `schemes` on a loopback number, with nothing besides scheme, host and port.
std::optional<std::string> loopback_origin(std::string_view text,
                                           const std::vector<std::string_view>& schemes);

// application/x-www-form-urlencoded, as forms and query strings carry it:
// pairs joined by "&", name and value by "=", a space written as "+" and
// every byte but ASCII letters, digits and "*-._" percent-escaped. Decoding
// skips empty pieces, reads "+" as a space, undoes the escapes (a broken one
// stays as it is) and replaces invalid UTF-8 with U+FFFD; it never fails,
// and what encoding writes it reads back unchanged.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
std::string form_encode(const FormPairs& pairs);
std::string form_encode_component(std::string_view text);
FormPairs form_decode(std::string_view input);

}  // namespace qm::url
