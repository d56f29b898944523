#include "confine.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

// Debian 12's kernel headers stop at the second Landlock ABI.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

#include "base/log.h"
#include "wasm-exec/guest.h"

namespace qm::wasm {
namespace {

// Stands for the sidecar's own process id in the filter until the child,
// which alone knows it, writes it in. Above any process id the kernel hands
// out (at most 2^22) and unlike any other constant of the filter.
constexpr std::uint32_t kOwnPidPlaceholder = 0x7eadbeefu;

// nobody and nogroup: the user a sidecar started by root runs as.
constexpr int kNobody = 65534;

constexpr unsigned long kAllNamespaces =
    CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWNET;

// The largest listing of the loader we read: a program with a few hundred
// libraries stays far below it.
constexpr std::size_t kMaxLoaderListing = 64 * 1024;
constexpr std::size_t kMaxLibraries = 256;

std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// The path in the program's PT_INTERP header: exec opens the interpreter
// too, so Landlock must let it run.
std::string elf_interpreter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string found;
  Elf64_Ehdr eh{};
  if (pread(fd, &eh, sizeof eh, 0) == sizeof eh && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_phentsize == sizeof(Elf64_Phdr) &&
      eh.e_phnum < 256) {
    for (int i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph{};
      if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) != sizeof ph)
        break;
      if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > 4096) continue;
      std::string interp(ph.p_filesz, '\0');
      if (pread(fd, interp.data(), interp.size(), static_cast<off_t>(ph.p_offset)) ==
          static_cast<ssize_t>(interp.size()))
        found = interp.substr(0, interp.find('\0'));
      break;
    }
  }
  close(fd);
  return found;
}

// The libraries the loader maps for `program`, as the loader itself finds
// them with the sidecar's (empty) environment: `ld.so --list`.
Result<std::vector<std::string>> program_libraries(const std::string& interpreter,
                                                   const std::string& program) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return Err(std::string("listing the sandbox program's libraries"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string list_flag = "--list";
  std::vector<char*> argv = {const_cast<char*>(interpreter.c_str()), list_flag.data(),
                             const_cast<char*>(program.c_str()), nullptr};
  char* no_environment[] = {nullptr};
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, interpreter.c_str(), &actions, nullptr, argv.data(), no_environment);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return Err("listing the sandbox program's libraries: " + std::string(std::strerror(rc)));
  }
  std::string listing;
  bool too_long = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (listing.size() + static_cast<std::size_t>(n) > kMaxLoaderListing) {
      too_long = true;
      break;
    }
    listing.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (too_long)
    return Err(std::string("the loader's list of the sandbox program's libraries is too long"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Err(std::string("the loader could not list the sandbox program's libraries"));
  return loader_list_paths(listing);
}

Result<std::vector<sock_filter>> export_filter(scmp_filter_ctx ctx) {
  const int fd = memfd_create("seccomp-filter", MFD_CLOEXEC);
  std::vector<sock_filter> filter;
  if (fd >= 0 && seccomp_export_bpf(ctx, fd) == 0) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size > 0 && size % sizeof(sock_filter) == 0) {
      filter.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
      if (pread(fd, filter.data(), static_cast<std::size_t>(size), 0) != size) filter.clear();
    }
  }
  if (fd >= 0) close(fd);
  if (filter.empty()) return Err(std::string("building the sandbox's system call filter"));
  return filter;
}

Result<std::vector<sock_filter>> build_filter() {
  // An allowlist of what Node, V8 and the loader call here. Any other call
  // answers as one this kernel lacks, so that code that finds it missing
  // takes its fallback (glibc goes from clone3 to clone). Those refused
  // with another answer below say what they are kept from.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
  if (!ctx) return Err(std::string("building the sandbox's system call filter"));
  int rc = 0;
  for (int call :
       {// its pipes and the files it may read
        SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev),
        SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(close), SCMP_SYS(lseek), SCMP_SYS(fstat),
        SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(access),
        SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat),
        SCMP_SYS(getdents64), SCMP_SYS(getcwd), SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3),
        SCMP_SYS(pipe2), SCMP_SYS(eventfd2), SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl),
        SCMP_SYS(epoll_wait), SCMP_SYS(epoll_pwait), SCMP_SYS(epoll_pwait2), SCMP_SYS(poll),
        SCMP_SYS(ppoll),
        // memory (mmap below)
        SCMP_SYS(brk), SCMP_SYS(mprotect), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
        SCMP_SYS(pkey_alloc), SCMP_SYS(pkey_free), SCMP_SYS(pkey_mprotect),
        // threads (clone below), signals and time
        SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(set_tid_address),
        SCMP_SYS(arch_prctl), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
        SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
        SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigpending), SCMP_SYS(rt_sigtimedwait),
        SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep),
        SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday), SCMP_SYS(restart_syscall), SCMP_SYS(exit),
        SCMP_SYS(exit_group),
        // who and where it is
        SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
        SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getgroups), SCMP_SYS(getresuid),
        SCMP_SYS(getresgid), SCMP_SYS(capget), SCMP_SYS(uname), SCMP_SYS(sysinfo),
        SCMP_SYS(getrusage), SCMP_SYS(getrandom),
        // the sidecar's program, which the filter is set up before
        SCMP_SYS(execve)})
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
  // Naming its threads and memory, and reading its own settings; not
  // clearing its parent-death signal, which is what ends it with its
  // keeper.
  for (int option : {PR_SET_NAME, PR_GET_NAME, PR_SET_VMA, PR_GET_DUMPABLE, PR_CAPBSET_READ,
                     PR_GET_NO_NEW_PRIVS, PR_GET_PDEATHSIG, PR_GET_TIMERSLACK})
    rc |= seccomp_rule_add(
        ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
        SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<scmp_datum_t>(option)));
  // Its own resource limits only, never another process's.
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_EQ, 0));
  // Every command of fcntl but the growth of a pipe's buffer (the kernel
  // reads the command as 32 bits): pipe buffers are memory outside the
  // data limit, some 120 MiB of them within the open files' limit, and a
  // share of what the user's own pipes may take. The sidecar never grows
  // one; the host sizes the sidecar's own before it starts.
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1,
                         SCMP_A1(SCMP_CMP_LT, static_cast<scmp_datum_t>(F_SETPIPE_SZ)));
  for (int command = F_SETPIPE_SZ + 1; command <= F_SETPIPE_SZ + 7; ++command)
    rc |= seccomp_rule_add(
        ctx, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1,
        SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<scmp_datum_t>(command)));
  rc |= seccomp_rule_add(
      ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(fcntl), 1,
      SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<scmp_datum_t>(F_SETPIPE_SZ)));
  // The requests libuv and Node make of their descriptors; none reaches a
  // device (nor types into a terminal).
  for (unsigned long request :
       {static_cast<unsigned long>(TCGETS), static_cast<unsigned long>(TIOCGWINSZ),
        static_cast<unsigned long>(FIONBIO), static_cast<unsigned long>(FIOCLEX),
        static_cast<unsigned long>(FIONCLEX), static_cast<unsigned long>(FIONREAD)})
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                           SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request));
  for (unsigned long request :
       {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)})
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                           SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request));
  // Memory the data limit counts: private anonymous mappings and file
  // mappings (for the loader; no file the sidecar can open can be written
  // or grown). Shared anonymous memory and grows-down mappings would each
  // reach past the limit; System V IPC is not in the list at all.
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                         SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_GROWSDOWN | MAP_ANONYMOUS, 0));
  rc |= seccomp_rule_add(
      ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
      SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_GROWSDOWN | MAP_ANONYMOUS | MAP_SHARED, MAP_ANONYMOUS));
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(mmap), 1,
                         SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_GROWSDOWN, MAP_GROWSDOWN));
  rc |= seccomp_rule_add(
      ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(mmap), 1,
      SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_SHARED | MAP_ANONYMOUS, MAP_SHARED | MAP_ANONYMOUS));
  // No socket of any family, Unix ones included: the sidecar speaks over
  // the pipes it was given, and a pathname socket would reach whatever
  // listens on this machine (the session bus among them). Node makes none
  // at its start.
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 0);
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 0);
  // Signals go only to the sidecar itself: every call that names a process
  // must name its own id; those that can't be checked are refused.
  const auto own = static_cast<scmp_datum_t>(kOwnPidPlaceholder);
  for (int call :
       {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, own));
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 1, SCMP_A0(SCMP_CMP_NE, own));
  }
  // No new process, so nothing else can be run: threads only (glibc falls
  // back from clone3, whose flags a filter can't read, to clone).
  constexpr unsigned long kNewNamespaces = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS |
                                           CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS |
                                           CLONE_NEWCGROUP | CLONE_NEWTIME;
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | kNewNamespaces, CLONE_THREAD));
  rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  for (int call : {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(tkill), SCMP_SYS(pidfd_send_signal),
                   SCMP_SYS(pidfd_getfd), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv),
                   SCMP_SYS(process_vm_writev), SCMP_SYS(personality), SCMP_SYS(keyctl),
                   SCMP_SYS(add_key), SCMP_SYS(request_key)})
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0);
  // No namespace of its own making and nothing mounted: nested namespaces
  // are the kernel's attack surface, and the sidecar's view of the system
  // is the one it was given. Threads are not cloned into new namespaces
  // either.
  for (int call : {SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(mount), SCMP_SYS(umount2),
                   SCMP_SYS(pivot_root), SCMP_SYS(chroot), SCMP_SYS(open_tree),
                   SCMP_SYS(move_mount), SCMP_SYS(fsopen), SCMP_SYS(fsconfig), SCMP_SYS(fsmount),
                   SCMP_SYS(fspick), SCMP_SYS(mount_setattr)})
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0);
  for (unsigned long flag : {CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNS, CLONE_NEWNET, CLONE_NEWIPC,
                             CLONE_NEWUTS, CLONE_NEWCGROUP, CLONE_NEWTIME})
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                           SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
  Result<std::vector<sock_filter>> filter =
      Err(std::string("building the sandbox's system call filter"));
  if (rc == 0) filter = export_filter(ctx);
  seccomp_release(ctx);
  return filter;
}

// The ruleset attribute as of the sixth ABI; the size passed tells the
// kernel which fields are there.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

bool allow(int ruleset, const char* path, std::uint64_t file_access, std::uint64_t handled) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::uint64_t access = file_access;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) access |= LANDLOCK_ACCESS_FS_READ_DIR;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access & handled;
  rule.parent_fd = fd;
  const long rc = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  close(fd);
  return rc == 0;
}

// Straight system calls: the child of a raw clone must not go through
// glibc's set*id, which would signal the threads it believes it has.
bool switch_user(const Confinement& c) {
  if (c.run_as_gid >= 0) {
    if (syscall(SYS_setgroups, 0, nullptr) != 0) return false;
    if (syscall(SYS_setresgid, c.run_as_gid, c.run_as_gid, c.run_as_gid) != 0) return false;
  }
  if (c.run_as_uid >= 0 && syscall(SYS_setresuid, c.run_as_uid, c.run_as_uid, c.run_as_uid) != 0)
    return false;
  return true;
}

// Every capability goes (those a new user namespace gives included), and
// none can come back at exec.
bool drop_capabilities() {
  for (int cap = 0; cap < 64; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);  // fails unprivileged
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capset, &header, data) != 0) return false;
  __user_cap_data_struct now[2] = {};
  if (syscall(SYS_capget, &header, now) != 0) return false;
  for (const auto& d : now)
    if (d.effective || d.permitted || d.inheritable) return false;
  return true;
}

bool lower_limit(int resource, rlim_t value) {
  rlimit old{};
  if (getrlimit(resource, &old) != 0) return false;
  const rlim_t v = old.rlim_max == RLIM_INFINITY ? value : std::min(value, old.rlim_max);
  const rlimit next{v, v};
  return setrlimit(resource, &next) == 0;
}

void uint_text(char* out, unsigned long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

bool write_proc_file(pid_t pid, const char* name, const std::string& text) {
  char path[64] = "/proc/";
  uint_text(path + 6, static_cast<unsigned long>(pid));
  std::strcat(path, "/");
  std::strcat(path, name);
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool write_maps(pid_t pid, const Confinement& c) {
  if (c.deny_setgroups && !write_proc_file(pid, "setgroups", "deny")) return false;
  return write_proc_file(pid, "uid_map", c.uid_map) && write_proc_file(pid, "gid_map", c.gid_map);
}

int read_byte(int fd) {
  char b = 0;
  for (;;) {
    const ssize_t n = read(fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

void set_maps(Confinement& c) {
  if (geteuid() == 0) {
    // root: the sidecar is nobody, inside its namespace and out.
    c.uid_map = std::to_string(kNobody) + " " + std::to_string(kNobody) + " 1\n";
    c.gid_map = c.uid_map;
    c.deny_setgroups = false;  // so that it can drop root's groups
    c.run_as_uid = kNobody;
    c.run_as_gid = kNobody;
  } else {
    c.uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
    c.gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
    c.deny_setgroups = true;
  }
}

// In the sidecar's own mount and PID namespaces: the host's /proc, which
// tells of every host process, is covered by one of the sidecar's PID
// namespace. Made private first, so that nothing mounted here reaches
// another namespace.
bool mount_fresh_proc() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

// The empty root is built on /proc's mount point: nothing the sidecar is
// given lies below it (placing refuses what would), and the host's /proc
// is what the sidecar must not see anyway.
constexpr std::string_view kRootBuiltAt = "/proc";

// In the sidecar's own mount and PID namespaces: a small file system made
// read-only once `c.root` is built on it (its folders and links, the host's
// files and folders bound in, a /proc of the sidecar's PID namespace), then
// made the root. The host's root is let go of, so that nothing else of it
// is in view, not even by name.
bool enter_empty_root(const Confinement& c) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Made as the user the sidecar will be (root's own id may have no place
  // in its user namespace), with the capabilities to mount still held.
  if (c.run_as_uid >= 0) {
    syscall(SYS_setfsgid, c.run_as_gid);
    syscall(SYS_setfsuid, c.run_as_uid);
    if (syscall(SYS_setfsuid, -1) != c.run_as_uid) return false;
  }
  if (mount("sandbox", kRootBuiltAt.data(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            "size=64k,nr_inodes=1024,mode=0755") != 0)
    return false;
  for (const auto& e : c.root) {
    const char* at = e.at.c_str();
    bool ok = false;
    switch (e.kind) {
      case Confinement::RootEntry::folder:
        ok = mkdir(at, 0755) == 0;
        break;
      case Confinement::RootEntry::link:
        ok = symlink(e.target.c_str(), at) == 0;
        break;
      case Confinement::RootEntry::file: {
        const int fd = open(at, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ok = fd >= 0 && close(fd) == 0 &&
             mount(e.target.c_str(), at, nullptr, MS_BIND | MS_REC, nullptr) == 0;
        break;
      }
      case Confinement::RootEntry::bound_folder:
        ok = mkdir(at, 0755) == 0 &&
             mount(e.target.c_str(), at, nullptr, MS_BIND | MS_REC, nullptr) == 0;
        break;
      case Confinement::RootEntry::proc:
        ok = mkdir(at, 0555) == 0 &&
             mount("proc", at, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
        break;
    }
    if (!ok) return false;
  }
  if (mount(nullptr, kRootBuiltAt.data(), nullptr,
            MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return false;
  // The old root goes on top of the new one and is then let go of.
  if (chdir(kRootBuiltAt.data()) != 0 || syscall(SYS_pivot_root, ".", ".") != 0) return false;
  return umount2(".", MNT_DETACH) == 0 && chdir("/") == 0;
}

// In the child, in its new namespaces: its own root or /proc (while the
// namespace's capabilities are still held, and before Landlock, which
// forbids mounting), then the sidecar's user.
bool enter_own_view(const Confinement& c) {
  if (c.fresh_proc && (c.namespaces & CLONE_NEWPID) && (c.namespaces & CLONE_NEWNS) &&
      !(c.root.empty() || !(c.layers & kConfineRoot) ? mount_fresh_proc() : enter_empty_root(c)))
    return false;
  return switch_user(c);
}

// Adds to `root` what makes `path` resolve in the sidecar's root as on the
// host: each folder on the way, each symbolic link and then what it leads
// to, and the file or folder itself bound from the host. Folders bound
// already cover what lies below them (only links out of them are
// followed). False for what can't be placed: missing, looping, below
// where the root is built, or a folder made on the way to another path
// that is now to be bound.
bool place(const std::string& path, std::vector<Confinement::RootEntry>& root,
           std::map<std::string, Confinement::RootEntry::Kind>& placed, int links = 0) {
  using Entry = Confinement::RootEntry;
  if (links > 40 || path.empty() || path.front() != '/') return false;
  std::string at;  // the host's path so far, free of links
  bool covered = false;
  std::size_t from = 1;
  while (from <= path.size()) {
    const std::size_t end = std::min(path.find('/', from), path.size());
    const std::string part = path.substr(from, end - from);
    const std::string rest = path.substr(end);
    from = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.substr(0, at.rfind('/'));
      continue;
    }
    const std::string next = at + "/" + part;
    if (next == kRootBuiltAt || next.starts_with(std::string(kRootBuiltAt) + "/")) return false;
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      char text[4096];
      const ssize_t n = readlink(next.c_str(), text, sizeof text);
      if (n <= 0 || n == sizeof text) return false;
      const std::string target(text, static_cast<std::size_t>(n));
      if (!covered && placed.emplace(next, Entry::link).second)
        root.push_back({Entry::link, std::string(kRootBuiltAt) + next, target});
      return place((target.front() == '/' ? target : at + "/" + target) + rest, root, placed,
                   links + 1);
    }
    const bool last = rest.find_first_not_of('/') == std::string::npos;
    if (!last && !S_ISDIR(st.st_mode)) return false;
    if (!covered) {
      const Entry::Kind kind = !last                 ? Entry::folder
                               : S_ISDIR(st.st_mode) ? Entry::bound_folder
                                                     : Entry::file;
      const auto [found, fresh] = placed.emplace(next, kind);
      if (fresh)
        root.push_back({kind, std::string(kRootBuiltAt) + next, kind == Entry::folder ? "" : next});
      else if (found->second == Entry::folder && kind != Entry::folder)
        return false;
      covered = found->second == Entry::bound_folder;
    }
    at = next;
  }
  return true;
}

// The entries of a root holding `paths` (folders first, shallower ones
// before deeper, so that a folder is bound before anything inside it would
// be placed) and its /proc; an error naming a path that can't be placed.
Result<std::vector<Confinement::RootEntry>> plan_root(std::vector<std::string> paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    const bool da = std::filesystem::is_directory(a), db = std::filesystem::is_directory(b);
    if (da != db) return da;
    return da && a.size() < b.size();
  });
  std::vector<Confinement::RootEntry> root;
  std::map<std::string, Confinement::RootEntry::Kind> placed;
  for (const auto& path : paths)
    if (!place(path, root, placed))
      return Err("the sandbox's file " + path + " can't be placed in its root");
  root.push_back({Confinement::RootEntry::proc, std::string(kRootBuiltAt) + "/proc", {}});
  return root;
}

// Starts a child in `flags`'s namespaces the way the keeper will, which
// ends at once (having mounted its own /proc, with `proc`, and made its own
// root, with `root`); answers whether that worked (errno set when not).
bool namespaces_work(unsigned long flags, bool proc = false, bool root = false) {
  Confinement probe;
  set_maps(probe);
  probe.namespaces = flags;
  probe.fresh_proc = proc;
  if (root) {
    auto planned = plan_root({"/dev/null"});
    if (!planned.ok()) return false;
    probe.root = std::move(*planned);
  }
  const pid_t pid = fork_confined(probe);
  if (pid == 0) _exit(0);
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

SandboxFacts probe_facts() {
  SandboxFacts f;
  f.landlock_abi = landlock_abi();
  if (namespaces_work(kAllNamespaces)) {
    f.user_namespace = f.other_namespaces = true;
  } else {
    const int refused = errno;
    f.other_namespaces = namespaces_work(kAllNamespaces & ~CLONE_NEWUSER);
    log::warn(
        "wasm_exec::confine",
        f.other_namespaces
            ? "this system refuses new user namespaces: the sandbox's processes get their own "
              "process, IPC, mount and network namespaces only"
            : "this system refuses unprivileged user namespaces: the sandbox's processes run "
              "without namespaces of their own, confined by their system call filter, "
              "Landlock and resource limits",
        {{"errno", std::string(std::strerror(refused))}});
  }
  if (f.other_namespaces)
    f.fresh_proc =
        namespaces_work(f.user_namespace ? kAllNamespaces : kAllNamespaces & ~CLONE_NEWUSER, true);
  if (f.fresh_proc)
    f.empty_root = namespaces_work(
        f.user_namespace ? kAllNamespaces : kAllNamespaces & ~CLONE_NEWUSER, true, true);
  if (f.fresh_proc && !f.empty_root)
    log::warn("wasm_exec::confine",
              "this system does not let the sandbox have a root of its own: its processes can "
              "tell which host files exist, though not read them");
  if (!f.fresh_proc)
    log::warn("wasm_exec::confine",
              "this system does not let the sandbox mount a /proc of its own: its processes can "
              "tell which host processes exist, though not read them");
  if (f.landlock_abi < 1)
    log::warn("wasm_exec::confine",
              "this kernel has no Landlock: the sandbox's processes are kept from the files by "
              "Node's permission model and their namespaces alone");
  else if (f.landlock_abi < 6)
    log::info("wasm_exec::confine",
              "this kernel's Landlock can't scope signals and abstract sockets: the sandbox's "
              "system call filter and namespaces keep them in",
              {{"landlock_abi", f.landlock_abi}});
  if (f.user_namespace)
    f.detail = "Scripts run in user, process, IPC, mount and network namespaces of their own";
  else if (f.other_namespaces)
    f.detail =
        "This system refuses new user namespaces: scripts run in process, IPC, mount and network "
        "namespaces of their own";
  else
    f.detail =
        "This system refuses unprivileged user namespaces: scripts run without namespaces of their "
        "own";
  if (f.landlock_abi >= 1)
    f.detail += ", with Landlock limiting their files to the sandbox's own";
  else
    f.detail += "; this kernel has no Landlock to limit their files";
  f.detail += f.fresh_proc ? ", a /proc that shows only their own process"
                           : ", the host's /proc in view (its processes' names, not their files)";
  f.detail += f.empty_root ? ", a root of their own holding only the sandbox's files"
                           : ", the names and metadata of the host's files in view (not their "
                             "contents)";
  // A memory cgroup per sidecar needs a delegated cgroup tree, which a
  // desktop session does not give every program; the data limit holds
  // everywhere, with the filter refusing the memory it does not count.
  f.detail += ", their memory bounded by a data limit of " +
              std::to_string(kPythonSidecarData >> 20) + " MiB for a Python run and " +
              std::to_string(kGuestSidecarData >> 20) +
              " MiB for the document checker (no memory cgroup), with the shared and grows-down "
              "memory it does not count and System V IPC refused by their system call filter";
  return f;
}

}  // namespace

const SandboxFacts& sandbox_facts() {
  static std::once_flag once;
  static SandboxFacts facts;
  std::call_once(once, [] { facts = probe_facts(); });
  return facts;
}

Result<std::vector<std::string>> loader_list_paths(std::string_view listing) {
  if (listing.size() > kMaxLoaderListing)
    return Err(std::string("the loader's list of the sandbox program's libraries is too long"));
  std::vector<std::string> paths;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\n', at);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    if (line.empty()) continue;
    if (line.find('\0') != std::string_view::npos)
      return Err(std::string("the loader's list of the sandbox program's libraries is unreadable"));
    std::string_view path;
    const auto arrow = line.find(" => ");
    if (arrow != std::string_view::npos) {
      path = line.substr(arrow + 4);
      if (path.starts_with("not found"))
        return Err("a library of the sandbox program is missing: " +
                   std::string(line.substr(0, arrow)));
    } else {
      path = line;  // the loader itself, or the kernel's vDSO (no path)
    }
    const auto address = path.rfind(" (0x");
    if (address == std::string_view::npos || path.back() != ')')
      return Err(std::string("the loader's list of the sandbox program's libraries is unreadable"));
    path = path.substr(0, address);
    if (path.empty()) continue;
    if (path.front() != '/') {
      if (arrow != std::string_view::npos || path.find('/') != std::string_view::npos)
        return Err(
            std::string("the loader's list of the sandbox program's libraries is unreadable"));
      continue;  // linux-vdso.so.1: in memory, not a file
    }
    if (path.size() > 4096 || path.find("/../") != std::string_view::npos)
      return Err(std::string("the loader's list of the sandbox program's libraries is unreadable"));
    if (paths.size() == kMaxLibraries)
      return Err(std::string("the loader's list of the sandbox program's libraries is too long"));
    paths.emplace_back(path);
  }
  return paths;
}

unsigned long long machine_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page);
}

unsigned python_runs_at_once(unsigned cores, unsigned long long memory) {
  const unsigned by_cores = std::max(2u, cores);
  if (memory == 0) return by_cores;
  const unsigned long long by_memory = std::max(1ull, memory / 2 / kPythonSidecarData);
  return static_cast<unsigned>(std::min<unsigned long long>(by_cores, by_memory));
}

int landlock_abi() {
  // Landlock, from the system call numbers: Debian's libc has no wrappers.
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

bool apply_landlock(const Confinement& c) {
  const int abi = c.landlock_abi;
  if (abi < 1) return true;  // no Landlock in this kernel
  RulesetAttr attr;
  // Every access the kernel knows is handled, so only the rules below
  // allow any: reading and listing (the first ABI's READ_FILE and
  // READ_DIR), every change, running, and from later ABIs truncation and
  // device ioctls.
  attr.handled_access_fs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  // With no rule for any port, no TCP port can be bound or connected to.
  if (abi >= 4)
    attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
  // No signal and no abstract Unix socket reaches a process outside.
  if (abi >= 6) attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
  const std::size_t size = abi >= 6   ? sizeof attr
                           : abi >= 4 ? offsetof(RulesetAttr, scoped)
                                      : sizeof attr.handled_access_fs;
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return false;
  const std::uint64_t handled = attr.handled_access_fs;
  const std::uint64_t run = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE;
  bool ok = allow(ruleset, c.program.c_str(), run, handled);
  if (ok && !c.interpreter.empty()) ok = allow(ruleset, c.interpreter.c_str(), run, handled);
  for (const auto& path : c.readable)
    if (ok) ok = allow(ruleset, path.c_str(), LANDLOCK_ACCESS_FS_READ_FILE, handled);
  ok = ok && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(ruleset);
  return ok;
}

bool apply_limits(const Confinement& c) {
  bool ok = (c.data_limit == 0 || lower_limit(RLIMIT_DATA, c.data_limit)) &&
            lower_limit(RLIMIT_AS, kSidecarAddressSpace) &&
            lower_limit(RLIMIT_STACK, kSidecarStack) &&
            lower_limit(RLIMIT_NOFILE, kSidecarOpenFiles) && lower_limit(RLIMIT_FSIZE, 0) &&
            lower_limit(RLIMIT_CORE, 0);
  if (ok && c.limit_tasks)
    ok = lower_limit(RLIMIT_NPROC, kSidecarTasks);
  else if (ok && c.tasks_of_its_user > 0)
    ok = lower_limit(RLIMIT_NPROC, c.tasks_of_its_user + kSidecarTasks);
  return ok;
}

unsigned long long user_tasks(uid_t uid) {
  unsigned long long tasks = 0;
  std::error_code ec;
  // Processes end while the folder is read: those are passed over.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(it->path() / "status");
    bool theirs = false;
    unsigned long long threads = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        unsigned long long real = ~0ull;
        std::istringstream(line.substr(4)) >> real;
        theirs = real == uid;
      } else if (line.rfind("Threads:", 0) == 0) {
        std::istringstream(line.substr(8)) >> threads;
        break;  // after the ids
      }
    }
    if (theirs) tasks += threads;
  }
  return tasks;
}

Result<Confinement> prepare_confinement(const std::string& program,
                                        const std::vector<std::string>& runtime_folders) {
  Confinement c;
  c.program = find_program(program);
  if (c.program.empty()) return Err("the sandbox's program " + program + " is not on the PATH");
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(c.program, ec);
  if (!ec) c.program = canonical.string();
  c.interpreter = elf_interpreter(c.program);
  const std::string named_interpreter = c.interpreter;
  if (!c.interpreter.empty()) {
    const auto real = std::filesystem::canonical(c.interpreter, ec);
    if (!ec) c.interpreter = real.string();
    auto libraries = program_libraries(c.interpreter, c.program);
    if (!libraries.ok()) return Err(libraries.error());
    for (auto& lib : *libraries)
      if (lib != c.interpreter) c.readable.push_back(std::move(lib));
    // The loader finds the libraries through its cache.
    if (access("/etc/ld.so.cache", F_OK) == 0) c.readable.push_back("/etc/ld.so.cache");
  }
  // Node reads an OpenSSL configuration at its start; the sidecar needs
  // none, and is given an empty one.
  c.readable.push_back("/dev/null");
  c.environment.push_back("OPENSSL_CONF=/dev/null");
  if (const char* timing = std::getenv("QM_PYTHON_TIMING"); timing && *timing)
    c.environment.push_back(std::string("QM_PYTHON_TIMING=") + timing);
  for (const auto& folder : runtime_folders) {
    if (folder.empty() || folder.front() != '/')
      return Err("the sandbox's runtime folder " + folder + " is not an absolute path");
    c.readable.push_back(folder);
  }
  auto filter = build_filter();
  if (!filter.ok()) return Err(filter.error());
  c.filter = std::move(*filter);
  for (std::size_t i = 0; i < c.filter.size(); ++i)
    if (c.filter[i].code == (BPF_JMP | BPF_JEQ | BPF_K) && c.filter[i].k == kOwnPidPlaceholder)
      c.own_pid_slots.push_back(i);
  if (c.filter.size() > kMaxFilterLength || c.own_pid_slots.empty())
    return Err(std::string("building the sandbox's system call filter"));
  c.landlock_abi = landlock_abi();
  const SandboxFacts& facts = sandbox_facts();
  set_maps(c);
  if (facts.user_namespace) {
    c.namespaces = kAllNamespaces;
    c.limit_tasks = true;  // counted in the sidecar's own user namespace
  } else if (facts.other_namespaces) {
    c.namespaces = kAllNamespaces & ~CLONE_NEWUSER;
  }
  c.fresh_proc = facts.fresh_proc;
  if (facts.empty_root) {
    // Exec opens the interpreter by the path the program names.
    std::vector<std::string> paths = c.readable;
    paths.push_back(c.program);
    if (!c.interpreter.empty()) paths.insert(paths.end(), {named_interpreter, c.interpreter});
    auto root = plan_root(std::move(paths));
    if (!root.ok()) return Err(root.error());
    c.root = std::move(*root);
  }
  c.data_limit = kPythonSidecarData;
  return c;
}

pid_t fork_confined(const Confinement& c) {
  const unsigned long flags = (c.layers & kConfineNamespaces) ? c.namespaces : 0;
  int armed[2], mapped[2];
  if (pipe2(armed, O_CLOEXEC) != 0) return -1;
  if (pipe2(mapped, O_CLOEXEC) != 0) {
    close(armed[0]);
    close(armed[1]);
    return -1;
  }
  // A raw clone, as fork is, but into the new namespaces at once: a new PID
  // namespace takes only children, and the sidecar itself must be in it.
  const long pid = syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) {
    close(armed[0]);
    close(mapped[1]);
    if (read_byte(mapped[0]) != 1) _exit(127);  // the keeper has written the maps
    // The sidecar's own user first: a change of user clears the death
    // signal, so it is set only once the user is final.
    if ((c.layers & kConfineNamespaces) && !enter_own_view(c)) _exit(127);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only the keeper reads `armed`: the write succeeds only while it
    // lives, which it did once the death signal was set.
    const char b = 1;
    if (write(armed[1], &b, 1) != 1) _exit(127);
    close(armed[1]);
    close(mapped[0]);
    return 0;
  }
  const int saved = errno;
  close(armed[1]);
  close(mapped[0]);
  bool ok = pid > 0;
  if (ok && (flags & CLONE_NEWUSER)) ok = write_maps(static_cast<pid_t>(pid), c);
  const char b = 1;
  if (ok) ok = write(mapped[1], &b, 1) == 1;
  if (ok) ok = read_byte(armed[0]) == 1;
  close(armed[0]);
  close(mapped[1]);
  if (pid < 0) {
    errno = saved;
    return -1;
  }
  if (!ok) {
    kill(static_cast<pid_t>(pid), SIGKILL);
    while (waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = EPERM;
    return -1;
  }
  return static_cast<pid_t>(pid);
}

bool apply_confinement(const Confinement& c) {
  // fork_confined has mounted the sidecar's /proc and changed its user.
  if ((c.layers & kConfineNamespaces) && !drop_capabilities()) return false;
  if ((c.layers & kConfineLimits) && !apply_limits(c)) return false;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if ((c.layers & kConfineLandlock) && !apply_landlock(c)) return false;
  if (!(c.layers & kConfineSeccomp)) return true;
  if (c.filter.size() > kMaxFilterLength) return false;
  sock_filter filter[kMaxFilterLength];
  std::memcpy(filter, c.filter.data(), c.filter.size() * sizeof(sock_filter));
  const auto own = static_cast<std::uint32_t>(syscall(SYS_getpid));
  for (std::size_t slot : c.own_pid_slots) filter[slot].k = own;
  sock_fprog prog{static_cast<unsigned short>(c.filter.size()), filter};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace qm::wasm
