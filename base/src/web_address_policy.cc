#include "base/web_address_policy.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace qm::net {
namespace {

bool is_private_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if (a == 0 || a == 10 || a == 127) return true;
  if (a == 100 && (b & 0xC0) == 0x40) return true;  // shared address space
  if (a == 169 && b == 254) return true;
  if (a == 172 && (b & 0xF0) == 0x10) return true;
  if (a == 192 && b == 168) return true;
  if (a == 192 && b == 0 && c == 0) return true;  // protocol assignments
  if (a == 198 && (b & 0xFE) == 18) return true;  // benchmarking
  if ((a & 0xF0) == 224) return true;             // multicast
  // Reserved, with the broadcast address at its end: no public host, and
  // what a network does with it is its own.
  (void)d;
  return (a & 0xF0) == 240;
}

bool is_private_v4_at(const std::array<uint8_t, 16>& x, size_t i) {
  return is_private_v4(x[i], x[i + 1], x[i + 2], x[i + 3]);
}

uint16_t group(const std::array<uint8_t, 16>& x, size_t i) {
  return static_cast<uint16_t>(x[2 * i] << 8 | x[2 * i + 1]);
}

bool is_private_v6(const std::array<uint8_t, 16>& x) {
  const bool first_four_zero =
      group(x, 0) == 0 && group(x, 1) == 0 && group(x, 2) == 0 && group(x, 3) == 0;
  // IPv4-compatible and IPv4-mapped (:: and ::1 among them), and the
  // IPv4-translated form ::ffff:0:a.b.c.d of stateless translators.
  if (first_four_zero && group(x, 4) == 0 && (group(x, 5) == 0 || group(x, 5) == 0xFFFF))
    return is_private_v4_at(x, 12);
  if (first_four_zero && group(x, 4) == 0xFFFF && group(x, 5) == 0) return is_private_v4_at(x, 12);
  const uint16_t g0 = group(x, 0);
  if ((g0 & 0xFE00) == 0xFC00) return true;  // unique local
  if ((g0 & 0xFFC0) == 0xFE80) return true;  // link-local
  if ((g0 & 0xFFC0) == 0xFEC0) return true;  // site-local
  if ((g0 & 0xFF00) == 0xFF00) return true;  // multicast
  // 6to4 carries the IPv4 address of its relay right after the prefix.
  if (g0 == 0x2002) return is_private_v4_at(x, 2);
  // NAT64: the well-known prefix and the local-use one, whose translators
  // place the IPv4 address in the last 32 bits as the well-known one does.
  if (g0 == 0x0064 && group(x, 1) == 0xFF9B) {
    const bool well_known =
        group(x, 2) == 0 && group(x, 3) == 0 && group(x, 4) == 0 && group(x, 5) == 0;
    if (well_known || group(x, 2) == 1) return is_private_v4_at(x, 12);
  }
  return false;
}

std::string comparable_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Names the system resolver answers from its own table or keeps on the
// local network, whatever the DNS says.
bool is_local_name(std::string_view name) {
  if (name.find('.') == std::string_view::npos) return true;  // localhost, ip6-localhost, intranet
  // Home networks' own domains: home.arpa, and the lan their routers hand out.
  if (name == "home.arpa") return true;
  for (std::string_view tail :
       {".localhost", ".local", ".internal", ".localdomain", ".localdomain6", ".home.arpa", ".lan"})
    if (ends_with(name, tail)) return true;
  return false;
}

}  // namespace

IpAddress IpAddress::v4(std::array<uint8_t, 4> octets) {
  IpAddress address;
  address.family = Family::v4;
  std::memcpy(address.bytes.data(), octets.data(), 4);
  return address;
}

std::optional<IpAddress> ip_of_host(std::string_view host) {
  // inet_pton wants a terminated string; a longer text is no address.
  if (host.empty() || host.size() > 64 || host.find('\0') != std::string_view::npos)
    return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    const std::string inner(host.substr(1, host.size() - 2));
    std::array<uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    return IpAddress::v6(bytes);
  }
  const std::string text(host);
  std::array<uint8_t, 4> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return IpAddress::v4(bytes);
}

bool is_private_ip(const IpAddress& address) {
  if (address.family == IpAddress::Family::v4) return is_private_v4_at(address.bytes, 0);
  return is_private_v6(address.bytes);
}

HostVerdict judge_host(const url::Url& url) {
  if (!url.host || url.host->empty()) return HostVerdict::no_host;
  if (const auto ip = ip_of_host(*url.host))
    return is_private_ip(*ip) ? HostVerdict::private_address : HostVerdict::public_host;
  const std::string name = comparable_name(*url.host);
  if (name.empty()) return HostVerdict::local_name;
  // "127.0.0.1.." is no IPv4 address to the URL parser, yet a resolver
  // that drops the dots reads it as one.
  if (const auto ip = ip_of_host(name); ip && is_private_ip(*ip))
    return HostVerdict::private_address;
  return is_local_name(name) ? HostVerdict::local_name : HostVerdict::public_host;
}

bool address_too_long(std::string_view text) { return text.size() > kLongestAddressText; }

bool address_too_long(const url::Url& url) { return url.href().size() > kLongestAddress; }

}  // namespace qm::net
