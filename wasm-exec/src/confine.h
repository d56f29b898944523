// Confinement of the sidecar, built to hold for a process that has escaped
// into full Node.js, below Node's own permission model:
//  - an environment of our own making (nothing of the host's passes on);
//  - new user, PID, IPC, mount and network namespaces where the system
//    allows them (no network devices, no other process in view); when the
//    host runs as root the sidecar runs as nobody, and it keeps no
//    capability in any case;
//  - Landlock: reads only under the program, its loader and libraries and
//    the folders given, nothing changed on disk, nothing but the program
//    run, no TCP port, and (from the sixth ABI) no signal or abstract Unix
//    socket reaching outside;
//  - a seccomp filter allowing only the calls Node, V8 and the loader make
//    here: no socket of any family, no new process, signals only to the
//    sidecar's own threads, no ptrace, cross-process memory, personality
//    or keyrings, no io_uring, no new namespace, no mount, no device ioctl
//    (so no typing into a terminal), no shared anonymous or grows-down
//    mapping and no System V IPC (memory the data limit would not count);
//  - rlimits: address space sized for V8's reservations, writable memory
//    near what a run may use, the main thread's stack, open files, tasks,
//    no file written, no core;
//  - a root of its own holding only its files, where the system allows;
//  - a session of its own, a /proc of its own PID namespace, and its
//    standard error on a pipe the host reads (sidecar.h).
// Everything that allocates is done in the parent by `prepare_confinement`;
// the keeper and the forked child only make system calls
// (`fork_confined`, `apply_confinement`), as children of a threaded process
// must.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "wasm-exec/sandbox_facts.h"

namespace qm::wasm {

// The layers of the confinement, each of which can be left out by tests to
// show the others hold on their own.
enum ConfineLayer : unsigned {
  kConfineEnvironment = 1u << 0,
  kConfineNamespaces = 1u << 1,  // with the change of user and the dropped capabilities
  kConfineLandlock = 1u << 2,
  kConfineSeccomp = 1u << 3,
  kConfineLimits = 1u << 4,
  kConfineRoot = 1u << 5,  // the root of its own (with the namespaces)
  kConfineAll = (1u << 6) - 1,
};

// The largest filter the child copies onto its stack to put its own
// process id in.
inline constexpr std::size_t kMaxFilterLength = 512;

struct Confinement {
  unsigned layers = kConfineAll;
  std::vector<sock_filter> filter;
  // Instructions of `filter` that compare with the sidecar's own process
  // id, which the child writes in.
  std::vector<std::size_t> own_pid_slots;
  std::string program;      // the resolved path to execute
  std::string interpreter;  // its ELF interpreter, which exec opens too
  // Files and folders the sidecar may read (besides the program and its
  // interpreter, which it may also run): its libraries, the loader's cache,
  // the runtime folders.
  std::vector<std::string> readable;
  // The sidecar's whole environment, "NAME=value" each.
  std::vector<std::string> environment;
  // The namespaces the child is cloned into (CLONE_NEW* flags), 0 for none.
  unsigned long namespaces = 0;
  // Written by the keeper into the child's user namespace.
  std::string uid_map;
  std::string gid_map;
  bool deny_setgroups = false;
  // The user the sidecar runs as, -1 to keep the host's.
  int run_as_uid = -1;
  int run_as_gid = -1;
  bool limit_tasks = false;  // RLIMIT_NPROC counts only the sidecar's own tasks
  // Otherwise RLIMIT_NPROC counts every task of the sidecar's user: how
  // many it had as the sidecar started (Sidecar::start counts them with
  // `user_tasks`), so that the limit leaves it kSidecarTasks more. 0 for no
  // count.
  unsigned long long tasks_of_its_user = 0;
  // RLIMIT_DATA, 0 for none: what the sidecar may touch, as opposed to the
  // address space it may reserve.
  unsigned long long data_limit = 0;
  // A /proc of the sidecar's own PID namespace is mounted over the host's,
  // in its own mount namespace, so no host process is in view there.
  bool fresh_proc = false;
  // With `fresh_proc`, where the system allows: the sidecar's root is an
  // empty, read-only file system made from these entries, in order, which
  // holds only what it may read and its /proc; Landlock does not govern
  // file names and metadata, and these hide the host's. Empty for the
  // host's root.
  struct RootEntry {
    enum Kind { folder, link, file, bound_folder, proc } kind;
    std::string at;      // its path while the root is being built
    std::string target;  // a link's text, or the host's path bound there
  };
  std::vector<RootEntry> root;
  int landlock_abi = 0;  // the kernel's, 0 without Landlock
};

// The running kernel's Landlock ABI version, 0 without Landlock.
int landlock_abi();

// Resolves `program` on the PATH, lists its libraries and builds the filter;
// `runtime_folders` are read-only to the sidecar.
Result<Confinement> prepare_confinement(const std::string& program,
                                        const std::vector<std::string>& runtime_folders = {});

// In the keeper: forks the child that becomes the sidecar, in the
// namespaces `c` names, with its user namespace's maps written, its own
// /proc mounted and its user changed (with the namespace layer), and then
// its parent-death signal (SIGKILL) set while the keeper is known to live:
// the change of user would clear it. Answers as fork does; -1 when the
// namespaces could not be made or entered (the sidecar then does not
// start: the confinement the host was told of is not weakened).
pid_t fork_confined(const Confinement& c);

// In the forked child: answers false (errno set) when a step failed.
bool apply_confinement(const Confinement& c);

// Its Landlock step alone (part of apply_confinement). True where the
// kernel has no Landlock.
bool apply_landlock(const Confinement& c);

// Its resource limits alone (part of apply_confinement).
bool apply_limits(const Confinement& c);

// The tasks (threads) of the processes in view whose real user is `uid`,
// as RLIMIT_NPROC counts them.
unsigned long long user_tasks(uid_t uid);

// The paths of the libraries in the loader's list (`ld.so --list`), or an
// error when a library is missing or the list can't be read.
Result<std::vector<std::string>> loader_list_paths(std::string_view listing);

// Limits the sidecar runs under.
inline constexpr unsigned long long kSidecarAddressSpace = 272ull << 30;
inline constexpr unsigned long long kSidecarOpenFiles = 256;
inline constexpr unsigned long long kSidecarTasks = 128;
// The main thread's stack, whatever the host's own limit: the data limit
// does not count a stack, and Node's main thread needs no more than the
// usual 8 MiB (V8 stops JavaScript at its own, smaller bound).
inline constexpr unsigned long long kSidecarStack = 8ull << 20;
// A Python sidecar's writable memory: the guest's 512 MiB and the
// JavaScript heap and buffers the cap allows beside it, the 512 MiB its
// files may hold (python_worker.js), with Node, the interpreter's compiled
// code, pyodide's files and its snapshot.
inline constexpr unsigned long long kPythonSidecarData = 2048ull << 20;

// The machine's memory in bytes, 0 when it can't be told.
unsigned long long machine_memory();

// How many Python runs may go at once on a machine with `cores` and
// `memory` bytes (either 0 when unknown): a run per core (two at least), and
// no more than half the memory holds at their data limits together (one at
// least), the rest left to the host and everything else on the machine.
unsigned python_runs_at_once(unsigned cores, unsigned long long memory);

}  // namespace qm::wasm
