// Moving the database aside and the pre-migration snapshots.
#include "store/aside.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>

#include "base/file_ops.h"
#include "base/log.h"
#include "base/unicode.h"
#include "store/codec.h"

namespace qm::store {
namespace fs = std::filesystem;

namespace {

const char* kMovedAside = "Moved aside";
const char* kSnapshots = "Snapshots";
const char* kMarker = ".moving";
const char* kTarget = "tolvane_store::aside";
// A marker holds at most one line per database file; anything longer was not
// written by a move of ours.
constexpr uint64_t kMarkerCap = 64 * 1024;

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

bool is_valid_utf8(std::string_view text) { return unicode::is_valid(text); }

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H%M%S", &tm);
  return buffer;
}

std::string utc_stamp_millis() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H%M%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03lldZ", buffer, static_cast<long long>(millis));
  return out;
}

Result<fs::path, StoreError> home_of(const fs::path& database) {
  fs::path home = database.parent_path();
  if (home.empty()) return Err(StoreError::message("the database has no folder"));
  return home;
}

Result<std::string, StoreError> name_of(const fs::path& database) {
  if (!database.has_filename()) return Err(StoreError::message("the database has no name"));
  return database.filename().string();
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::vector<std::pair<std::string, fs::path>> split_files(const std::vector<fs::path>& home_files,
                                                          const fs::path& home,
                                                          const fs::path& aside) {
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& file : home_files) {
    const std::string name = file.filename().string();
    if (path_exists(aside / name)) {
      files.emplace_back(name, aside);
    } else if (path_exists(file)) {
      files.emplace_back(name, home);
    }
  }
  return files;
}

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The marker's text, or none when it is missing, not a regular file (a link
// is not followed, a FIFO not waited on), unreadable, longer than any marker
// of ours or not valid UTF-8: such a folder is not a move of ours.
std::optional<std::string> read_marker(const fs::path& marker) {
  auto text = file_ops().read_regular(marker.string(), kMarkerCap);
  if (!text.ok() || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

// Creates the marker of a move that is starting, in the folder just made for it.
FileStatus create_marker(const fs::path& marker) {
  auto fd = file_ops().create_exclusive(marker.string(), 0600);
  if (!fd.ok()) return Err(fd.error());
  return {};
}

// Replaces the marker's text in one step (written beside it, then renamed
// over it), so a reader never finds half of the lines.
FileStatus rewrite_marker(const fs::path& marker, const std::string& text) {
  const std::string fresh = marker.string() + ".new";
  (void)file_ops().unlink(fresh);
  auto fd = file_ops().create_exclusive(fresh, 0600);
  if (!fd.ok()) return Err(fd.error());
  FileStatus written = file_ops().write_all(fd->get(), text);
  if (written.ok()) written = file_ops().rename_replace(fresh, marker.string());
  if (!written.ok()) (void)file_ops().unlink(fresh);
  return written;
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  auto done = file_ops().rename_no_replace(from.string(), to.string());
  return done.ok() ? std::error_code() : done.error();
}

std::error_code remove_file(const fs::path& path) {
  auto done = file_ops().unlink(path.string());
  return done.ok() ? std::error_code() : done.error();
}

std::vector<std::string> marker_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Keeps other copies of the program from having the database open while its
// files move: every open store holds a shared lock on the database file, and
// a move needs it exclusively.
class MoveGuard {
 public:
  ~MoveGuard() {
    if (fd_ >= 0) close(fd_);
  }
  std::error_code acquire(const fs::path& database) {
    fd_ = open(database.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return errno == ENOENT ? std::error_code() : last_errno();
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return last_errno();
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string_view move_reason_word(MoveReason reason) {
  switch (reason) {
    case MoveReason::kLocked:
      return "locked";
    case MoveReason::kDamaged:
      return "damaged";
    case MoveReason::kUnencrypted:
      return "unencrypted, before 0.8.0";
  }
  return "";
}

std::vector<fs::path> database_files(const fs::path& database) {
  const std::string name = database.filename().string();
  const fs::path home = database.parent_path();
  return {database, home / (name + "-wal"), home / (name + "-shm"), home / (name + "-journal")};
}

Result<void, StoreError> finish_interrupted_move(const fs::path& database) {
  auto home = home_of(database);
  if (!home.ok()) return Err(std::move(home).error());
  auto name = name_of(database);
  if (!name.ok()) return Err(std::move(name).error());
  const fs::path moved = *home / kMovedAside;
  std::error_code ec;
  fs::directory_iterator it(moved, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return Err(StoreError::io(ec, "couldn't list " + moved.string()));
  const auto files = database_files(database);
  const bool any_at_home = std::any_of(files.begin(), files.end(), path_exists);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(StoreError::io(ec, "couldn't list " + moved.string()));
    const fs::path entry = it->path();
    const std::optional<std::string> text = read_marker(entry / kMarker);
    if (!text) continue;
    bool any_aside = false;
    for (const auto& file : files) any_aside = any_aside || path_exists(entry / file.filename());
    if (!any_aside) continue;
    std::vector<std::string> stuck;
    if (!any_at_home) {
      // Every file went aside and only the marker stayed (the process ended
      // before removing it, or the user finished the move by hand). The move
      // is complete; its marker must go before a new database appears at
      // home, or every later open would find a split.
      const std::error_code removed = remove_file(entry / kMarker);
      if (!removed) {
        log::warn(kTarget, "finished a move aside that had stopped after its last file",
                  {{"folder", entry.string()}});
        continue;
      }
      stuck.push_back(std::string(kMarker) + ": " + removed.message());
    } else {
      stuck = marker_lines(*text);
      if (stuck.empty()) stuck.push_back("the move stopped part way");
    }
    SplitAside split{split_files(files, *home, entry), *home, entry, stuck};
    return Err(StoreError(std::move(split)));
  }
  return {};
}

namespace {

// Puts back what a failed move took, newest first, and answers the lines of
// the files that could not go back. A file that appeared at home meanwhile
// is never replaced: its moved copy stays aside.
std::vector<std::string> put_back(const std::vector<fs::path>& done, const fs::path& aside) {
  std::vector<std::string> stuck;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (std::error_code err = rename_no_replace(aside / it->filename(), *it)) {
      stuck.push_back(it->filename().string() + ": " + err.message());
    }
  }
  return stuck;
}

}  // namespace

Result<fs::path, StoreError> move_database_aside(const fs::path& database, MoveReason reason) {
  QM_TRY_VOID(finish_interrupted_move(database));
  auto home = home_of(database);
  if (!home.ok()) return Err(std::move(home).error());
  const std::string word(move_reason_word(reason));
  const fs::path moved = *home / kMovedAside;
  std::error_code ec;
  fs::create_directories(moved, ec);
  if (ec) return Err(StoreError::io(ec, "couldn't create " + moved.string()));

  MoveGuard guard;
  if (std::error_code busy = guard.acquire(database)) {
    return Err(
        StoreError::io(busy, "").wrap("couldn't move " + database.string() +
                                      " aside; close any other copy of Quenmoor and try again"));
  }

  const std::string stamp = local_stamp();
  fs::path aside;
  for (uint64_t n = 1;; ++n) {
    aside = moved / (n == 1 ? stamp + " " + word : stamp + " " + word + " " + std::to_string(n));
    if (mkdir(aside.c_str(), 0700) == 0) break;
    if (errno != EEXIST)
      return Err(StoreError::io(last_errno(), "couldn't create " + aside.string()));
  }
  const fs::path marker = aside / kMarker;
  if (FileStatus made = create_marker(marker); !made.ok()) {
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    return Err(StoreError::io(made.error(), "couldn't write " + marker.string()));
  }
  auto name = name_of(database);
  if (!name.ok()) return Err(std::move(name).error());

  const auto files = database_files(database);
  std::vector<fs::path> done;
  std::optional<StoreError> failure;
  for (const auto& file : files) {
    std::error_code err = rename_no_replace(file, aside / file.filename());
    if (!err) {
      done.push_back(file);
      continue;
    }
    if (err == std::errc::no_such_file_or_directory) continue;
    failure =
        StoreError::io(err, "").wrap("couldn't move " + file.string() +
                                     " aside; close any other copy of Quenmoor and try again");
    break;
  }
  if (!failure) {
    const std::error_code removed = remove_file(marker);
    if (!removed) {
      log::warn(kTarget, "moved a database aside", {{"reason", word}});
      return aside;
    }
    // The files are aside but the folder still says the move is under way:
    // once the caller made a new database at home, every open would take the
    // two for a split. Undo the move instead, so the files are in one place.
    failure = StoreError::io(removed, "couldn't remove " + marker.string());
  }

  std::vector<std::string> stuck = put_back(done, aside);
  if (stuck.empty()) {
    (void)remove_file(marker);
    fs::remove(aside, ec);
    return Err(std::move(*failure));
  }
  if (FileStatus written = rewrite_marker(marker, join(stuck, "\n")); !written.ok()) {
    // The empty marker stays: the split is still found, with a plainer reason.
    log::warn(kTarget, "couldn't write why a move aside stopped",
              {{"error", written.error().message()}});
  }
  SplitAside split{split_files(files, *home, aside), *home, aside, stuck};
  std::vector<std::string> moved_names, stayed_names;
  for (const auto& [file_name, folder] : split.files)
    (folder == aside ? moved_names : stayed_names).push_back(file_name);
  log::error(kTarget, "moving a database aside failed and some files couldn't go back",
             {{"reason", word}, {"moved", moved_names}, {"stayed", stayed_names}});
  // The move's own error stays reachable below the split record.
  return Err(std::move(*failure).wrap(std::move(split)));
}

Result<std::vector<fs::path>, StoreError> list_snapshots(const fs::path& folder,
                                                         const std::string& stem) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>();
  if (ec) return Err(StoreError::io(ec, "couldn't list " + folder.string()));
  std::vector<std::pair<uint64_t, fs::path>> found;
  const std::string prefix = stem + " ";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(StoreError::io(ec, "couldn't list " + folder.string()));
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || name.compare(0, prefix.size(), prefix) != 0 || name.size() < 3 ||
        name.compare(name.size() - 3, 3, ".db") != 0)
      continue;
    std::string counter = name.substr(prefix.size(), name.find(' ', prefix.size()) - prefix.size());
    if (!counter.empty() && counter[0] == '+') counter.erase(0, 1);
    if (counter.empty() || counter.size() > 20 ||
        counter.find_first_not_of("0123456789") != std::string::npos)
      continue;
    errno = 0;
    unsigned long long value = std::strtoull(counter.c_str(), nullptr, 10);
    if (errno == ERANGE) continue;
    found.emplace_back(value, it->path());
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto& [counter, path] : found) out.push_back(std::move(path));
  return out;
}

namespace {

uint64_t counter_of(const fs::path& snapshot, const std::string& stem) {
  const std::string name = snapshot.filename().string();
  std::string counter =
      name.substr(stem.size() + 1, name.find(' ', stem.size() + 1) - stem.size() - 1);
  if (!counter.empty() && counter[0] == '+') counter.erase(0, 1);
  return std::strtoull(counter.c_str(), nullptr, 10);
}

Result<void, StoreError> prune_snapshots(const fs::path& folder, const std::string& stem,
                                         const fs::path& keep) {
  auto listed = list_snapshots(folder, stem);
  if (!listed.ok()) return Err(std::move(listed).error());
  std::vector<fs::path> others;
  for (const auto& path : *listed) {
    if (path.lexically_normal() != keep.lexically_normal()) others.push_back(path);
  }
  for (size_t i = 0; i + 1 < others.size(); ++i) {
    const std::error_code ec = remove_file(others[i]);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Err(StoreError::io(ec, "").wrap("couldn't remove " + others[i].string()));
  }
  return {};
}

}  // namespace

namespace {

Result<void, StoreError> sync_opened(const FileResult<UniqueFd>& fd, const fs::path& path) {
  if (!fd.ok()) return Err(StoreError::io(fd.error(), "couldn't open " + path.string()));
  if (auto synced = file_ops().sync(fd->get()); !synced.ok())
    return Err(StoreError::io(synced.error(), "couldn't sync " + path.string()));
  return {};
}

Result<void, StoreError> sync_file(const fs::path& path) {
  return sync_opened(file_ops().open_regular(path.string()), path);
}

Result<void, StoreError> sync_folder(const fs::path& path) {
  return sync_opened(file_ops().open_folder_to_list(path.string()), path);
}

// Removes the copies interrupted snapshots left behind. Only one snapshot is written at
// a time (the migration lock is held), so none of them is in progress.
void remove_stale_partials(const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  const std::string prefix = stem + " ";
  constexpr std::string_view kEnd = ".db.partial";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + kEnd.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
      continue;
    }
    if (std::error_code removed = remove_file(it->path())) {
      log::warn(kTarget, "couldn't remove an interrupted snapshot", {{"error", removed.message()}});
    }
  }
}

}  // namespace

Result<fs::path, StoreError> save_snapshot(Connection& connection, const fs::path& database,
                                           int64_t version_found) {
  auto home = home_of(database);
  if (!home.ok()) return Err(std::move(home).error());
  const fs::path folder = *home / kSnapshots;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err(StoreError::io(ec, "couldn't create " + folder.string()));
  const std::string stem = database.stem().string();
  if (stem.empty() || !is_valid_utf8(stem))
    return Err(StoreError::message("the database's name isn't valid text"));
  auto listed = list_snapshots(folder, stem);
  if (!listed.ok()) return Err(std::move(listed).error());
  const uint64_t counter = listed->empty() ? 1 : counter_of(listed->back(), stem) + 1;
  char number[32];
  std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(counter));
  const fs::path final_path = folder / (stem + " " + number + " " + utc_stamp_millis() + " v" +
                                        std::to_string(version_found) + ".db");
  const fs::path partial = final_path.string() + ".partial";
  if (std::error_code err = remove_file(partial);
      err && err != std::errc::no_such_file_or_directory)
    return Err(StoreError::io(err, "couldn't remove " + partial.string()));
  // Made here, not by SQLite, so that it is private to the user from the start.
  if (auto made = file_ops().create_exclusive(partial.string(), 0600); !made.ok())
    return Err(StoreError::io(made.error(), "couldn't create " + partial.string()));
  // SQLite takes the target as text; the bytes of a Linux path need not be.
  if (!is_valid_utf8(partial.string())) {
    (void)remove_file(partial);
    return Err(StoreError::message("the snapshot's path isn't valid text"));
  }
  // VACUUM INTO writes the copy through the page codec; the copy gets this
  // connection's key, so the snapshot is as encrypted as the database.
  auto copied = [&]() -> Result<void, StoreError> {
    codec::KeyScope scope(connection.raw());
    if (!scope.active())
      return Err(StoreError::message("the database has no key to encrypt its snapshot with"));
    auto statement = connection.prepare("VACUUM INTO ?1");
    if (!statement.ok()) return Err(std::move(statement).error());
    statement->bind(1, partial.string());
    return statement->run();
  }();
  if (!copied.ok()) {
    (void)remove_file(partial);
    return Err(std::move(copied).error());
  }
  // VACUUM INTO leaves its target unsynced: the copy reaches the disk
  // before it takes its name, and the name before the migration starts.
  if (auto synced = sync_file(partial); !synced.ok()) {
    (void)remove_file(partial);
    return Err(std::move(synced).error());
  }
  if (std::error_code err = rename_no_replace(partial, final_path)) {
    (void)remove_file(partial);
    return Err(StoreError::io(err, "couldn't rename " + partial.string()));
  }
  QM_TRY_VOID(sync_folder(folder));
  remove_stale_partials(folder, stem);
  QM_TRY_VOID(prune_snapshots(folder, stem, final_path));
  log::info(kTarget, "saved a snapshot of the database before migrating it",
            {{"found", version_found}});
  return final_path;
}

}  // namespace qm::store
