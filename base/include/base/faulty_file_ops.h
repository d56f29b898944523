// FaultyFileOps: a FileOps double for tests that passes every operation to
// the system's until a planned fault is due, then fails that operation with
// the planned error ("the disk is full", "the rename fails"), so that what a
// failure must not lose is an ordinary test case even when tests run as
// root. Install it with ScopedFileOps. Not thread-safe: plan faults before
// the code under test runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_ops.h"

namespace qm {

enum class FileOp {
  open_regular,
  read,
  create,
  write,
  sync,
  rename_no_replace,
  rename_replace,
  unlink,
  open_folder,
  list_folder
};

class FaultyFileOps : public FileOps {
 public:
  // Fails the (skip + 1)-th call of `op` from now with `error`, once.
  void fail(FileOp op, std::error_code error, int skip = 0);
  // Fails the next call of `op` whose (first) path is `path` with `error`,
  // once; for walks, whose order the file system decides.
  void fail_at(FileOp op, std::string path, std::error_code error);
  // Runs `hook` (with the operation's first path, or "" for fd operations)
  // just before every call of `op`; lets a test change the disk mid-way.
  void before(FileOp op, std::function<void(const std::string&)> hook);
  // How many calls of `op` were made.
  int calls(FileOp op) const;

  FileResult<UniqueFd> open_regular(const std::string& path) override;
  FileResult<std::string> read_capped(int fd, uint64_t cap) override;
  FileResult<UniqueFd> create_exclusive(const std::string& path, mode_t mode) override;
  FileStatus write_all(int fd, std::string_view bytes) override;
  FileStatus sync(int fd) override;
  FileStatus rename_no_replace(const std::string& from, const std::string& to) override;
  FileStatus rename_replace(const std::string& from, const std::string& to) override;
  FileStatus unlink(const std::string& path) override;
  FileResult<UniqueFd> open_real_folder(const std::string& base, std::string_view below,
                                        bool create) override;
  FileResult<UniqueFd> open_folder_to_list(const std::string& path) override;

 private:
  struct Fault {
    FileOp op;
    std::error_code error;
    int skip;
    std::optional<std::string> path;
  };
  struct Hook {
    FileOp op;
    std::function<void(const std::string&)> run;
  };
  // The planned error when this call of `op` is to fail, else none.
  std::error_code due(FileOp op, const std::string& path);

  std::vector<Fault> faults_;
  std::vector<Hook> hooks_;
  std::vector<std::pair<FileOp, int>> counts_;
};

}  // namespace qm
