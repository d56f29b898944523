/*
 * Reads connector settings from the environment, and lets a variable replace a host only in a test
 * harness and only with a loopback https origin.
 */
#include "connectors_common/settings.h"

#include <cstdlib>

#include "base/unicode.h"
#include "base/url.h"

namespace qm::connectors {

std::optional<std::string> env_setting(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!unicode::is_valid(value)) return std::nullopt;
  value = unicode::trim_white_space(value);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> loopback_https_origin(std::string_view text) {
  return url::loopback_origin(text, {"https"});
}

std::string host_for_run(bool test_harness, const char* var, std::string fallback) {
  auto value = env_setting(var);
  // Removed whether or not it is used; env_setting has already copied the value, so nothing points
  // into the environment.
  unsetenv(var);
  if (!test_harness || !value) return fallback;
  if (auto origin = loopback_https_origin(*value)) return *origin;
  return fallback;
}

}  // namespace qm::connectors
