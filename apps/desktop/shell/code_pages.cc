#include "code_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qm::desktop {
namespace {

struct Mapping {
  uintptr_t start = 0, end = 0;
  bool droppable = false;            // private, not writable, of the file asked for
  size_t resident = 0, written = 0;  // bytes
};

// The kilobytes of one "Name:   123 kB" line of smaps.
size_t kilobytes_of(const std::string& line) {
  const size_t colon = line.find(':');
  return colon == std::string::npos ? 0 : std::strtoull(line.c_str() + colon + 1, nullptr, 10);
}

std::vector<Mapping> mappings_of(const std::string& file) {
  std::vector<Mapping> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping* current = nullptr;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    int path_at = 0;
    // A mapping's own line: "start-end perms offset dev inode   path".
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) >=
            3 &&
        path_at > 0) {
      const bool ours = line.compare(path_at, std::string::npos, file) == 0;
      if (!ours) {
        current = nullptr;
        continue;
      }
      out.push_back({start, end, perms[1] != 'w' && perms[3] == 'p'});
      current = &out.back();
      continue;
    }
    if (current == nullptr) continue;
    if (line.rfind("Rss:", 0) == 0) current->resident = kilobytes_of(line) * 1024;
    // A written page of a private mapping is an anonymous copy of its own.
    if (line.rfind("Anonymous:", 0) == 0) current->written = kilobytes_of(line) * 1024;
  }
  return out;
}

}  // namespace

size_t hand_back_clean_pages_of(const std::string& file) {
  if (file.empty()) return 0;
  size_t dropped = 0;
  for (const Mapping& m : mappings_of(file)) {
    if (!m.droppable || m.written != 0 || m.resident == 0) continue;
    if (madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0)
      dropped += m.resident;
  }
  return dropped;
}

size_t hand_back_own_code_pages() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return 0;
  return hand_back_clean_pages_of(std::string(path, static_cast<size_t>(n)));
}

}  // namespace qm::desktop
