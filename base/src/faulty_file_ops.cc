/*
 * Puts planned failures and hooks in front of the real file operations. Each override asks `due`
 * first and calls the FileOps version only when no error is due, so a failed call never reaches
 * the real operation. `due` counts the call, runs the operation's hooks and then looks for a
 * matching fault, which is used up by the call it fails.
 */
#include "base/faulty_file_ops.h"

#include <algorithm>

namespace qm {

// `skip` counts the matching calls let through first: with 2, the third one fails.
void FaultyFileOps::fail(FileOp op, std::error_code error, int skip) {
  faults_.push_back({op, error, skip, std::nullopt});
}

void FaultyFileOps::fail_at(FileOp op, std::string path, std::error_code error) {
  faults_.push_back({op, error, 0, std::move(path)});
}

void FaultyFileOps::before(FileOp op, std::function<void(const std::string&)> hook) {
  hooks_.push_back({op, std::move(hook)});
}

int FaultyFileOps::calls(FileOp op) const {
  for (const auto& [o, n] : counts_)
    if (o == op) return n;
  return 0;
}

std::error_code FaultyFileOps::due(FileOp op, const std::string& path) {
  auto count =
      std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == op; });
  if (count == counts_.end()) {
    counts_.emplace_back(op, 1);
  } else {
    ++count->second;
  }
  // Hooks run before the faults are searched, so they also see calls that then fail, and a fault
  // added by a hook can hit this same call.
  for (const auto& hook : hooks_)
    if (hook.op == op) hook.run(path);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (it->path && *it->path != path)) continue;
    // The first matching fault alone decides the call; later ones do not count down meanwhile. Two
    // faults with skip 1 thus fail the second and the fourth call.
    if (it->skip > 0) {
      --it->skip;
      return {};
    }
    // Copied out first, since erasing destroys the entry.
    const std::error_code error = it->error;
    faults_.erase(it);
    return error;
  }
  return {};
}

FileResult<UniqueFd> FaultyFileOps::open_regular(const std::string& path) {
  if (auto e = due(FileOp::open_regular, path)) return Err(e);
  return FileOps::open_regular(path);
}

FileResult<std::string> FaultyFileOps::read_capped(int fd, uint64_t cap) {
  // A descriptor carries no path, so a fault set for a named path does not match here.
  if (auto e = due(FileOp::read, "")) return Err(e);
  return FileOps::read_capped(fd, cap);
}

FileResult<UniqueFd> FaultyFileOps::create_exclusive(const std::string& path, mode_t mode) {
  if (auto e = due(FileOp::create, path)) return Err(e);
  return FileOps::create_exclusive(path, mode);
}

FileStatus FaultyFileOps::write_all(int fd, std::string_view bytes) {
  if (auto e = due(FileOp::write, "")) return Err(e);
  return FileOps::write_all(fd, bytes);
}

FileStatus FaultyFileOps::sync(int fd) {
  if (auto e = due(FileOp::sync, "")) return Err(e);
  return FileOps::sync(fd);
}

FileStatus FaultyFileOps::rename_no_replace(const std::string& from, const std::string& to) {
  if (auto e = due(FileOp::rename_no_replace, from)) return Err(e);
  return FileOps::rename_no_replace(from, to);
}

FileStatus FaultyFileOps::rename_replace(const std::string& from, const std::string& to) {
  if (auto e = due(FileOp::rename_replace, from)) return Err(e);
  return FileOps::rename_replace(from, to);
}

FileStatus FaultyFileOps::unlink(const std::string& path) {
  if (auto e = due(FileOp::unlink, path)) return Err(e);
  return FileOps::unlink(path);
}

FileResult<UniqueFd> FaultyFileOps::open_real_folder(const std::string& base,
                                                     std::string_view below, bool create) {
  // A fault for one folder must be set on this joined text, not on `base` alone.
  if (auto e = due(FileOp::open_folder, base + "/" + std::string(below))) return Err(e);
  return FileOps::open_real_folder(base, below, create);
}

FileResult<UniqueFd> FaultyFileOps::open_folder_to_list(const std::string& path) {
  if (auto e = due(FileOp::list_folder, path)) return Err(e);
  return FileOps::open_folder_to_list(path);
}

}  // namespace qm
