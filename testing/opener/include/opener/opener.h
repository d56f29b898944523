// The browser's part of a sign-in, for tests: GET the consent address
// (trusting the test authority), then GET the address its 302 names, and
// keep that page. Blocks the caller; any thread.
#pragma once

#include <functional>
#include <string>

namespace qm::testing {

struct OpenedPage {
  std::string redirect;  // the address the consent page sent the browser to
  int status = 0;        // of the page at that address; 0 when none came
  std::string body;
  std::string error;  // what went wrong, when something did
};

using Alter = std::function<std::string(std::string)>;

// `alter` may change the consent address before it is opened (a hostile
// page in the middle); `alter_redirect` the address the browser is sent
// to (which loopback address "localhost" is reached on).
OpenedPage open_in_test_browser(const std::string& consent_url, const std::string& ca_pem,
                                const Alter& alter = {}, const Alter& alter_redirect = {});

}  // namespace qm::testing
