/*
 * Keeps files recoverable by moving them into the project's trash instead of deleting them.
 * move_to_project_trash picks a bucket from the file's folder, then a free entry name made of the
 * second, an optional counter and the file name. replace_file_keeping_previous builds on it: it
 * writes the new bytes to a temp file, trashes the old version, then puts the temp file in place.
 * clear_project_trash removes the lot and leaves an empty trash folder.
 */
#include "tools/trash.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/paths.h"
#include "tools/atomic_write.h"
#include "tools/paths.h"
#include "tools/retention.h"
#include "tools/text.h"
#include "tools/tool_frame.h"

namespace fs = std::filesystem;

namespace qm::tools {
namespace {

constexpr int kMaxFurtherNames = 10000;

// A path without a slash comes back unchanged, and "/a" gives "/" rather than an empty string.
std::string parent_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return p;
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// Gives the components of path below base: none when the two are equal, nullopt when path lies
// outside.
std::optional<std::vector<std::string>> strip_prefix(const std::string& base,
                                                     const std::string& path) {
  if (!path_within(base, path)) return std::nullopt;
  const auto b = split_path(base);
  const auto p = split_path(path);
  std::vector<std::string> rest;
  for (size_t i = b.size(); i < p.size(); ++i) rest.push_back(p[i].text);
  return rest;
}

std::optional<std::vector<std::string>> relative_folder(const std::string& root,
                                                        const std::string& folder) {
  if (!root.empty() && root[0] == '/' && !folder.empty() && folder[0] == '/') {
    if (auto rel = strip_prefix(root, folder)) return rel;
  }
  // Paths that don't match as written may still meet once links are resolved; if either can't be
  // resolved, the folder counts as outside the root.
  auto cr = canonicalize(root);
  auto cf = canonicalize(folder);
  if (!cr || !cf) return std::nullopt;
  return strip_prefix(*cr, *cf);
}

bool all_plain(const std::vector<std::string>& comps) {
  for (const auto& c : comps)
    if (c.empty() || c == "." || c == "..") return false;
  return true;
}

// Counter 0 is left out of the name: 1700000000-a.txt comes first, then 1700000000.1-a.txt.
std::string entry_name(uint64_t seconds, uint64_t counter, const std::string& name) {
  if (counter == 0) return std::to_string(seconds) + "-" + name;
  return std::to_string(seconds) + "." + std::to_string(counter) + "-" + name;
}

}  // namespace

std::optional<uint64_t> trash_entry_matches(uint64_t seconds, std::string_view name,
                                            std::string_view entry) {
  auto parsed = parse_trash_entry_name(entry);
  if (!parsed || parsed->seconds != seconds || parsed->name != name) return std::nullopt;
  return parsed->counter;
}

TResult<std::string> move_to_project_trash(const std::string& root, const std::string& file,
                                           std::optional<uint64_t> seconds_in) {
  const std::string folder = parent_of(file);
  std::string bucket;
  auto rel = relative_folder(root, folder);
  // Folders under the root keep their path in the bucket, so docs/a goes to home/docs/a. Folders
  // elsewhere, and those inside .quenmoor, get a bucket named by 16 hex digits of the hash of
  // their path, which stays the same for the same resolved folder.
  if (rel && all_plain(*rel) && (rel->empty() || (*rel)[0] != ".quenmoor")) {
    bucket = "home";
    for (const auto& c : *rel) bucket += "/" + c;
  } else {
    auto canonical = canonicalize(folder);
    const std::string key_text = canonical ? utf8_lossy(*canonical) : utf8_lossy(folder);
    bucket = "linked/" + sha256_hex(key_text).substr(0, 16);
  }
  // A trash folder that cannot be made says why in the system's own words.
  auto opened = open_internal_folder(root, "trash/" + bucket, true);
  if (!opened) return Err(opened.error());
  const std::string dest = std::move(*opened);

  const uint64_t seconds = seconds_in ? *seconds_in : now_seconds();
  const size_t slash = file.rfind('/');
  const std::string name = utf8_lossy(slash == std::string::npos ? file : file.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return Err(Error::plain("missing file name"));

  uint64_t counter = 0;
  {
    DIR* dir = ::opendir(dest.c_str());
    if (!dir) return Err(last_os_error());
    while (dirent* d = ::readdir(dir)) {
      // Starts from the highest counter already used for this second and name. With counters 0 and
      // 2 present, the first try at 2 is refused as taken and the next one uses 3.
      if (auto c = trash_entry_matches(seconds, name, utf8_lossy(d->d_name)))
        counter = std::max(counter, *c);
    }
    ::closedir(dir);
  }
  for (int tries = 0; tries <= kMaxFurtherNames; ++tries, ++counter) {
    const std::string entry = entry_name(seconds, counter, name);
    auto moved = move_file_no_replace(file, dest + "/" + entry);
    if (moved.ok()) {
      // By now the file has moved, so a failed pruning is just noted and the move still counts as
      // a success.
      if (auto pruned = prune_trash(root, dest + "/" + entry); !pruned)
        retention_note("trash", pruned.error());
      return core::slash_path(".quenmoor/trash/" + bucket + "/" + entry);
    }
    if (!moved.error().is(IoKind::already_exists))
      return Err(Error::wrap("couldn't move the file to the project trash", moved.error()));
  }
  return Err(Error::plain("the project trash has no free name for " + name));
}

TResult<std::string> replace_file_keeping_previous(const std::string& root,
                                                   const std::string& target,
                                                   std::string_view bytes,
                                                   const ReplaceFaults* faults) {
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos || target == "/") return Err(Error::plain("no parent"));
  auto temp = SiblingTempFile::create(slash == 0 ? "/" : target.substr(0, slash));
  if (!temp) return Err(temp.error());
  // The new version may be read by whoever could read the previous one,
  // and by nobody else. A target that is gone is the trash's to report.
  struct stat previous {};
  if (::stat(target.c_str(), &previous) == 0) QM_TRY_VOID(temp->set_mode(previous.st_mode));
  QM_TRY_VOID(temp->write_all(bytes));
  QM_TRY_VOID(temp->flush());
  // The old version leaves its place only after the new bytes are written and flushed, so a full
  // disk shows up while the target is still there.
  auto trash_path = move_to_project_trash(root, target);
  if (!trash_path) return Err(trash_path.error());
  if (faults && faults->before_persist) faults->before_persist(temp->path());
  if (auto placed = temp->persist(target, false); !placed) {
    // Put the previous version back so a failed replacement loses nothing
    // from the user's view; a name someone else took meanwhile stays theirs.
    static_cast<void>(rename_no_replace(root + "/" + *trash_path, target));
    return Err(placed.error());
  }
  return trash_path;
}

TStatus clear_project_trash(const std::string& root) {
  auto dir = open_project_dir(root);
  if (!dir) return Err(dir.error());
  // An empty result counts as nothing to clear, and the function returns before it would create a
  // trash folder.
  if (!*dir) return {};
  const std::string trash = (*dir)->internal + "/trash";
  struct stat st;
  std::error_code ec;
  // lstat looks at the entry itself, so a trash that is a symbolic link is removed as a link and
  // the folder it points to keeps its contents.
  if (::lstat(trash.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(trash.c_str()) != 0 && ::rmdir(trash.c_str()) != 0) return Err(last_os_error());
    } else if (S_ISDIR(st.st_mode)) {
      fs::remove_all(trash, ec);
      if (ec) return Err(Error::from_errno(ec.value()));
    } else if (::unlink(trash.c_str()) != 0) {
      return Err(last_os_error());
    }
  } else if (errno != ENOENT) {
    return Err(last_os_error());
  }
  auto made = open_internal_folder(root, "trash", true);
  if (!made) return Err(made.error());
  return {};
}

}  // namespace qm::tools
