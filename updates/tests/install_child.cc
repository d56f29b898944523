// An install in a process of its own, killed by itself at a chosen point:
//   install_child ROOT BUNDLE SIGNATURE KEY_SETTING VERSION [OP N]
// With OP ("write", "sync", "rename_no_replace", "rename_replace") and N, the
// process ends with SIGKILL just before the N-th such file operation, as a
// crash or power loss would end it. With OP "refuse_create" and an errno
// number N, every file and folder the process creates after the unpack's
// first write fails with N, as a disk out of inodes, out of quota, failing
// or read-only fails them. Exits 0 when the install succeeded, 1 when it
// failed (the sentence on standard error).
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <fcntl.h>
#include <cerrno>
#include <cstddef>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/faulty_file_ops.h"
#include "updates/install.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A system call filter for this thread: creating a file (open or openat
// with O_CREAT, creat) or a folder (mkdir, mkdirat) fails with `error`.
bool refuse_creation(int error) {
  constexpr unsigned kNr = offsetof(seccomp_data, nr);
  constexpr unsigned kArch = offsetof(seccomp_data, arch);
  // The low half of an argument (x86-64 is little-endian).
  constexpr unsigned kOpenFlags = offsetof(seccomp_data, args) + 1 * sizeof(uint64_t);
  constexpr unsigned kOpenatFlags = offsetof(seccomp_data, args) + 2 * sizeof(uint64_t);
  const unsigned refuse = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mkdirat, 10, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mkdir, 9, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_creat, 8, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 3, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOpenatFlags),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOpenFlags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, refuse),
  };
  sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 8) return 2;
  qm::FaultyFileOps faulty;
  int due = argc == 8 ? std::atoi(argv[7]) : 0;
  if (argc == 8 && std::string(argv[6]) == "refuse_create") {
    const int error = due;
    faulty.before(qm::FileOp::write, [error, done = false](const std::string&) mutable {
      if (!done && !refuse_creation(error)) std::_Exit(3);
      done = true;
    });
  } else if (argc == 8) {
    const std::string op = argv[6];
    qm::FileOp which = op == "write"               ? qm::FileOp::write
                       : op == "sync"              ? qm::FileOp::sync
                       : op == "rename_no_replace" ? qm::FileOp::rename_no_replace
                                                   : qm::FileOp::rename_replace;
    faulty.before(which, [&due](const std::string&) {
      if (--due == 0) ::raise(SIGKILL);
    });
  }
  qm::ScopedFileOps scoped(faulty);
  auto key = qm::updates::read_update_key(argv[4]);
  if (!key) return 2;
  qm::updates::Staged staged;
  staged.update.version = argv[5];
  staged.update.signature = slurp(argv[3]);
  staged.bytes = slurp(argv[2]);
  auto installed = qm::updates::install_update(argv[1], staged, *key);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  return 0;
}
