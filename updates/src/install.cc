#include "updates/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/file_ops.h"
#include "base/log.h"
#include "base/random.h"
#include "diagnostics/report_counters.h"
#include "probe.h"
#include "tar_walk.h"

namespace qm::updates {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUnpackRefused = "its bundle can't be unpacked safely.";
constexpr const char* kNotStarted = "it did not start.";
constexpr const char* kNotWritten = "its files could not be written.";
constexpr const char* kLockFile = ".install.lock";
constexpr const char* kIncomingPrefix = ".incoming-";

// Why a file or folder of the bundle could not be made: the disk (full, out
// of inodes or quota, failing, read-only) is no fault of the bundle's;
// anything else (a name twice, a name too long) refuses the bundle.
const char* creation_failure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EROFS:
      return kNotWritten;
    default:
      return kUnpackRefused;
  }
}

UniqueFd open_folder_at(int dir, const std::string& name) {
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes `name` in `dir` and everything below it without following a link.
void remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  UniqueFd folder = open_folder_at(dir, name);
  if (!folder) return;
  const int listed = ::dup(folder.get());
  if (listed >= 0) {
    if (DIR* d = ::fdopendir(listed)) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          names.emplace_back(e->d_name);
      }
      ::closedir(d);
      for (const auto& n : names) remove_tree_at(folder.get(), n);
    } else {
      ::close(listed);
    }
  }
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

std::optional<std::string> link_version(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  auto it = target.begin();
  if (it == target.end() || *it != "versions" || ++it == target.end()) return std::nullopt;
  std::string name = it->string();
  if (++it != target.end()) return std::nullopt;
  return name;
}

// Points `name` in the program folder at versions/<version> with one rename.
FileStatus turn_link(const fs::path& root, const std::string& name, const std::string& version) {
  const fs::path temporary = root / (".link-" + random_hex(8));
  if (::symlink(("versions/" + version).c_str(), temporary.c_str()) != 0) {
    return Err(std::error_code(errno, std::generic_category()));
  }
  auto renamed = file_ops().rename_replace(temporary.string(), (root / name).string());
  if (!renamed) ::unlink(temporary.c_str());
  return renamed;
}

FileStatus sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Err(std::error_code(errno, std::generic_category()));
  return file_ops().sync(fd.get());
}

class InstallLock {
 public:
  InstallLock(const fs::path& root, bool wait) {
    fd_ = UniqueFd(
        ::open((root / kLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) return;
    int r;
    do {
      r = ::flock(fd_.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (r != 0 && errno == EINTR);
    held_ = r == 0;
  }
  bool held() const { return held_; }

 private:
  UniqueFd fd_;  // closing it releases the lock
  bool held_ = false;
};

// Writes the entries of a bundle below one folder: regular files and
// folders; anything else refuses the whole bundle. A symbolic link is refused
// too, wherever it points: the program needs none, and a link's target can
// only be judged against the links made before it (`up -> .` makes a later
// `e -> up/..` climb), which is a check not worth getting wrong.
class Unpacker {
 public:
  Unpacker(int root, const InstallOptions& options) : root_(root), options_(options) {}

  // kUnpackRefused, kNotWritten, or nothing.
  std::optional<const char*> unpack(std::string_view bytes) {
    TarWalk walk(bytes);
    if (!walk.opened()) return kUnpackRefused;
    std::optional<std::string> top;
    size_t entries = 0;
    while (walk.next()) {
      if (++entries > options_.max_entries) return kUnpackRefused;
      if (walk.path().starts_with("/") || walk.top().empty()) return kUnpackRefused;
      if (top && *top != walk.top()) return kUnpackRefused;
      top = walk.top();
      if (walk.top() == ".." || walk.top() == ".") return kUnpackRefused;
      for (const auto& part : walk.below_top())
        if (part == ".." || part == ".") return kUnpackRefused;
      if (auto refused = write_entry(walk)) return refused;
    }
    if (walk.failed() || !top) return kUnpackRefused;
    return sync_folders();
  }

 private:
  using Parts = std::vector<std::string>;

  std::optional<const char*> write_entry(TarWalk& walk) {
    archive_entry* e = walk.entry();
    const mode_t mode = archive_entry_mode(e);
    if (archive_entry_hardlink(e) != nullptr) return kUnpackRefused;
    if (mode & (S_ISUID | S_ISGID)) return kUnpackRefused;
    const Parts& parts = walk.below_top();
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      int error = 0;
      return folder(parts, error) ? std::nullopt : std::optional(creation_failure(error));
    }
    if (parts.empty()) return kUnpackRefused;
    const Parts parent_parts(parts.begin(), parts.end() - 1);
    int error = 0;
    UniqueFd parent = folder(parent_parts, error);
    if (!parent) return creation_failure(error);
    const std::string& name = parts.back();
    if (type != AE_IFREG) return kUnpackRefused;
    UniqueFd file(::openat(parent.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return creation_failure(errno);
    std::string_view block;
    while (walk.read_block(block)) {
      written_ += block.size();
      if (written_ > options_.max_bytes) return kUnpackRefused;
      if (!file_ops().write_all(file.get(), block)) return kNotWritten;
    }
    if (walk.failed()) return kUnpackRefused;
    if (::fchmod(file.get(), (mode & 0755) | 0600) != 0) return kNotWritten;
    return std::nullopt;
  }

  // The folder of `parts` below the root, made where missing; never
  // through a link. None, and `error` set, when it cannot be had.
  UniqueFd folder(const Parts& parts, int& error) {
    UniqueFd at(::dup(root_));
    if (!at) {
      error = errno;
      return at;
    }
    for (const auto& part : parts) {
      UniqueFd next = open_folder_at(at.get(), part);
      if (!next && errno == ENOENT) {
        if (::mkdirat(at.get(), part.c_str(), 0755) != 0) {
          error = errno;
          return UniqueFd();
        }
        next = open_folder_at(at.get(), part);
      }
      if (!next) {
        error = errno;
        return UniqueFd();
      }
      at = std::move(next);
    }
    return at;
  }

  // One flush of the file system for every file and folder written, as
  // `sync` after an unpack would: a flush per file costs a disk round trip
  // each, which a bundle of many files multiplies.
  std::optional<const char*> sync_folders() {
    if (::syncfs(root_) != 0 || !file_ops().sync(root_)) return kNotWritten;
    return std::nullopt;
  }

  int root_;
  const InstallOptions& options_;
  uint64_t written_ = 0;
};

// bin/quenmoor below `folder` must be an x86-64 ELF program.
bool is_program_for_this_computer(int folder) {
  UniqueFd bin = open_folder_at(folder, "bin");
  if (!bin) return false;
  UniqueFd exe(::openat(bin.get(), "quenmoor", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!exe || ::fstat(exe.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
    return false;
  }
  unsigned char head[20] = {};
  if (::pread(exe.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  const bool elf = head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  const bool x86_64 = head[4] == 2 && head[5] == 1 && head[18] == 62 && head[19] == 0;
  return elf && x86_64;
}

// The probe's outcome of `program`: exited by itself, with 0, printing `version`.
bool answers_version(const fs::path& program, const std::string& version,
                     std::chrono::milliseconds limit) {
  const ProbeOutcome probe = run_probe(program.string(), kVersionCheckSwitch, limit);
  std::string printed = probe.output;
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  return probe.exited && probe.exit_code == 0 && printed == version;
}

// versions/<version> holds a program for this computer that starts and
// answers its version.
bool starts_as(const fs::path& root, const std::string& version, std::chrono::milliseconds limit) {
  if (!parse_version(version)) return false;
  UniqueFd versions_fd(
      ::open((root / "versions").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!versions_fd) return false;
  UniqueFd folder = open_folder_at(versions_fd.get(), version);
  if (!folder || !is_program_for_this_computer(folder.get())) return false;
  return answers_version(root / "versions" / version / "bin" / "quenmoor", version, limit);
}

}  // namespace

fs::path program_folder(const fs::path& data_home) { return data_home / "quenmoor"; }

fs::path staging_folder(const fs::path& root) { return root / "staging"; }

fs::path current_program(const fs::path& root) { return root / "current" / "bin" / "quenmoor"; }

std::optional<std::string> current_version(const fs::path& root) {
  return link_version(root / "current");
}

std::optional<std::string> previous_version(const fs::path& root) {
  return link_version(root / "previous");
}

bool is_installed_copy(const fs::path& root, const fs::path& executable) {
  std::error_code ec;
  const fs::path exe = fs::canonical(executable, ec);
  if (ec) return false;
  const fs::path versions = fs::canonical(root / "versions", ec);
  if (ec) return false;
  return exe.filename() == "quenmoor" && exe.parent_path().filename() == "bin" &&
         exe.parent_path().parent_path().parent_path() == versions;
}

Result<void, std::string> install_update(const fs::path& root, const Staged& staged,
                                         const UpdateKey& key, const InstallOptions& options) {
  const std::string& version = staged.update.version;
  const auto failed = [](std::string why) {
    diagnostics::report_counters().count(diagnostics::ReportCode::update_install_failed);
    return Err(std::move(why));
  };
  if (auto checked = check_signature(key, staged.bytes, staged.update.signature); !checked) {
    return failed(checked.error());
  }
  // The name becomes a folder: it must be a version, which holds no "/".
  if (!parse_version(version)) return failed(not_installed(version, kUnpackRefused));
  const auto before_lock = current_version(root);
  if (!before_lock) return failed(kNotInstalledCopy);
  InstallLock lock(root, true);
  if (!lock.held()) return failed(not_installed(version, kNotWritten));
  // Read under the lock: an install that ran meanwhile has turned it.
  const auto old = current_version(root);
  if (!old) return failed(kNotInstalledCopy);
  // Another install may have gone past this one since it was staged. The
  // same version already current, installed by another copy of the program
  // before this one took the lock or while it waited, is what this install
  // was for, and no failure (`current` is turned only once its version has
  // started).
  if (*old == version) return {};
  if (auto installed = parse_version(*old);
      installed && !is_newer(*parse_version(version), *installed)) {
    return failed(not_installed(version, "it is not newer than the version installed."));
  }
  const fs::path versions = root / "versions";
  UniqueFd versions_fd(::open(versions.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!versions_fd) return failed(not_installed(version, kNotWritten));

  const std::string incoming = kIncomingPrefix + random_hex(8);
  if (::mkdirat(versions_fd.get(), incoming.c_str(), 0700) != 0) {
    return failed(not_installed(version, kNotWritten));
  }
  const auto abandon = [&](std::string why) {
    remove_tree_at(versions_fd.get(), incoming);
    return failed(not_installed(version, why));
  };
  {
    UniqueFd incoming_fd = open_folder_at(versions_fd.get(), incoming);
    if (!incoming_fd) return abandon(kNotWritten);
    Unpacker unpacker(incoming_fd.get(), options);
    if (auto refused = unpacker.unpack(staged.bytes)) return abandon(*refused);
    if (!is_program_for_this_computer(incoming_fd.get())) {
      return abandon("it is not a program for this computer.");
    }
  }
  if (!answers_version(versions / incoming / "bin" / "quenmoor", version, options.probe_limit)) {
    return abandon(kNotStarted);
  }

  // A copy left by an earlier attempt that did not finish.
  remove_tree_at(versions_fd.get(), version);
  if (!file_ops().rename_no_replace((versions / incoming).string(),
                                    (versions / version).string())) {
    return abandon(kNotWritten);
  }
  const auto undo = [&](std::string why) {
    remove_tree_at(versions_fd.get(), version);
    return failed(not_installed(version, why));
  };
  if (!file_ops().sync(versions_fd.get())) return undo(kNotWritten);
  if (!turn_link(root, "previous", *old)) return undo(kNotWritten);
  if (!turn_link(root, "current", version)) return undo(kNotWritten);
  // The switch has happened; a failed flush leaves only its durability in doubt.
  static_cast<void>(sync_folder(root));
  return {};
}

bool switch_back(const fs::path& root, std::chrono::milliseconds probe_limit) {
  InstallLock lock(root, true);
  if (!lock.held()) return false;
  // Read under the lock, as an install turns it under the same lock.
  const auto previous = previous_version(root);
  if (!previous) return false;
  // `previous` may name a version that is gone or half there (a kill between
  // removing an earlier copy and its rename): turning `current` to it would
  // leave nothing that starts, so it must start as the install's probe asks.
  if (!starts_as(root, *previous, probe_limit)) {
    log::warn("updates::install",
              "The previous version does not start; the current one stays in place.",
              {{"version", *previous}});
    return false;
  }
  return turn_link(root, "current", *previous) && sync_folder(root);
}

void remove_old_versions(const fs::path& root) {
  InstallLock lock(root, false);
  if (!lock.held()) return;
  const auto current = current_version(root);
  if (!current) return;
  const auto previous = previous_version(root);
  UniqueFd versions_fd(
      ::open((root / "versions").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!versions_fd) return;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "versions", ec)) {
    names.push_back(entry.path().filename().string());
  }
  for (const auto& name : names) {
    if (name == *current || (previous && name == *previous)) continue;
    remove_tree_at(versions_fd.get(), name);
  }
  // Links a killed install made and never renamed into place.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.path().filename().string().starts_with(".link-")) ::unlink(entry.path().c_str());
  }
}

}  // namespace qm::updates
