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

// `root` first, then every process below it (children, their children, ...)
// that is still there; a process gone meanwhile is left out.
std::vector<ProcessMemory> process_tree_memory(pid_t root);

}  // namespace qm::bench
