/*
 * Turns the address a model gives into the one that is sent. page_address checks length, syntax,
 * parsed length, scheme and host in that order, and the first failure ends it with a sentence. It
 * then drops credentials, masks the query and fragment through masked_form, and measures the
 * result again. The path is not masked.
 */
#include "base/url.h"
#include "base/web_address_policy.h"
#include "hooks/redaction.h"
#include "search/web_tools.h"

namespace qm::search {
namespace {

constexpr const char* kPrivateAddress = "private network addresses are not allowed";
constexpr const char* kLocalHost = "local network hosts are not allowed";
constexpr const char* kNoHost = "URL must include a host";

}  // namespace

std::optional<std::string> refused_host(const url::Url& url) {
  switch (net::judge_host(url)) {
    case net::HostVerdict::public_host:
      return std::nullopt;
    case net::HostVerdict::no_host:
      return std::string(kNoHost);
    case net::HostVerdict::private_address:
      return std::string(kPrivateAddress);
    case net::HostVerdict::local_name:
      return std::string(kLocalHost);
  }
  // A verdict outside the four cases is refused as well, never let through.
  return std::string(kNoHost);
}

// Masking works on decoded names and values, so percent escapes do not hide an identifier from it.
// A result of none lets the caller keep the original spelling, which encoding again could alter.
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
  const std::string too_long = "URL is longer than " + std::to_string(kLongestAddress) +
                               " bytes; ask for the page at a shorter address";
  if (net::address_too_long(text)) return Err(too_long);
  auto parsed = url::parse(text);
  if (!parsed) return Err(std::string("invalid URL"));
  // Parsing can lengthen an address, for instance by percent-encoding, so the parsed form is
  // measured too.
  if (net::address_too_long(*parsed)) return Err(too_long);
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Err(std::string("only http and https URLs can be read"));
  if (auto refused = refused_host(*parsed)) return Err(std::move(*refused));
  // A user name and password in the address would reach Firecrawl and the
  // site as they stand; the page is asked for without them.
  const bool credentials = !parsed->username.empty() || !parsed->password.empty();
  parsed->username.clear();
  parsed->password.clear();
  bool redacted = false;
  // An absent part stays absent, and a present one is replaced only when masking changed it.
  for (std::optional<std::string>* part : {&parsed->query, &parsed->fragment}) {
    if (!*part) continue;
    if (auto masked = masked_form(**part)) {
      **part = std::move(*masked);
      redacted = true;
    }
  }
  std::string href = parsed->href();
  // Masking what identifies the user can make the address sent longer.
  if (href.size() > kLongestAddress) return Err(too_long);
  return PageAddress{std::move(href), redacted, credentials};
}

}  // namespace qm::search
