/*
 * Limits how many old files a project's trash and memory history hold, by count and by age.
 * prune_retention runs both prunes and then measures what is left. Each prune goes through
 * prune_folder, which opens the folder after checking that it is a real one inside the project,
 * lists its files, sorts them into groups by their parsed names, and passes the groups to
 * select_expired_entries and the chosen paths to delete_expired_entries. A file whose name does
 * not parse joins no group and so is not deleted. A missing folder counts as nothing to do, not as
 * an error.
 */
#include "tools/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tools/paths.h"
#include "tools/text.h"

namespace fs = std::filesystem;

namespace qm::tools {
namespace {

// The two limits work separately: a version goes when it is past the first 20 of its group or
// older than 90 days (90 * 86,400 = 7,776,000 seconds).
constexpr uint64_t kKeepVersions = 20;
constexpr uint64_t kMaxAgeSeconds = 7'776'000;

// Takes decimal digits with at most one leading +; empty text, a lone + or any other character
// gives nullopt.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap. For 18446744073709551615 the last digit 5 still
    // fits; with a last digit of 6 the bound drops by one and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Needs a stat filled by lstat; stat would follow the link and never report one.
bool is_link_or_junction(const struct stat& st) { return S_ISLNK(st.st_mode); }

Error wrap_fs(const std::string& message, const std::error_code& ec) {
  return Error::wrap(message, Error::from_errno(ec.value()));
}

std::string file_name(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Works on the text alone: "a/b/c" gives "a/b", and a path without a slash gives an empty string.
std::string parent_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return p.substr(0, slash);
}

// The steps shared by both prunes. The callback decides which group an entry joins, and leaves an
// entry alone by adding it to none.
TStatus prune_folder(const std::string& root, const std::string& name, const std::string& label,
                     const std::optional<std::string>& protect, std::optional<uint64_t> now_in,
                     const std::function<void(const std::string& folder, const std::string& entry,
                                              RetentionGroups&)>& add) {
  const uint64_t now = now_in ? *now_in : now_seconds();
  auto folder = open_retention_folder(root, name, label);
  if (!folder) return Err(folder.error());
  if (!*folder) return {};
  // The listed entries lie under a canonical folder, so the protected path has to be canonical too
  // before they can be compared. One that cannot be resolved protects nothing.
  std::optional<std::string> canonical_protect;
  if (protect) {
    if (auto c = canonicalize(*protect)) canonical_protect = *c;
  }
  auto entries = list_set_aside_files(**folder);
  if (!entries) return Err(entries.error());
  RetentionGroups groups;
  for (const auto& e : *entries) add(**folder, e, groups);
  return delete_expired_entries(select_expired_entries(std::move(groups), now, canonical_protect));
}

}  // namespace

uint64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Splits at the first dash, so the name may hold dashes itself: "1700000000.2-my-notes.md" gives
// seconds 1700000000, counter 2 and name "my-notes.md". Without a dot the counter is 0.
std::optional<TrashEntryName> parse_trash_entry_name(std::string_view entry) {
  const size_t dash = entry.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view stamp = entry.substr(0, dash);
  std::string_view counter = "0";
  if (const size_t dot = stamp.find('.'); dot != std::string_view::npos) {
    counter = stamp.substr(dot + 1);
    stamp = stamp.substr(0, dot);
  }
  auto s = parse_u64(stamp);
  auto c = parse_u64(counter);
  if (!s || !c) return std::nullopt;
  return TrashEntryName{*s, *c, std::string(entry.substr(dash + 1))};
}

// Reads the digits at the start and ignores what stands between them and the .md.enc ending. No
// digits, or a number beyond 128 bits, gives nullopt.
std::optional<unsigned __int128> parse_snapshot_name(std::string_view name) {
  if (name.size() < 7 || name.substr(name.size() - 7) != ".md.enc") return std::nullopt;
  unsigned __int128 v = 0;
  size_t i = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    const unsigned d = static_cast<unsigned>(name[i] - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (i == 0) return std::nullopt;
  return v;
}

// Returns false only when nothing is at the path. A link or a plain file there is an error, so
// pruning does not follow a link out of the project.
TResult<bool> check_real_folder(const std::string& path, const std::string& label) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Err(Error::wrap("couldn't read the project's " + label, last_os_error()));
  }
  if (!S_ISDIR(st.st_mode) || is_link_or_junction(st))
    return Err(Error::plain("the project's " + label + " isn't a real folder"));
  return true;
}

TResult<std::optional<ProjectDir>> open_project_dir(const std::string& root) {
  // The root itself may be reached through a link, as it is resolved first; .quenmoor below it may
  // not be one.
  auto canonical = canonicalize(root);
  if (!canonical) return Err(Error::wrap("couldn't open the project's folder", canonical.error()));
  ProjectDir dir{*canonical, *canonical + "/.quenmoor"};
  auto present = check_real_folder(dir.internal, ".quenmoor");
  if (!present) return Err(present.error());
  if (!*present) return std::optional<ProjectDir>();
  return std::optional<ProjectDir>(std::move(dir));
}

// An empty optional means the project has no such folder, which callers treat as success.
TResult<std::optional<std::string>> open_retention_folder(const std::string& root,
                                                          const std::string& name,
                                                          const std::string& label) {
  auto dir = open_project_dir(root);
  if (!dir) return Err(dir.error());
  if (!*dir) return std::optional<std::string>();
  const std::string folder = (*dir)->internal + "/" + name;
  auto present = check_real_folder(folder, label);
  if (!present) return Err(present.error());
  if (!*present) return std::optional<std::string>();
  auto canonical = canonicalize(folder);
  if (!canonical)
    return Err(Error::wrap("couldn't read the project's " + label, canonical.error()));
  // The lstat check looks only at the last part of the path, so the resolved path is compared with
  // the project's internal folder as well.
  if (!path_within((*dir)->internal, *canonical))
    return Err(Error::plain("the project's " + label + " isn't inside its folder"));
  return std::optional<std::string>(*canonical);
}

// Lists everything below the folder that is not a directory. Links are listed as themselves and
// not entered.
TResult<std::vector<std::string>> list_set_aside_files(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return Err(wrap_fs("couldn't read a folder the project set aside", ec));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (status.type() != fs::file_type::directory) out.push_back(it->path().string());
  }
  // A failed increment can end the loop by itself, so the error is tested again here; otherwise a
  // partial list would pass for a full one.
  if (ec) return Err(wrap_fs("couldn't read a folder the project set aside", ec));
  return out;
}

TResult<Usage> measure_retention_folder(const std::optional<std::string>& folder) {
  Usage usage;
  if (!folder) return usage;
  auto entries = list_set_aside_files(*folder);
  if (!entries) return Err(entries.error());
  for (const auto& e : *entries) {
    struct stat st;
    // lstat counts a link's own size, not that of its target.
    if (::lstat(e.c_str(), &st) != 0)
      return Err(Error::wrap("couldn't read a file the project set aside", last_os_error()));
    ++usage.files;
    usage.bytes += static_cast<uint64_t>(st.st_size);
  }
  return usage;
}

std::vector<std::string> select_expired_entries(RetentionGroups groups, uint64_t now,
                                                const std::optional<std::string>& protect) {
  // Stays at 0 for a small clock value, so the subtraction cannot wrap. With now = 10,000,000 the
  // cutoff is 2,224,000: a version from that second stays, one from 2,223,999 goes.
  const uint64_t cutoff = now > kMaxAgeSeconds ? now - kMaxAgeSeconds : 0;
  const auto is_protected = [&](const SetAsideVersion& v) {
    // Each path lying within the other means both are the same path.
    return protect && path_within(*protect, v.path) && path_within(v.path, *protect);
  };
  std::vector<std::string> selected;
  for (auto& [key, versions] : groups) {
    if (versions.size() >= 2) {
      std::stable_sort(versions.begin(), versions.end(),
                       [&](const SetAsideVersion& a, const SetAsideVersion& b) {
                         const auto rank = [&](const SetAsideVersion& v) {
                           // Sorted from highest to lowest: the protected version, then those not
                           // dated in the future, then the newest, with sub breaking ties. A
                           // future stamp therefore cannot push real versions out of the first 20.
                           return std::make_tuple(is_protected(v), v.seconds <= now, v.seconds,
                                                  v.sub);
                         };
                         return rank(a) > rank(b);
                       });
    }
    for (size_t i = 0; i < versions.size(); ++i) {
      // The protected version is kept whatever its age, but still uses one of the 20 places.
      if (is_protected(versions[i])) continue;
      if (i >= kKeepVersions || versions[i].seconds < cutoff) selected.push_back(versions[i].path);
    }
  }
  return selected;
}

// Stops at the first failure; files removed before it stay removed. An entry that is already gone
// counts as done.
TStatus delete_expired_entries(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st;
    int rc = ::lstat(p.c_str(), &st);
    if (rc == 0) {
      if (S_ISLNK(st.st_mode)) {
        // Removes the link and leaves its target alone.
        rc = ::unlink(p.c_str());
        if (rc != 0) rc = ::rmdir(p.c_str());
      } else if (S_ISDIR(st.st_mode)) {
        return Err(Error::plain(p + " is a folder"));
      } else {
        rc = ::unlink(p.c_str());
      }
    }
    if (rc != 0 && errno != ENOENT)
      return Err(Error::wrap("couldn't remove " + utf8_lossy(p), last_os_error()));
  }
  return {};
}

TStatus prune_trash(const std::string& root, const std::optional<std::string>& protect,
                    std::optional<uint64_t> now) {
  QM_TRY_VOID(prune_folder(
      root, "trash", "trash", protect, now,
      [](const std::string& trash, const std::string& entry, RetentionGroups& groups) {
        auto parsed = parse_trash_entry_name(utf8_lossy(file_name(entry)));
        if (!parsed) return;
        std::string folder = parent_of(entry);
        // The path below the trash folder: for "home/docs/1700000000-a.md" it is "home/docs", and
        // the key becomes "home/docs/a.md", which all versions of that file share.
        std::string rel = folder.size() > trash.size() ? folder.substr(trash.size() + 1) : "";
        const auto comps = split_path(rel);
        const bool grouped = !comps.empty() && (comps[0].text == "home" ||
                                                (comps[0].text == "linked" && comps.size() >= 2));
        // Entries outside those folders use their own full path as key. Each is then a group of
        // one, which the count limit never reaches, so only age removes it.
        const std::string key = grouped ? utf8_lossy(rel + "/" + parsed->name) : utf8_lossy(entry);
        groups[key].push_back({parsed->seconds, parsed->counter, entry});
      }));
  // Sweep the folders pruning emptied, contents before their folder.
  auto folder = open_retention_folder(root, "trash", "trash");
  // The pruning has already succeeded here, so a folder that cannot be opened only skips the
  // sweep.
  if (!folder.ok() || !*folder) return {};
  std::vector<std::string> folders;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(**folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory)
      folders.push_back(it->path().string());
  }
  // The walk lists a folder before its contents, so going backwards removes the deepest first.
  // rmdir fails on a folder that still holds something, and that failure is ignored on purpose.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
  return {};
}

TStatus prune_memory_history(const std::string& root, const std::optional<std::string>& protect,
                             std::optional<uint64_t> now) {
  return prune_folder(root, "memory-history", "memory history", protect, now,
                      [](const std::string&, const std::string& entry, RetentionGroups& groups) {
                        auto nanos = parse_snapshot_name(file_name(entry));
                        if (!nanos) return;
                        // The name counts nanoseconds: 1700000000123456789 splits into 1700000000
                        // seconds and 123456789 for ordering within that second.
                        const uint64_t secs = static_cast<uint64_t>(*nanos / 1'000'000'000);
                        const uint64_t sub = static_cast<uint64_t>(*nanos % 1'000'000'000);
                        // All snapshots share one group, so the count limit covers the whole
                        // history.
                        groups[""].push_back({secs, sub, entry});
                      });
}

RetentionReport prune_retention(const std::string& root) {
  RetentionReport report;
  // Leaves either the usage or an error sentence in the field. A failure ends only this folder's
  // turn, so trouble in the trash does not stop the memory history from being pruned.
  const auto one = [&](const std::string& name, const std::string& label, auto prune,
                       std::variant<Usage, std::string>& field) {
    if (auto pruned = prune(root, std::nullopt, std::nullopt); !pruned) {
      retention_note(label, pruned.error());
      field = pruned.error().message;
      return;
    }
    // Opened again after pruning, so the usage counts only what remains.
    auto folder = open_retention_folder(root, name, label);
    if (!folder) {
      field = folder.error().message;
      return;
    }
    auto usage = measure_retention_folder(*folder);
    if (!usage) {
      field = usage.error().message;
    } else {
      field = *usage;
    }
  };
  one("trash", "trash", prune_trash, report.trash);
  one("memory-history", "memory history", prune_memory_history, report.memory_history);
  return report;
}

// Gives the kind of I/O error, or "refused" where there was none. The error's own message, which
// can hold a file path, is left out.
std::string retention_note_text(const std::string& label, const Error& error) {
  const std::string reason = error.io ? io_kind_name(*error.io) : "refused";
  return "(retention: couldn't prune the project's " + label + " (" + reason + ")\n";
}

void retention_note(const std::string& label, const Error& error) {
  const std::string text = retention_note_text(label, error);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace qm::tools
