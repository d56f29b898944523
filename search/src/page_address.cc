#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include "base/url.h"
#include "hooks/redaction.h"
#include "search/web_tools.h"

namespace qm::search {
namespace {

constexpr const char* kPrivateAddress = "private network addresses are not allowed";
constexpr const char* kLocalHost = "local network hosts are not allowed";

bool in_prefix(uint32_t address, uint32_t network, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (address & mask) == network;
}

bool private_v4(uint32_t a) {
  return a == 0 || in_prefix(a, 0x0A000000, 8) || in_prefix(a, 0x7F000000, 8) ||
         in_prefix(a, 0xA9FE0000, 16) || in_prefix(a, 0xAC100000, 12) ||
         in_prefix(a, 0xC0A80000, 16);
}

bool private_v6(const std::array<uint8_t, 16>& a) {
  bool leading_zeros = true;
  for (int i = 0; i < 15; ++i) leading_zeros = leading_zeros && a[i] == 0;
  if (leading_zeros && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if ((a[0] & 0xFE) == 0xFC) return true;                        // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;        // fe80::/10
  bool mapped = true;                                            // ::ffff:0:0/96
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  mapped = mapped && a[10] == 0xFF && a[11] == 0xFF;
  if (mapped) {
    return private_v4(uint32_t{a[12]} << 24 | uint32_t{a[13]} << 16 | uint32_t{a[14]} << 8 | a[15]);
  }
  return false;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::optional<std::string> refused_host(const std::optional<std::string>& host) {
  if (!host || host->empty()) return std::string("URL must include a host");
  const std::string& h = *host;
  if (h.front() == '[' && h.back() == ']') {
    std::array<uint8_t, 16> bytes{};
    const std::string inner = h.substr(1, h.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) == 1 && private_v6(bytes))
      return std::string(kPrivateAddress);
    return std::nullopt;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    if (private_v4(ntohl(v4.s_addr))) return std::string(kPrivateAddress);
    return std::nullopt;
  }
  std::string name;
  for (char c : h) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  // A trailing dot names the same host.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || ends_with(name, ".localhost") || ends_with(name, ".local") ||
      ends_with(name, ".internal"))
    return std::string(kLocalHost);
  return std::nullopt;
}

std::optional<std::string> masked_form(std::string_view part) {
  url::FormPairs pairs = url::form_decode(part);
  bool changed = false;
  for (auto& [name, value] : pairs) {
    for (std::string* text : {&name, &value}) {
      hooks::Redacted masked = hooks::redact_identifiers(*text);
      if (masked.replacements.empty()) continue;
      *text = std::move(masked.text);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return url::form_encode(pairs);
}

Result<PageAddress, std::string> page_address(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return Err(std::string("invalid URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Err(std::string("only http and https URLs can be read"));
  if (auto refused = refused_host(parsed->host)) return Err(std::move(*refused));
  bool redacted = false;
  for (std::optional<std::string>* part : {&parsed->query, &parsed->fragment}) {
    if (!*part) continue;
    if (auto masked = masked_form(**part)) {
      **part = std::move(*masked);
      redacted = true;
    }
  }
  return PageAddress{parsed->href(), redacted};
}

}  // namespace qm::search
