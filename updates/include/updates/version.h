// Semantic versions as update feeds and bundles write them: MAJOR.MINOR.PATCH
// with an optional pre-release after "-" and build metadata after "+".
// Numbers carry no leading zero and fit 64 bits; identifiers are non-empty
// runs of ASCII letters, digits and hyphens. Pure values, safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::updates {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // the dot-separated pre-release identifiers
  std::string build;             // the metadata after "+", as written

  // Every part equal, build metadata included.
  bool operator==(const Version&) const = default;
};

// The version `text` writes, or none when it is not a semantic version
// (leading zeros, empty identifiers, other characters, a leading "v").
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers, then a pre-release sorts before its release and
// identifiers compare as the versioning rules say; build metadata is ignored.
std::strong_ordering precedence(const Version& a, const Version& b);

// Whether `offered` should replace `current`: strictly greater precedence.
bool is_newer(const Version& offered, const Version& current);

std::string version_text(const Version& v);

}  // namespace qm::updates
