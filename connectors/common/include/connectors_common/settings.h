// Settings a connector reads from the environment: a trimmed variable, and
// the loopback https address that stands in for a provider's host in a run
// with the test switch. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::connectors {

// The variable's value with Unicode white space trimmed from both ends;
// none when unset, not valid UTF-8 or empty after trimming.
std::optional<std::string> env_setting(const char* name);

// "https://<loopback number>[:port]" of `text`, or none: https only, a host
// written as a loopback number, nothing besides scheme, host and port.
std::optional<std::string> loopback_https_origin(std::string_view text);

// `fallback`, or with `test_harness` the loopback https origin the variable
// names. The variable leaves the environment either way, so no process
// started later sees it.
std::string host_for_run(bool test_harness, const char* var, std::string fallback);

}  // namespace qm::connectors
