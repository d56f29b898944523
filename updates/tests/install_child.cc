// An install in a process of its own, killed by itself at a chosen point:
//   install_child ROOT BUNDLE SIGNATURE KEY_SETTING VERSION [OP N]
// With OP ("write", "sync", "rename_no_replace", "rename_replace") and N, the
// process ends with SIGKILL just before the N-th such file operation, as a
// crash or power loss would end it. Exits 0 when the install succeeded, 1
// when it failed (the sentence on standard error).
#include <signal.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 8) return 2;
  qm::FaultyFileOps faulty;
  int due = argc == 8 ? std::atoi(argv[7]) : 0;
  if (argc == 8) {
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
