/*
 * Turns text into an address the browser may open, or into the message that refuses it, and turns
 * a host into the site it belongs to. Both entry checks go the same way: the length cap, the
 * parse, the cap again on the parsed address, the scheme, then the public host test. They differ
 * in how they treat text with no scheme and in their messages. Site names rest on a public suffix
 * list that is loaded on first use and shared from then on.
 */
#include "browser/web_address.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/unicode.h"

extern "C" const unsigned char qm_public_suffix_dafsa[];
extern "C" const unsigned char qm_public_suffix_dafsa_end[];

namespace qm::browser {
namespace {

constexpr std::string_view kNotAnAddressPrefix = "Type a web address, like ";
constexpr std::string_view kExampleDomain = "example.com";

std::string type_an_address() {
  return std::string(kNotAnAddressPrefix) + std::string(kExampleDomain);
}

// Loaded once from the compiled-in bytes; libpsl only reads it afterwards,
// so every thread may share it.
const psl_ctx_t* suffix_list() {
  // The static's initializer runs once even when threads arrive together. A failed load stays null
  // for the rest of the process, and site_of_host then answers with the whole host name.
  static const psl_ctx_t* const list = [] {
    const size_t size = static_cast<size_t>(qm_public_suffix_dafsa_end - qm_public_suffix_dafsa);
    // fmemopen takes a pointer to non-const, but mode "r" does not write, so the constant bytes
    // stay as they are.
    FILE* stream = fmemopen(const_cast<unsigned char*>(qm_public_suffix_dafsa), size, "r");
    if (stream == nullptr) return static_cast<psl_ctx_t*>(nullptr);
    psl_ctx_t* loaded = psl_load_fp(stream);
    std::fclose(stream);
    return loaded;
  }();
  return list;
}

// Joins two bytes, high one first: 0x20 and 0x01 give 0x2001. i must stay below 8.
uint16_t group(const std::array<uint8_t, 16>& x, size_t i) {
  return static_cast<uint16_t>(x[2 * i] << 8 | x[2 * i + 1]);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A domain host as the policy compares it: trailing dots gone, ASCII lower case.
std::string comparable_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lower_ascii(host);
}

bool has_inner_white_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size())
    if (unicode::is_white_space(unicode::next(text, i))) return true;
  return false;
}

bool carries_scheme(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return true;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!is_ascii_letter(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // A digit after the colon means a port, so localhost:8080 has no scheme while mailto:a has one;
  // a colon that ends the text counts as a scheme's.
  return colon + 1 == text.size() || !is_ascii_digit(text[colon + 1]);
}

bool is_web_scheme(const url::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

// A longer address is refused before it is read, by every check of ours.
std::string too_long() {
  return "URL is longer than " + std::to_string(net::kLongestAddress) +
         " bytes; open the page at a shorter address";
}

}  // namespace

BResult<url::Url> check_page_url(std::string_view text) {
  if (net::address_too_long(text)) return fail(too_long());
  auto url = url::parse(unicode::trim_white_space(text));
  if (!url) return fail("invalid URL");
  if (net::address_too_long(*url)) return fail(too_long());
  if (!is_web_scheme(*url)) return fail("only http and https pages can be opened");
  if (!is_public_host(*url))
    return fail("local network addresses can't be opened in the Quenmoor browser");
  return std::move(*url);
}

BResult<url::Url> normalize_address_input(std::string_view text) {
  if (net::address_too_long(text)) return fail(too_long());
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty() || has_inner_white_space(trimmed)) return fail(type_an_address());
  auto url =
      carries_scheme(trimmed) ? url::parse(trimmed) : url::parse("https://" + std::string(trimmed));
  if (!url) return fail(type_an_address());
  if (net::address_too_long(*url)) return fail(too_long());
  if (!is_web_scheme(*url))
    return fail("Only web pages (http and https addresses) can be opened here");
  if (!url->host || url->host->empty()) return fail(type_an_address());
  if (is_public_host(*url)) return std::move(*url);
  const std::string& host = *url->host;
  const std::string local =
      "Quenmoor's browser opens public websites only, not local network addresses like ";
  // The refusal names the host when it is an IP address, has a dot or is localhost; a refused
  // single word such as printer gets the prompt for an address instead.
  if (ip_of_host(host)) return fail(local + host);
  if (host.find('.') != std::string::npos || host == "localhost") return fail(local + host);
  return fail(type_an_address());
}

std::optional<std::string> site_of_host(const url::Url& url) {
  if (!url.host || url.host->empty()) return std::nullopt;
  const std::string& host = *url.host;
  if (const auto ip = ip_of_host(host)) {
    if (ip->family == IpAddress::Family::v6) return "[" + ipv6_text(ip->bytes) + "]";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, ip->bytes.data(), text, sizeof text);
    return std::string(text);
  }
  std::string name = comparable_name(host);
  if (name.empty()) return name;
  const psl_ctx_t* list = suffix_list();
  // A name libpsl cannot read (an inner NUL) has no suffix to find.
  if (list == nullptr || name.find('\0') != std::string::npos) return name;
  // The result points into name's own buffer, so it is copied before name goes.
  const char* registrable = psl_registrable_domain(list, name.c_str());
  if (registrable == nullptr) return name;
  return std::string(registrable);
}

std::string ipv6_text(const std::array<uint8_t, 16>& bytes) {
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = group(bytes, i);
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) {
    char v4[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, bytes.data() + 12, v4, sizeof v4);
    return std::string("::ffff:") + v4;
  }
  // The first longest run of two or more zero groups becomes "::".
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison lets the first of two equal runs win: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. A lone zero group stays 0.
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  char piece[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i steps over the last zero group: a run of two at 2 moves i to 3 here,
      // then to 4.
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(piece, sizeof piece, "%x", groups[i]);
    out += piece;
  }
  return out;
}

}  // namespace qm::browser
