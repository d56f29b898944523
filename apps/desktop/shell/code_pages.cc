/*
 * Finds this process's mapped files in /proc/self/smaps and asks the kernel to drop the resident
 * pages of those that hold nothing written. The hand-back calls differ in the path predicate they
 * use, and all of them end in hand_back_clean_pages_where, which reads the maps once, filters the
 * mappings and advises them away one by one. No state is kept between calls.
 */
#include "code_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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
  // For "Rss:  132 kB" the number after the colon reads as 132 and the unit is left unread;
  // without a colon the answer is 0.
  const size_t colon = line.find(':');
  return colon == std::string::npos ? 0 : std::strtoull(line.c_str() + colon + 1, nullptr, 10);
}

std::vector<Mapping> mappings_where(const std::function<bool(std::string_view)>& wanted) {
  std::vector<Mapping> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping* current = nullptr;
  while (std::getline(smaps, line)) {
    // Detail lines fail the scan below: "Anonymous:" offers the hex digit A but no dash, so a
    // single field is read. A mapping without a path passes it with an empty one.
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    int path_at = 0;
    // A mapping's own line: "start-end perms offset dev inode   path".
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) >=
            3 &&
        path_at > 0) {
      const bool ours = wanted(std::string_view(line).substr(static_cast<size_t>(path_at)));
      if (!ours) {
        current = nullptr;
        continue;
      }
      // "r-xp" is droppable; "rw-p" is writable and "r--s" is shared, so neither of them is.
      out.push_back({start, end, perms[1] != 'w' && perms[3] == 'p'});
      // Taken anew after each push, since growth moves the elements.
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

// This program's executable as the maps name it; empty when unknown.
std::string own_executable() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminator and cuts a long path silently, so a full buffer counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return {};
  return std::string(path, static_cast<size_t>(n));
}

}  // namespace

size_t hand_back_clean_pages_of(const std::string& file) {
  // Anonymous mappings have an empty path, so an empty name would match them all.
  if (file.empty()) return 0;
  return hand_back_clean_pages_where([&file](std::string_view path) { return path == file; });
}

size_t hand_back_clean_pages_where(const std::function<bool(std::string_view path)>& wanted) {
  size_t dropped = 0;
  for (const Mapping& m : mappings_where(wanted)) {
    if (!m.droppable || m.written != 0 || m.resident == 0) continue;
    // The sum uses the Rss read beforehand, so it tells what was resident then, not what the
    // kernel freed.
    if (madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0)
      dropped += m.resident;
  }
  return dropped;
}

size_t hand_back_own_code_pages() { return hand_back_clean_pages_of(own_executable()); }

std::span<const std::string_view> own_work_libraries() {
  static constexpr std::string_view kLibraries[] = {
      "libsqlite3",
      "libcrypto",
      "libnettle",
      "libyaml-cpp",
      "libarchive",
      "libzip",
      "libdeflate",
      "libgumbo",
      "libre2",
      "libsodium",
      "libdate-tz",
      "libbrotlidec",
      "libbrotlicommon",
      "libsecret-1",
      "libseccomp",
      "libayatana-appindicator3",
      "libayatana-indicator3",
      "libayatana-ido3-0.4",
      "libdbusmenu-glib",
      "libdbusmenu-gtk3",
  };
  return kLibraries;
}

std::span<const std::string_view> idle_engine_libraries() {
  static constexpr std::string_view kLibraries[] = {
      "libflite",
      "libflite_cmulex",
      "libflite_usenglish",
      "libflite_cmu_grapheme_lang",
      "libflite_cmu_grapheme_lex",
      "libflite_cmu_indic_lang",
      "libflite_cmu_indic_lex",
      "libflite_cmu_time_awb",
      "libflite_cmu_us_awb",
      "libflite_cmu_us_kal",
      "libflite_cmu_us_kal16",
      "libflite_cmu_us_rms",
      "libflite_cmu_us_slt",
  };
  return kLibraries;
}

// For "libzip", the file "libzip.so.4" matches. "libflite_cmu_us_kal" does not take
// "libflite_cmu_us_kal16.so.1", as the rest, "16.so.1", does not begin with ".so".
bool is_one_of_libraries(std::string_view path, std::span<const std::string_view> libraries) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const std::string_view library : libraries) {
    if (name.size() > library.size() && name.substr(0, library.size()) == library &&
        name.substr(library.size()).starts_with(".so"))
      return true;
  }
  return false;
}

size_t hand_back_program_pages(const std::string& executable,
                               std::span<const std::string_view> libraries) {
  return hand_back_clean_pages_where([&](std::string_view file) {
    // An empty executable name is not compared, or it would match anonymous mappings; the
    // libraries are still tried.
    return (!executable.empty() && file == executable) || is_one_of_libraries(file, libraries);
  });
}

size_t hand_back_start_pages() {
  // Read once here, not for each mapping the predicate sees.
  const std::string executable = own_executable();
  return hand_back_clean_pages_where([&](std::string_view file) {
    return (!executable.empty() && file == executable) ||
           is_one_of_libraries(file, own_work_libraries()) ||
           is_one_of_libraries(file, idle_engine_libraries());
  });
}

}  // namespace qm::desktop
