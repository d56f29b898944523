// The one policy on which web addresses may be reached from this program:
// web research's page reads and the browser both ask it. Nothing on the
// local network is public: no local name, no private, local, shared,
// multicast or broadcast address, and no IPv6 address that carries such an
// IPv4 address inside it (IPv4-compatible, IPv4-mapped and -translated,
// NAT64, 6to4). Pure functions with no shared state, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/url.h"

namespace qm::net {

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

// The longest web address any of the program's address checks takes,
// measured on its encoded form: the one a request carries, which
// percent-encoding can make three times the typed text.
inline constexpr size_t kLongestAddress = 8192;
// Typed text longer than this is refused before it is parsed: no address
// of it encodes within the cap but one made mostly of what the parser
// drops.
inline constexpr size_t kLongestAddressText = 4 * kLongestAddress;

// Whether an address is past the cap: its text before it is parsed, or,
// once parsed, its encoded form.
bool address_too_long(std::string_view text);
bool address_too_long(const url::Url& url);

enum class HostVerdict : uint8_t {
  public_host,
  no_host,          // the address names no host
  private_address,  // an IP address that is not public
  local_name,       // a name that stays on this machine or its network
};

// The verdict on a parsed URL's host (the parser's serialised form). A
// domain is judged without any of its trailing dots and in ASCII lower
// case; a name of one label is local, and so is one that, without its
// trailing dots, reads as a private IP address.
HostVerdict judge_host(const url::Url& url);

inline bool is_public_host(const url::Url& url) {
  return judge_host(url) == HostVerdict::public_host;
}

}  // namespace qm::net
