// The test switch's fixture sites for the application's browser: with it,
// QUENMOOR_TEST_BROWSER_SITES ("shop.test=8123,other.test=8124") names the
// only sites the browser reaches, each looked up as a documentation address
// of its own whose connections go to that port on this machine. Read once
// at start and removed from the environment; never read in a normal start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "browser/manager.h"

namespace qm::desktop {

inline constexpr const char* kTestBrowserSitesVar = "QUENMOOR_TEST_BROWSER_SITES";

using TestSites = std::vector<std::pair<std::string, uint16_t>>;

// The sites of the variable's text, or why it was refused.
Result<TestSites, std::string> read_test_sites(std::string_view text);

// The browser's lookups and connections for the sites.
browser::BrowserManager::Options browser_options_for_sites(const TestSites& sites);

// With the switch and the variable: the options the application's browser
// is made with; none otherwise (the variable is removed either way).
std::optional<browser::BrowserManager::Options> browser_options_for_run(bool test_harness);

}  // namespace qm::desktop
