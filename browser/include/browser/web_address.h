// Which web addresses the browser may open and which site an address
// belongs to. The browser never reaches the local network: what the
// program's address policy does not count as public is refused. Sites come from the Public
// Suffix List compiled into the program; nothing is read at run time. Pure
// functions with no shared state, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "base/web_address_policy.h"
#include "browser/error.h"

namespace qm::browser {

// The address policy is the program's one (base/web_address_policy.h),
// shared with web research; these names keep the browser's callers as
// they were.
using net::ip_of_host;
using net::IpAddress;
using net::is_private_ip;
using net::is_public_host;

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
