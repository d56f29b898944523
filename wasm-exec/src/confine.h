// Confinement of the sidecar, below Node's own permission model: a new user
// and network namespace where the system allows one (no network devices at
// all), a seccomp filter that refuses internet, netlink and packet sockets
// and io_uring, and, where the kernel has Landlock, a ruleset under which
// nothing may be written, nothing but node executed and (from its fourth
// version) no TCP port bound or connected to; a kernel without those network
// rules is told of once in the log. Everything that
// allocates is done in the parent by `prepare_confinement`; the forked child
// only makes system calls (`apply_confinement`), as a child of a threaded
// process must.
#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace qm::wasm {

struct Confinement {
  std::vector<sock_filter> filter;
  std::string uid_map;  // "uid uid 1\n"
  std::string gid_map;
  std::string program;      // the resolved path to execute
  std::string interpreter;  // its ELF interpreter, which exec opens too
  int landlock_abi = 0;     // the kernel's, 0 without Landlock
};

// The running kernel's Landlock ABI version, 0 without Landlock.
int landlock_abi();

// Resolves `program` on the PATH and builds the filter.
Result<Confinement> prepare_confinement(const std::string& program);

// In the forked child: answers false (errno set) when a step that must work
// failed; namespaces and Landlock are skipped where the system lacks them.
bool apply_confinement(const Confinement& c);

// Its Landlock step alone (part of apply_confinement): nothing may be
// changed on disk, nothing but the program run, and from the fourth ABI no
// TCP port bound or connected to. True where the kernel has no Landlock.
bool apply_landlock(const Confinement& c);

}  // namespace qm::wasm
