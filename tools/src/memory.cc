/*
 * Keeps a project's memory text sealed on disk in its .quenmoor folder, one file per key, with a
 * second sealed file listing the fact lines that count as trusted. Loading first moves unencrypted
 * files aside, then reads the project's id, which is part of the sealing context, and then opens
 * this key's file, the older shared file or the template, in that order. A save reloads all of
 * this, compares revisions, copies the old bytes to the history and replaces the memory before the
 * trust record. The lock joins a process-wide set of roots with a file lock, and
 * save_project_memory_checked holds it around the whole read and write.
 */
#include "tools/memory.h"

#include "base/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "base/json_limits.h"
#include "base/log.h"
#include "tools/atomic_write.h"
#include "tools/paths.h"
#include "tools/project_config.h"
#include "tools/retention.h"
#include "tools/text.h"
#include "tools/tool_frame.h"

namespace qm::tools {

const char* const kMemoryNoticeOtherKey =
    "This project's memory was saved by Quenmoor on another computer, or before this computer's "
    "key was reset, so it can't be read here. Memory starts empty on this computer; the saved "
    "memory stays in the project's .quenmoor folder, and this computer's saves never replace it.";
const char* const kMemoryConflictText =
    "project memory changed while this edit was made (another chat, window or computer saved to "
    "it), so nothing was saved and nothing was overwritten: read the memory again and redo the "
    "edit";
// Error text can be reworded for the reader, so callers recognise a conflict by this tag, as
// save_project_memory_checked does before putting its own message in place.
const char* const kMemoryConflictTag = "memory_conflict";

namespace {

// Sets trust records apart from memory files under the same key and project.
constexpr std::string_view kTrustLabel = "memory-trust";
// With the 16 id bytes this makes a 28-byte trust context, so it can't equal the 16-byte context
// of the memory itself.
static_assert(kTrustLabel.size() == 12);

const char* kCantRead = "project memory can't be read";

// The raw id bytes are taken with an explicit length, because a zero byte among them would
// otherwise end the string early.
std::string project_context(const Uuid& project) {
  return std::string(reinterpret_cast<const char*>(project.bytes().data()), 16);
}
std::string trust_context(const Uuid& project) {
  return project_context(project) + std::string(kTrustLabel);
}

// Plaintext that is wiped before its memory is released.
struct Wiped {
  std::string text;
  ~Wiped() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

Error conflict() {
  Error e = Error::plain(kMemoryConflictText);
  e.tag = kMemoryConflictTag;
  return e;
}

std::string n2(const std::string& name) {
  return "This project's memory can't be read: .quenmoor/" + name +
         " has been changed or damaged. Move that file out of the project's .quenmoor folder to "
         "start its memory again.";
}

// The revision is that of the template text, so a first save must pass this value as its expected
// revision.
ProjectMemory template_memory(std::optional<std::string> notice) {
  return ProjectMemory{std::string(kMemoryTemplate), memory_revision(kMemoryTemplate),
                       std::move(notice)};
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H%M%S", &tm);
  return buf;
}

// Uses lstat, so a link counts as existing even when its target is missing.
bool exists_any(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A signal can interrupt the wait for the lock, so EINTR tries again. Any other failure returns -1
// with errno still set, which lock_project_memory reads to choose its message.
int default_file_lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}
int (*g_file_lock)(int) = &default_file_lock;

std::mutex g_lock_mu;
std::condition_variable g_lock_cv;
// Canonical roots that some thread of this process has locked or is about to lock. Guarded by
// g_lock_mu; an entry stays until release_root removes it.
std::set<std::string> g_locked_roots;

void release_root(const std::string& root) {
  {
    std::lock_guard lock(g_lock_mu);
    g_locked_roots.erase(root);
  }
  // Waiters for different roots share one condition variable, so all are woken and each checks its
  // own root again. Waking a single one could pick a thread whose root is still held.
  g_lock_cv.notify_all();
}

}  // namespace

// ---- reading ----

std::string own_memory_name(const MemoryKey& key) { return "memory." + key.id_hex() + ".md.enc"; }
std::string own_trust_name(const MemoryKey& key) { return "memory-trust." + key.id_hex() + ".enc"; }
// Depends on the text alone, so the same text has the same revision whichever file it came from
// and however it was sealed.
std::string memory_revision(std::string_view text) { return sha256_hex(text); }

// Blank lines and lines starting with "#" carry no fact. Trimming and the set merge repeats: "#
// Build", "- uses make" and "  - uses make " give the single entry "- uses make".
std::set<std::string> fact_line_set(std::string_view text) {
  std::set<std::string> out;
  for (const auto& line : split_lines(text)) {
    std::string t = trim_unicode(line);
    if (!t.empty() && t[0] != '#') out.insert(std::move(t));
  }
  return out;
}

TResult<std::optional<std::string>> read_memory_bytes(const std::string& path) {
  // Memory holds at most 12000 bytes of text; a sealed file far larger, or
  // a link or pipe in its place, is none of ours.
  constexpr uint64_t kMaxSealedBytes = 1'048'576;
  auto bytes = file_ops().read_regular(path, kMaxSealedBytes);
  if (!bytes) {
    // A missing file is a normal state and comes back as a successful empty optional; other
    // failures stay errors, so an unreadable memory isn't taken for an absent one.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return Err(Error::wrap(kCantRead, from_file_error(bytes.error())));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// Reads both files even though the key's own one wins when opened, because write_project_memory
// later compares the pair to notice a change in either.
TResult<MemoryFiles> read_memory_files(const std::string& internal, const MemoryKey& key) {
  MemoryFiles files;
  auto own = read_memory_bytes(internal + "/" + own_memory_name(key));
  if (!own) return Err(own.error());
  files.own = std::move(*own);
  auto older = read_memory_bytes(internal + "/memory.md.enc");
  if (!older) return Err(older.error());
  files.older = std::move(*older);
  return files;
}

TResult<ProjectMemory> decrypt_memory_file(const MemoryKey& key, std::string_view bytes,
                                           const std::string& name, const Uuid& project) {
  auto opened = key.open(bytes, project_context(project));
  if (!opened) {
    // The older name is shared by all keys, so finding another key's data there is expected and
    // gives the template with a notice. The own name carries the key's id, so the same error there
    // is reported as damage.
    if (opened.error() == keys::MemoryOpenError::kOtherKey && name == "memory.md.enc")
      return template_memory(kMemoryNoticeOtherKey);
    return Err(Error::plain(n2(name)));
  }
  Wiped plain{std::move(*opened)};
  if (!is_valid_utf8(plain.text)) {
    Error e = Error::plain("project memory isn't text");
    e.cause = "invalid UTF-8";
    return Err(e);
  }
  return ProjectMemory{plain.text, memory_revision(plain.text), std::nullopt};
}

TResult<ProjectMemory> open_memory_file(const MemoryFiles& files, const std::string& internal,
                                        const MemoryKey& key, const Uuid& project) {
  // The own file wins whenever it exists. If it fails to open, the error is returned and the older
  // file is not tried in its place.
  if (files.own) return decrypt_memory_file(key, *files.own, own_memory_name(key), project);
  if (files.older) return decrypt_memory_file(key, *files.older, "memory.md.enc", project);
  const std::string own = own_memory_name(key);
  if (DIR* dir = ::opendir(internal.c_str())) {
    bool foreign = false;
    while (dirent* d = ::readdir(dir)) {
      const std::string_view n = d->d_name;
      // Looks for a memory file named for another key. The two affixes are 7 characters each, so
      // the minimum of 14 keeps them from overlapping: "memory.md.enc" has 13 and would otherwise
      // match both.
      if (n != own && n.size() >= 14 && n.substr(0, 7) == "memory." &&
          n.substr(n.size() - 7) == ".md.enc")
        foreign = true;
    }
    ::closedir(dir);
    if (foreign) return template_memory(kMemoryNoticeOtherKey);
  }
  return template_memory(std::nullopt);
}

// Collects memory.md and the .md files of memory-history, moves them into a time-stamped folder
// and notes that folder in a marker file for read_project_memory. With nothing to move it returns
// before creating anything, so it can run on every load.
TStatus move_aside_unencrypted_memory(const std::string& root) {
  const std::string internal = root + "/.quenmoor";
  std::vector<std::string> candidates;
  struct stat st;
  if (::stat((internal + "/memory.md").c_str(), &st) == 0 && S_ISREG(st.st_mode))
    candidates.push_back("memory.md");
  if (DIR* dir = ::opendir((internal + "/memory-history").c_str())) {
    while (true) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      dirent* d = ::readdir(dir);
      if (!d) {
        // Saved before closedir, which may change errno.
        const int e = errno;
        ::closedir(dir);
        if (e != 0) return Err(Error::from_errno(e));
        break;
      }
      const std::string n = d->d_name;
      const size_t dot = n.rfind('.');
      // Only the last extension counts: "5.md" is moved, while a sealed copy such as "5.md.enc"
      // ends in "enc" and stays.
      if (n != "." && n != ".." && dot != std::string::npos && n.substr(dot + 1) == "md")
        candidates.push_back("memory-history/" + n);
    }
  }
  if (candidates.empty()) return {};
  const std::string folder = "Moved aside/" + local_stamp() + " unencrypted, before 0.8.0";
  const std::string dest = internal + "/" + folder;
  // Asks for the inner memory-history folder so that both levels the renames below need are there,
  // whichever candidates were found.
  auto made = open_internal_folder(root, folder + "/memory-history", true);
  if (!made) return Err(made.error());
  for (const auto& c : candidates) {
    if (::rename((internal + "/" + c).c_str(), (dest + "/" + c).c_str()) != 0)
      return Err(Error::wrap("couldn't move " + c + " aside", last_os_error()));
  }
  // Appending keeps the lines of earlier moves that no read has reported yet, so one notice can
  // name several folders.
  const int fd = ::open((internal + "/memory-moved-aside").c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Err(last_os_error());
  const std::string line = ".quenmoor/" + folder + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Taken before close, which could replace the errno left by a failed write.
  const Error e = last_os_error();
  ::close(fd);
  if (!ok) return Err(e);
  return {};
}

namespace {

// Keeps the sealed bytes next to the text opened from them, so a save can copy those exact bytes
// to the history and later check that the disk still holds them.
struct Loaded {
  ProjectConfig config;
  MemoryFiles files;
  ProjectMemory memory;
};

// The order matters: the config supplies the project id, without which the memory can't be opened,
// and the files are read once so that text and bytes belong together.
TResult<Loaded> load_with_files(const std::string& root, const MemoryKey& key) {
  QM_TRY_VOID(move_aside_unencrypted_memory(root));
  auto config = load_project_config(root);
  if (!config) return Err(config.error());
  const std::string internal = root + "/.quenmoor";
  auto files = read_memory_files(internal, key);
  if (!files) return Err(files.error());
  auto memory = open_memory_file(*files, internal, key, config->id);
  if (!memory) return Err(memory.error());
  return Loaded{std::move(*config), std::move(*files), std::move(*memory)};
}

}  // namespace

TResult<ProjectMemory> load_project_memory(const std::string& root, const MemoryKey& key) {
  auto loaded = load_with_files(root, key);
  if (!loaded) return Err(loaded.error());
  return std::move(loaded->memory);
}

// Adds the notice about moved files to a normal load. Removing the marker afterwards keeps the
// next read from repeating it, which is why load_project_memory, used for internal checks, leaves
// the marker alone.
TResult<ProjectMemory> read_project_memory(const std::string& root, const MemoryKey& key) {
  auto memory = load_project_memory(root, key);
  if (!memory) return memory;
  const std::string marker = root + "/.quenmoor/memory-moved-aside";
  auto text = read_memory_bytes(marker);
  if (!text) return Err(text.error());
  if (!*text) return memory;
  std::vector<std::string> folders;
  for (auto& line : split_lines(**text))
    if (!line.empty()) folders.push_back(std::move(line));
  // A notice already set by the load is kept, since there is room for just one.
  if (!folders.empty() && !memory->notice) {
    std::string list;
    // Two folders A and B are listed as "A and B"; a single one stands alone.
    for (size_t i = 0; i < folders.size(); ++i) list += (i ? " and " : "") + folders[i];
    memory->notice =
        "This project's memory was saved by a version of Quenmoor before 0.8.0, which didn't "
        "encrypt it, so it isn't carried over. The old memory files are kept, unencrypted, in " +
        list + " inside the project folder. Delete that folder when you no longer need them.";
  }
  ::unlink(marker.c_str());
  return memory;
}

// Any failure gives an empty set, so a record that is missing, damaged or sealed under another key
// makes every fact line count as untrusted rather than stopping the caller.
std::set<std::string> read_memory_trust(const std::string& root, const MemoryKey& key,
                                        const Uuid& project) {
  const std::string internal = root + "/.quenmoor";
  // The record must belong to the memory file in use: once the own memory exists, the older shared
  // record is no longer consulted, even if the own record is missing.
  const std::string name =
      exists_any(internal + "/" + own_memory_name(key)) ? own_trust_name(key) : "memory-trust.enc";
  auto bytes = read_memory_bytes(internal + "/" + name);
  if (!bytes || !*bytes) return {};
  auto opened = key.open(**bytes, trust_context(project));
  if (!opened) return {};
  Wiped plain{std::move(*opened)};
  auto doc = parse_json_bounded(plain.text);
  if (!doc || !doc->is_array()) return {};
  std::set<std::string> out;
  for (const Json& v : *doc) {
    // One entry of the wrong type discards the whole record, including strings already collected.
    if (!v.is_string()) return {};
    out.insert(v.get<std::string>());
  }
  return out;
}

// Tells whether the older trust record was sealed for this key and project, so that the cleanup
// after a save leaves another key's record in place. The opened text is held only to be wiped.
bool legacy_trust_opens(const TResult<std::optional<std::string>>& read, const MemoryKey& key,
                        const Uuid& project) {
  if (!read || !*read) return false;
  auto opened = key.open(**read, trust_context(project));
  if (!opened) return false;
  Wiped plain{std::move(*opened)};
  return true;
}

// Answers true when at least one fact line is missing from the trust record. It trims and skips
// lines as fact_line_set does, because the record holds lines in that form and would not match
// them otherwise.
TResult<bool> memory_for_turn(const std::string& root, const MemoryKey& key) {
  auto memory = load_project_memory(root, key);
  if (!memory) return Err(memory.error());
  auto config = load_project_config(root);
  if (!config) return Err(config.error());
  const auto trusted = read_memory_trust(root, key, config->id);
  for (const auto& line : split_lines(memory->text)) {
    const std::string t = trim_unicode(line);
    if (!t.empty() && t[0] != '#' && !trusted.count(t)) return true;
  }
  return false;
}

// ---- the lock ----

void set_memory_file_lock_for_testing(int (*lock)(int)) {
  // Null puts the real lock back.
  g_file_lock = lock ? lock : &default_file_lock;
}

MemoryLock::MemoryLock(MemoryLock&& other) noexcept
    : root_(std::move(other.root_)), fd_(other.fd_) {
  // Marks the source as empty, so its destructor neither closes the descriptor nor releases a root
  // that now belongs to the new object.
  other.fd_ = -1;
  other.root_.clear();
}

MemoryLock::~MemoryLock() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Released after the descriptor is closed, so a thread woken here doesn't meet the file lock
  // this object held.
  release_root(root_);
}

// Takes two locks in a fixed order: first the root's entry in this process, then the file lock
// against other processes. The canonical path is the entry, so two spellings of one folder wait
// for each other. Each failure after the entry is made must release it, or later callers would
// wait forever.
TResult<MemoryLock> lock_project_memory(const std::string& root) {
  auto canonical = canonicalize(root);
  if (!canonical)
    return Err(Error::wrap("project memory's folder can't be found", canonical.error()));
  if (auto internal = open_internal_folder(*canonical, "", true); !internal)
    return Err(Error::wrap("project memory's lock can't be opened", internal.error()));
  {
    std::unique_lock lock(g_lock_mu);
    g_lock_cv.wait(lock, [&] { return !g_locked_roots.count(*canonical); });
    // Inserted under the same mutex hold that ended the wait, so two waiters can't both find the
    // root free.
    g_locked_roots.insert(*canonical);
  }
  // O_NOFOLLOW makes the open fail if the lock's name is a link. O_CLOEXEC keeps the descriptor
  // out of programs started later, where a copy would hold the lock after this one is closed.
  const int fd = ::open((*canonical + "/.quenmoor/memory.lock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    const Error e = last_os_error();
    release_root(*canonical);
    return Err(Error::wrap("project memory's lock can't be opened", e));
  }
  if (g_file_lock(fd) != 0) {
    // Read before the cleanup calls, which may overwrite errno.
    const Error e = last_os_error();
    ::close(fd);
    release_root(*canonical);
    if (e.os_errno == ENOLCK || e.os_errno == EOPNOTSUPP || e.os_errno == ENOSYS ||
        e.os_errno == EINVAL) {
      log::warn("tolvane_tools",
                "a project's disk can't lock files, so its memory save was refused: " + e.message);
      return Err(Error::wrap(
          "This project's folder is on a disk that can't lock files (some network and synced "
          "folders), so memory can't be saved safely here and nothing was saved. Move the project "
          "to a local disk to edit its memory.",
          e));
    }
    return Err(Error::wrap("project memory can't be locked", e));
  }
  // Passes the descriptor and the root's entry to the returned object, whose destructor gives up
  // both.
  return MemoryLock(*canonical, fd);
}

// ---- saving ----

TStatus write_project_memory(const std::string& root, const MemoryKey& key, std::string_view text,
                             bool trusted, const std::string& expected_revision) {
  // Counts bytes, not characters, and refuses before anything is read or moved. This function
  // takes no lock itself, so its caller must hold one across the call.
  if (text.size() > kMemoryLimit)
    return Err(
        Error::plain("project memory can hold at most " + std::to_string(kMemoryLimit) + " bytes"));
  auto loaded = load_with_files(root, key);
  if (!loaded) return Err(loaded.error());
  const ProjectMemory& current = loaded->memory;
  // Compares with what is on disk now, so an edit based on an older text is refused before the
  // history or the memory is touched.
  if (current.revision != expected_revision) return Err(conflict());
  auto opened = open_internal_folder(root, "", false);
  if (!opened) return Err(opened.error());
  const std::string internal = std::move(*opened);
  const MemoryFiles& f1 = loaded->files;
  const Uuid& project = loaded->config.id;
  const std::optional<std::string>& source = f1.own ? f1.own : f1.older;
  std::string old_text;
  bool older_cleanup = false;
  // With a notice the stored file belongs to another key: nothing is copied to the history, the
  // old text stays empty, so each line counts as new, and the other key's file is left where it
  // is.
  if (!current.notice && source) {
    // Unchanged text needs no write when the own file exists. If it came from the older file, the
    // save goes on, because that is what moves the memory to its own name.
    if (f1.own && text == current.text) return {};
    older_cleanup = !f1.own;
    uint64_t nanos = 0;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() > 0)
      nanos = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    auto history = open_internal_folder(root, "memory-history", true);
    if (!history) return Err(history.error());
    const std::string copy = *history + "/" + std::to_string(nanos) + ".md.enc";
    // Copies the sealed bytes as they were, before the replacement, so a failure here ends the
    // save with the old memory still in place. A pruning failure afterwards doesn't stop it.
    QM_TRY_VOID(write_new_file_atomically(copy, *source));
    if (auto pruned = prune_memory_history(root, copy); !pruned)
      retention_note("memory history", pruned.error());
    old_text = current.text;
  }
  // A line keeps the trust it had while it stays unchanged; a new line takes
  // the writer's.
  const auto record = read_memory_trust(root, key, project);
  const auto old_lines = fact_line_set(old_text);
  std::set<std::string> trust;
  for (const auto& line : fact_line_set(text)) {
    const bool kept = old_lines.count(line) > 0;
    // With old lines a and b, a record holding a, and a trusted writer saving a, b and c, the
    // result is a and c: b was kept, so it stays untrusted although the writer is trusted.
    if ((kept && record.count(line)) || (!kept && trusted)) trust.insert(line);
  }
  auto f2 = read_memory_files(internal, key);
  if (!f2) return Err(f2.error());
  // Reads the files again just before replacing them, to catch a change made since the load by a
  // writer that doesn't take the lock.
  if (!(*f2 == f1)) return Err(conflict());
  auto sealed = key.seal(text, project_context(project));
  if (!sealed) return Err(Error::plain(sealed.error().message));
  // Memory goes before trust: if the save stops in between, new lines the earlier record lacks
  // count as untrusted. The earlier record had to be read above, because once this file exists
  // read_memory_trust looks under the own name.
  QM_TRY_VOID(replace_file_atomically(internal + "/" + own_memory_name(key), *sealed));
  Json list = Json::array();
  for (const auto& line : trust) list.push_back(line);
  Wiped trust_text{to_json_text(list)};
  auto sealed_trust = key.seal(trust_text.text, trust_context(project));
  if (!sealed_trust) return Err(Error::plain(sealed_trust.error().message));
  QM_TRY_VOID(replace_file_atomically(internal + "/" + own_trust_name(key), *sealed_trust));
  // The older files go last, once both new ones are in place, so a failed save doesn't leave the
  // project without its memory.
  if (older_cleanup) {
    if (::unlink((internal + "/memory.md.enc").c_str()) != 0) return Err(last_os_error());
    if (legacy_trust_opens(read_memory_bytes(internal + "/memory-trust.enc"), key, project) &&
        ::unlink((internal + "/memory-trust.enc").c_str()) != 0)
      return Err(last_os_error());
  }
  return {};
}

// Saves as a trusted writer, so lines that are new in the text become trusted. The lock object
// lives until return and therefore covers the load, the comparison and the writes.
TResult<std::string> save_project_memory_checked(const std::string& root, const MemoryKey& key,
                                                 std::string_view text,
                                                 const std::string& expected_revision) {
  auto lock = lock_project_memory(root);
  if (!lock) return Err(lock.error());
  auto written = write_project_memory(root, key, text, true, expected_revision);
  if (!written) {
    if (written.error().tag == kMemoryConflictTag)
      return Err(Error::plain(
          "Project memory changed after you opened it (a chat or another window saved to it), so "
          "your edit wasn't saved and nothing was overwritten. Copy your text, open the project "
          "again to see the current memory, then make your edit there."));
    return Err(written.error());
  }
  // The caller can pass this as the expected revision of its next save without reading the memory
  // again.
  return memory_revision(text);
}

}  // namespace qm::tools
