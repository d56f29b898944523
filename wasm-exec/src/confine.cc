#include "confine.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

// Debian 12's kernel headers stop at the second Landlock ABI.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif

#include "base/log.h"

namespace qm::wasm {
namespace {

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

Result<std::vector<sock_filter>> build_filter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return Err(std::string("building the sandbox's system call filter"));
  int rc = 0;
  for (int domain : {AF_INET, AF_INET6, AF_NETLINK, AF_PACKET}) {
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(domain)));
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 1,
                           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(domain)));
  }
  for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
    rc |= seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), call, 0);
  const int fd = rc == 0 ? memfd_create("seccomp-filter", MFD_CLOEXEC) : -1;
  std::vector<sock_filter> filter;
  if (fd >= 0 && seccomp_export_bpf(ctx, fd) == 0) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size > 0 && size % sizeof(sock_filter) == 0) {
      filter.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
      if (pread(fd, filter.data(), static_cast<std::size_t>(size), 0) != size) filter.clear();
    }
  }
  if (fd >= 0) close(fd);
  seccomp_release(ctx);
  if (filter.empty()) return Err(std::string("building the sandbox's system call filter"));
  return filter;
}

// The ruleset attribute as of the fourth ABI, which adds network rules; the
// size passed tells the kernel which fields are there.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
};

bool allow_execute(int ruleset, const char* path) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = LANDLOCK_ACCESS_FS_EXECUTE;
  rule.parent_fd = fd;
  const long rc = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  close(fd);
  return rc == 0;
}

}  // namespace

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
  // Reading stays as the permission model leaves it; every kind of change
  // and every execution is handled, so only the rules below allow any.
  attr.handled_access_fs =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
  // The sidecar talks over its pipes only: with no rule for any port, no TCP
  // port can be bound or connected to, whatever the system call filter lets
  // through.
  if (abi >= 4)
    attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
  const std::size_t size = abi >= 4 ? sizeof attr : sizeof attr.handled_access_fs;
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return false;
  bool ok = allow_execute(ruleset, c.program.c_str());
  if (ok && !c.interpreter.empty()) ok = allow_execute(ruleset, c.interpreter.c_str());
  ok = ok && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(ruleset);
  return ok;
}

namespace {

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

Result<Confinement> prepare_confinement(const std::string& program) {
  Confinement c;
  c.program = find_program(program);
  if (c.program.empty()) return Err("the sandbox's program " + program + " is not on the PATH");
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(c.program, ec);
  if (!ec) c.program = canonical.string();
  c.interpreter = elf_interpreter(c.program);
  if (!c.interpreter.empty()) {
    const auto real = std::filesystem::canonical(c.interpreter, ec);
    if (!ec) c.interpreter = real.string();
  }
  auto filter = build_filter();
  if (!filter.ok()) return Err(filter.error());
  c.filter = std::move(*filter);
  c.landlock_abi = landlock_abi();
  if (c.landlock_abi < 4) {
    static std::once_flag told;
    std::call_once(told, [&] {
      log::info("wasm_exec::confine",
                "this kernel's Landlock has no network rules, so the sandbox's processes are kept "
                "off the network by their namespace and system call filter alone",
                {{"landlock_abi", c.landlock_abi}});
    });
  }
  c.uid_map = std::to_string(getuid()) + " " + std::to_string(getuid()) + " 1\n";
  c.gid_map = std::to_string(getgid()) + " " + std::to_string(getgid()) + " 1\n";
  return c;
}

bool apply_confinement(const Confinement& c) {
  // Where unprivileged namespaces are off, the filter and Landlock still hold.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", c.uid_map);
    write_file("/proc/self/gid_map", c.gid_map);
  } else if (unshare(CLONE_NEWNET) != 0) {
    // Neither: no namespace on this system.
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (!apply_landlock(c)) return false;
  sock_fprog prog{static_cast<unsigned short>(c.filter.size()),
                  const_cast<sock_filter*>(c.filter.data())};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace qm::wasm
