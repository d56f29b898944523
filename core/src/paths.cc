#include "core/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/unicode.h"

namespace qm::core {
namespace {

// Opens the folder without asking for read or write access (O_PATH) and
// reads back the path the kernel holds for it, so links are resolved and
// the name is the file system's own.
std::optional<std::filesystem::path> canonical_folder(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(text, ec);
  if (ec) return std::nullopt;
  int fd = ::open(absolute.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
  std::optional<std::filesystem::path> out;
  if (n > 0) {
    out = std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
  } else if (char* real = ::realpath(absolute.c_str(), nullptr)) {
    out = std::filesystem::path(real);
    ::free(real);
  }
  ::close(fd);
  return out;
}

}  // namespace

// Linux separates names with "/" only and a backslash is a byte of a name,
// so there is nothing to turn; names that are not text are shown with
// U+FFFD in place of each bad byte.
std::string slash_path(std::string_view path) { return unicode::lossy(path); }

std::vector<CanonicalRoot> canonical_roots(const ProjectScope& scope) {
  std::vector<CanonicalRoot> roots;
  if (auto root = canonical_folder(scope.root)) roots.push_back({*root, std::nullopt});
  for (const auto& linked : scope.linked_folders) {
    if (auto path = canonical_folder(linked.path)) roots.push_back({*path, linked.name});
  }
  return roots;
}

}  // namespace qm::core
