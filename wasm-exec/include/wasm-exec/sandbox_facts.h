// What this system lets the sandbox's confinement use, for the security
// facts the settings screen shows. Probed once per process, by starting a
// child in the namespaces the sidecar would get.
#pragma once

#include <string>

namespace qm::wasm {

struct SandboxFacts {
  // Namespaces of the sidecar's own: a user namespace, and PID, IPC,
  // mount and network namespaces (which root can have without the first).
  bool user_namespace = false;
  bool other_namespaces = false;
  int landlock_abi = 0;  // 0: this kernel has no Landlock
  // The sidecar's /proc is one of its own PID namespace (no host process
  // in view), where the system lets it mount one.
  bool fresh_proc = false;
  // The sidecar's root is an empty file system of its own holding only the
  // files it may read (no other host file's name or metadata in view),
  // where its mount namespace allows one.
  bool empty_root = false;
  std::string detail;  // a sentence for the user
};

const SandboxFacts& sandbox_facts();

}  // namespace qm::wasm
