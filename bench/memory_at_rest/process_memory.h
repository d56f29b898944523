// The memory of a process and of every process under it, as the kernel
// counts it (/proc/<pid>/smaps_rollup): resident and proportional set sizes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qm::bench {

struct ProcessMemory {
  pid_t pid = 0;
  std::string name;  // the command's name (/proc/<pid>/comm)
  double rss_mb = 0;
  double pss_mb = 0;
};

// Resident memory by what it maps: a file's path, or the kernel's name of
// an anonymous region ("[heap]", "[stack]", ...; "[anon]" for unnamed).
struct Mapping {
  std::string name;
  double rss_mb = 0;
  int regions = 0;
};

// The `count` largest of `pid`'s, largest first; none when it is gone.
std::vector<Mapping> largest_mappings(pid_t pid, size_t count);

// A stretch of adjacent unnamed anonymous regions: what one allocator
// reserved at once, as far as the kernel shows it. An allocator that gives
// pages back keeps the stretch and cuts it into pieces (a region per run of
// pages in use, another per run given back), so a stretch with many small
// resident pieces is a heap whose freed memory is scattered among what it
// still holds, and one resident piece as large as the stretch is one buffer.
struct AnonymousStretch {
  double reserved_mb = 0;
  double rss_mb = 0;
  int resident_pieces = 0;  // regions with any page resident
  bool executable = false;  // any region of it may run code (a JIT's pool)
};

// The `count` of `pid`'s stretches that hold the most, most first.
std::vector<AnonymousStretch> largest_anonymous_stretches(pid_t pid, size_t count);

// `root` first, then every process below it (children, their children, ...)
// that is still there; a process gone meanwhile is left out.
std::vector<ProcessMemory> process_tree_memory(pid_t root);

}  // namespace qm::bench
