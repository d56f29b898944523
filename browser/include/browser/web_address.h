// Which web addresses the browser may open and which site an address
// belongs to. The browser never reaches the local network: a local name, a
// private or local IP address, or one that carries such an address inside
// it (IPv4-mapped, NAT64, 6to4) is refused. Sites come from the Public
// Suffix List compiled into the program; nothing is read at run time. Pure
// functions with no shared state, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "browser/error.h"

namespace qm::browser {

struct IpAddress {
  enum class Family : uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first 4

  static IpAddress v4(std::array<uint8_t, 4> octets);
  static IpAddress v6(std::array<uint8_t, 16> octets) { return {Family::v6, octets}; }
  bool operator==(const IpAddress&) const = default;
};

// Reads a URL's host text as an address: dotted IPv4 ("10.0.0.1") or
// bracketed IPv6 ("[::1]"); none for a domain name or anything else.
std::optional<IpAddress> ip_of_host(std::string_view host);

// Whether an address is private, local, or otherwise not on the public
// internet.
bool is_private_ip(const IpAddress& address);

// Whether the browser may open the URL's host.
bool is_public_host(const url::Url& url);

// An address the model gives: an absolute http or https URL on a public host.
BResult<url::Url> check_page_url(std::string_view text);

// What a person types into the address bar, with "https://" put in front
// when it carries no scheme.
BResult<url::Url> normalize_address_input(std::string_view text);

// The site an address belongs to (its registrable domain, or the IP
// address text); none when the URL has no host.
std::optional<std::string> site_of_host(const url::Url& url);

// The compressed text of an IPv6 address (lower case, the longest run of
// zero groups shortened to "::", an IPv4-mapped address ending in dotted
// IPv4), without brackets.
std::string ipv6_text(const std::array<uint8_t, 16>& bytes);

}  // namespace qm::browser
