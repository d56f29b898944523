/*
 * Reads semantic versions strictly and puts them in order. parse_version takes the text apart from
 * its right end: build, then pre-release, then the three numbers. precedence() relies on what the
 * parser refused, such as leading zeros, and ignores the build, which is kept only for
 * version_text.
 */
#include "updates/version.h"

#include <charconv>

namespace qm::updates {
namespace {

bool all_digits(std::string_view s) {
  // An empty part is no number, which also refuses "1..3".
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars reports a value beyond 64 bits as an error: 18446744073709551615 passes and one
  // more fails.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Gives at least one part, even for empty text, and keeps empty parts: "a..b" gives "a", "" and
  // "b", so that the callers can refuse the empty one.
  for (;;) {
    const size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.size() > 256) return std::nullopt;
  Version v;
  std::string_view rest = text;
  // The build goes first because it may hold a dash itself: in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (auto part : split_dots(build))
      if (!identifier_chars(part)) return std::nullopt;
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates: "1.0.0-a-b.0" has the core "1.0.0" and the identifiers "a-b"
  // and "0".
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(dash + 1))) {
      if (!identifier_chars(part)) return std::nullopt;
      // "0" and "01a" pass, "01" does not. precedence() needs this to compare numbers by their
      // length.
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      v.pre.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks its own pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    // Numbers are compared as text, so they may exceed 64 bits: "9" is below "10" by length, and
    // "10" below "12" by its characters.
    if (xn && yn) {
      // No leading zeros, so the longer one is the larger number.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters, so "1" comes before "alpha".
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // The shared identifiers are equal here, so the longer list wins: rc.1 is below rc.1.1.
  return a.pre.size() <=> b.pre.size();
}

bool is_newer(const Version& offered, const Version& current) {
  return precedence(offered, current) == std::strong_ordering::greater;
}

std::string version_text(const Version& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace qm::updates
