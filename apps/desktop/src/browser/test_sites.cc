#include "desktop/browser/test_sites.h"

#include <unistd.h>

#include <cstdlib>

#include "base/log.h"

namespace qm::desktop {
namespace {

constexpr size_t kMaxText = 4096;
constexpr size_t kMaxSites = 32;

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return name.find("..") == std::string_view::npos;
}

// 203.0.113.1, .2, ...: one documentation address per site.
browser::IpAddress address_of(size_t index) {
  // The first site gets .1 and the last possible one .32, as kMaxSites keeps the index below 32
  // and the cast in range.
  return browser::IpAddress::v4({203, 0, 113, static_cast<uint8_t>(index + 1)});
}

}  // namespace

Result<TestSites, std::string> read_test_sites(std::string_view text) {
  if (text.size() > kMaxText) return Err(std::string("the test sites are too long"));
  TestSites sites;
  size_t start = 0;
  while (start <= text.size()) {
    // The last entry has no comma, so end falls back to the text's size and start then passes it,
    // which ends the loop. Empty entries are skipped: "a=80,,b=81" gives two sites.
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) {
      if (end == text.size()) break;
      continue;
    }
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos)
      return Err("a test site has no port: " + std::string(entry));
    const std::string_view name = entry.substr(0, equals);
    const std::string_view port_text = entry.substr(equals + 1);
    if (!is_host_name(name)) return Err("not a site name: " + std::string(name));
    uint32_t port = 0;
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    // "00080" is accepted as 80.
    if (port_text.empty() || port_text.size() > 5)
      return Err("not a port: " + std::string(port_text));
    for (const char c : port_text) {
      if (c < '0' || c > '9') return Err("not a port: " + std::string(port_text));
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return Err("not a port: " + std::string(port_text));
    if (sites.size() == kMaxSites) return Err(std::string("too many test sites"));
    sites.emplace_back(std::string(name), static_cast<uint16_t>(port));
  }
  return sites;
}

browser::BrowserManager::Options browser_options_for_sites(const TestSites& sites) {
  browser::BrowserManager::Options options;
  options.as_root = ::geteuid() == 0;
  options.resolver =
      [sites](const std::string& name) -> std::optional<std::vector<browser::IpAddress>> {
    // The first match wins, so a repeated name resolves to its earliest entry.
    for (size_t i = 0; i < sites.size(); ++i)
      if (sites[i].first == name) return std::vector<browser::IpAddress>{address_of(i)};
    return std::nullopt;
  };
  options.dialer = [sites](const browser::Endpoint& checked) -> std::optional<browser::Endpoint> {
    for (size_t i = 0; i < sites.size(); ++i)
      if (checked.address == address_of(i))
        return browser::Endpoint{browser::IpAddress::v4({127, 0, 0, 1}), sites[i].second};
    return std::nullopt;
  };
  return options;
}

std::optional<browser::BrowserManager::Options> browser_options_for_run(bool test_harness) {
  const char* value = std::getenv(kTestBrowserSitesVar);
  // Copied before the variable is unset, because the pointer from getenv may not survive that. The
  // variable is removed even when the run is no test.
  const std::optional<std::string> text = value ? std::optional<std::string>(value) : std::nullopt;
  ::unsetenv(kTestBrowserSitesVar);
  if (!test_harness || !text) return std::nullopt;
  auto sites = read_test_sites(*text);
  if (!sites.ok()) {
    log::warn("desktop::browser", "the test sites were refused: " + sites.error());
    return std::nullopt;
  }
  return browser_options_for_sites(*sites);
}

}  // namespace qm::desktop
