/*
 * Reads memory figures from /proc as text and turns kilobytes into megabytes. One path finds the
 * processes under a root by their parent ids and takes each one's totals; the other walks a single
 * process's regions, summing them by name or joining neighbouring unnamed ones. The files are read
 * while the processes run, so one that has gone or cannot be read yields no entry or an empty
 * list, not an error.
 */
#include "process_memory.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace qm::bench {
namespace {

// The parent of `pid` from /proc/<pid>/stat, whose command name (in
// parentheses) may itself hold spaces and parentheses: the fields after the
// last ')' are "state ppid ...".
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // Searching from the end copes with a name that holds a parenthesis: in "42 (a) b) S 7" the text
  // after the last one is " S 7", which gives parent 7.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  long ppid = -1;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

bool read_memory(ProcessMemory& m) {
  const std::string dir = "/proc/" + std::to_string(m.pid);
  std::ifstream comm(dir + "/comm");
  std::getline(comm, m.name);
  std::ifstream in(dir + "/smaps_rollup");
  if (!in) return false;
  std::string key;
  long kb = 0;
  bool any = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The heading line of smaps_rollup has an address range and permissions where a key and a
    // number are expected, so it fails to parse and is skipped here.
    if (!(fields >> key >> kb)) continue;
    if (key == "Rss:") {
      m.rss_mb = static_cast<double>(kb) / 1024;
      any = true;
    } else if (key == "Pss:") {
      m.pss_mb = static_cast<double>(kb) / 1024;
    }
  }
  // True only if an Rss line was found, so process_tree_memory leaves out a process that has a
  // name but no memory figures.
  return any;
}

// The first line of a region in /proc/<pid>/smaps:
// "start-end perms offset dev inode [name]".
struct RegionLine {
  unsigned long start = 0, end = 0;
  std::string perms, name;  // name "[anon]" for an unnamed region
};

std::optional<RegionLine> region_line(const std::string& line) {
  std::istringstream fields(line);
  std::string range, perms, offset, dev, inode, name;
  if (!(fields >> range >> perms >> offset >> dev >> inode)) return std::nullopt;
  const size_t dash = range.find('-');
  // Tells a region's first line from the attribute lines below it. Most of those have fewer than
  // five fields, but VmFlags can have more, and it is turned away for having no dash in its first
  // word.
  if (dash == std::string::npos || dev.find(':') == std::string::npos) return std::nullopt;
  // Takes the rest of the line, so a path with spaces stays whole.
  std::getline(fields >> std::ws, name);
  RegionLine r;
  r.start = std::strtoul(range.c_str(), nullptr, 16);
  r.end = std::strtoul(range.c_str() + dash + 1, nullptr, 16);
  r.perms = perms;
  r.name = name.empty() ? "[anon]" : name;
  return r;
}

std::string region_name(const std::string& line) {
  const auto r = region_line(line);
  return r ? r->name : std::string();
}

}  // namespace

std::vector<Mapping> largest_mappings(pid_t pid, size_t count) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, Mapping> by_name;
  // Points at the entry the next Rss line belongs to. Inserting into a std::map does not move its
  // other elements, so the pointer stays valid as names are added.
  Mapping* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      if (current != nullptr) current->rss_mb += std::strtod(line.c_str() + 4, nullptr) / 1024;
      continue;
    }
    const std::string name = region_name(line);
    if (name.empty()) continue;
    current = &by_name[name];
    current->name = name;
    // Regions of one name share an entry: three of 100, 200 and 724 kB under the same path become
    // one mapping of 1 MB with 3 regions.
    ++current->regions;
  }
  std::vector<Mapping> out;
  for (auto& [name, m] : by_name) out.push_back(std::move(m));
  std::sort(out.begin(), out.end(),
            [](const Mapping& a, const Mapping& b) { return a.rss_mb > b.rss_mb; });
  if (out.size() > count) out.resize(count);
  return out;
}

std::vector<AnonymousStretch> largest_anonymous_stretches(pid_t pid, size_t count) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<AnonymousStretch> out;
  unsigned long last_end = 0;  // of the unnamed region before, 0 after any other
  bool in_anonymous = false;   // the Rss lines that follow count
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      if (!in_anonymous) continue;
      const double mb = std::strtod(line.c_str() + 4, nullptr) / 1024;
      out.back().rss_mb += mb;
      if (mb > 0) ++out.back().resident_pieces;
      continue;
    }
    const auto r = region_line(line);
    if (!r) continue;
    // Only regions with no name at all count. Named ones such as [heap] and [stack] do not, and
    // they also break a stretch.
    in_anonymous = r->name == "[anon]";
    if (!in_anonymous) {
      last_end = 0;
      continue;
    }
    // A region that starts where the last unnamed one ended continues its stretch, even with other
    // permissions. In hexadecimal, 1000-3000 and 3000-4000 make one stretch of 12 kB, and a region
    // at 5000 begins a new one.
    if (out.empty() || r->start != last_end) out.emplace_back();
    out.back().reserved_mb += static_cast<double>(r->end - r->start) / (1024 * 1024);
    if (r->perms.find('x') != std::string::npos) out.back().executable = true;
    last_end = r->end;
  }
  std::sort(out.begin(), out.end(), [](const AnonymousStretch& a, const AnonymousStretch& b) {
    return a.rss_mb > b.rss_mb;
  });
  if (out.size() > count) out.resize(count);
  return out;
}

std::vector<ProcessMemory> process_tree_memory(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Keeps only entries whose whole name is a number, which are the processes; names such as
      // "self" are passed over.
      if (end == e->d_name || *end != '\0') continue;
      children.emplace(parent_of(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
    }
    closedir(proc);
  }
  std::vector<ProcessMemory> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    ProcessMemory m;
    m.pid = pid;
    if (read_memory(m)) out.push_back(m);
    // Children are followed even when the process itself gave no figures. A process whose parent
    // has exited is listed under its new parent, so it is counted only if that one is in the tree.
    auto [from, to] = children.equal_range(pid);
    for (auto it = from; it != to; ++it) todo.push_back(it->second);
  }
  return out;
}

}  // namespace qm::bench
