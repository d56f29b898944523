#include "core/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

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

namespace {

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
size_t utf8_sequence_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char c1 = byte(i + 1);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  return len;
}

}  // namespace

std::string slash_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    size_t len = utf8_sequence_at(path, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (path[i] == '\\') out += '/';
    else out.append(path.substr(i, len));
    i += len;
  }
  return out;
}


std::vector<CanonicalRoot> canonical_roots(const ProjectScope& scope) {
  std::vector<CanonicalRoot> roots;
  if (auto root = canonical_folder(scope.root)) roots.push_back({*root, std::nullopt});
  for (const auto& linked : scope.linked_folders) {
    if (auto path = canonical_folder(linked.path)) roots.push_back({*path, linked.name});
  }
  return roots;
}

}  // namespace qm::core
