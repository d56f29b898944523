// Staging the Python runtime: the cache lock, unpacking the checked package
// archives, and the all-or-nothing move of a finished staging folder into
// place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/random.h"
#include "file-guard/zip.h"
#include "wasm-exec/runtime_cache.h"

namespace qm::wasm {
namespace {

#include "sidecar_sources.inc"

namespace fs = std::filesystem;

std::string errno_text() { return std::strerror(errno); }

// A file written whole, replacing one of the same name; never through a link.
Result<void> write_file(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Err("writing " + path + ": " + errno_text());
  if (auto st = file_ops().write_all(fd.get(), bytes); !st.ok())
    return Err("writing " + path + ": " + st.error().message());
  return {};
}

Result<void> make_folders(const std::string& path) {
  std::error_code ec;
  // A folder that is already there is no error: create_directories then returns false with ec
  // clear, which is why ec is tested and not the returned value.
  fs::create_directories(path, ec);
  if (ec) return Err("creating " + path + ": " + ec.message());
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a dangling link counts as existing. Every failure reads as
  // absent, a refused permission included.
  return ::lstat(path.c_str(), &st) == 0;
}

// "runtime-staging-" and 6 letters or digits, made exclusively (0700).
Result<std::string> new_staging_folder(const std::string& cache_dir) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t raw[6];
    fill_random(raw);
    std::string name = "runtime-staging-";
    // A byte of 200 gives 200 % 62 = 14, the letter O. The remainder favours the first eight
    // letters slightly, which does no harm: the name need only be free, and mkdir settles that.
    for (auto b : raw) name += kAlphabet[b % kAlphabet.size()];
    const std::string path = cache_dir + "/" + name;
    // mkdir fails with EEXIST for whatever holds the name, a link included, so a returned path is
    // a folder this call made.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Err("creating the staging folder " + path + ": " + errno_text());
  }
  return Err("creating a staging folder in " + cache_dir + ": every name drawn was taken");
}

// Errors are dropped because this cleans up after a failure, and the caller has that first failure
// to report.
void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Returns at the first failure and leaves the folder half filled; stage_runtime removes it then.
Result<void> fill_staging(const std::string& artifact_dir, const std::string& staging) {
  const std::string site = staging + "/site-packages";
  if (auto r = make_folders(site); !r.ok()) return r;
  if (auto r = write_file(site + "/sitecustomize.py", kSitecustomizePy); !r.ok()) return r;
  if (auto r = write_file(site + "/tolvane_xlsx.py", kTolvaneXlsxPy); !r.ok()) return r;
  for (const auto& row : python_artifacts()) {
    if (!row.file_name.ends_with("-site.zip")) continue;  // pyodide's own files are not staged
    // What is unpacked is the bytes verify_artifact hands back; the archive is not read a second
    // time here.
    auto bytes = verify_artifact(artifact_dir, row);
    if (!bytes.ok()) return Err(bytes.error());
    if (auto r = unpack_wheel(*bytes, site); !r.ok())
      return Err("unpacking " + row.file_name + ": " + r.error());
  }
  // Comes last, so the marker exists only when every write before it succeeded. It stays empty,
  // since readers test only for its presence, and O_EXCL makes a marker that is already there an
  // error.
  UniqueFd marker(::open((staging + "/.complete").c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!marker) return Err("writing " + staging + "/.complete: " + errno_text());
  return {};
}

}  // namespace

// The lock lasts as long as the returned descriptor stays open, so the caller must hold on to it
// for the whole of the work. Where the file system has no locks the descriptor comes back
// unlocked, and stage_runtime then depends on its no-replace rename to settle a race.
Result<UniqueFd> lock_runtime_cache(const std::string& cache_dir) {
  const std::string path = cache_dir + "/runtime.lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Err("opening the runtime cache lock: " + path + ": " + errno_text());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    // A signal may interrupt the wait for another holder; waiting starts again.
    if (errno == EINTR) continue;
    if (errno == ENOLCK || errno == EOPNOTSUPP) break;  // a file system without locks
    return Err("locking the runtime cache: " + errno_text());
  }
  return fd;
}

// Entries written before a failure stay on disk, so the target should be a folder the caller can
// throw away. The archive is audited as a whole before its first entry is written.
Result<void> unpack_wheel(std::string_view archive, const std::string& site_packages) {
  auto zip = fileguard::audit_zip(archive);
  if (!zip.ok()) return Err(zip.error().sentence);
  // A copy is sorted, which leaves the audited archive as it was for read_entry.
  std::vector<fileguard::ZipEntry> entries = zip->entries;
  std::sort(entries.begin(), entries.end(), fileguard::zip_entry_order);
  for (const auto& entry : entries) {
    const auto relative = wheel_entry_path(entry.name);
    if (!relative) return Err(std::string("wheel entry has an unsafe path"));
    const std::string target = site_packages + "/" + *relative;
    const char last = entry.name.empty() ? '\0' : entry.name.back();
    if (last == '/' || last == '\\') {
      if (auto r = make_folders(target); !r.ok()) return r;
      continue;
    }
    const auto slash = target.rfind('/');
    if (slash == std::string::npos || slash == 0)
      return Err(std::string("wheel entry has no parent"));
    // An archive need not list a folder before the files in it. For "/c/site-packages/a/b.py" this
    // makes "/c/site-packages/a".
    if (auto r = make_folders(target.substr(0, slash)); !r.ok()) return r;
    auto bytes = fileguard::read_entry(*zip, entry);
    if (!bytes.ok()) return Err(bytes.error().sentence);
    if (auto r = write_file(target, bytes->view()); !r.ok()) return r;
  }
  return {};
}

// A folder with the marker is kept and counts as success; the rename in stage_runtime then fails
// on it and that runtime is used.
Result<void> remove_incomplete_runtime(const std::string& runtime_dir) {
  if (exists(runtime_dir + "/.complete")) return {};
  std::error_code ec;
  fs::remove_all(runtime_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Err("removing the stale runtime at " + runtime_dir + ": " + ec.message());
  return {};
}

// Looks for a finished runtime, takes the lock, looks again, fills a private folder and renames it
// into place. The key in the folder's name is computed from the artifact table, so a runtime with
// another key is left alone. The lock is held until return.
Result<std::string> stage_runtime(const std::string& artifact_dir, const std::string& cache_dir) {
  const std::string runtime = cache_dir + "/runtime-" + runtime_key(python_artifacts());
  // Sound without the lock: ".complete" is written before the folder is
  // moved into place, so a folder holding it is complete.
  if (exists(runtime + "/.complete")) return runtime;
  auto lock = lock_runtime_cache(cache_dir);
  if (!lock.ok()) return Err(lock.error());
  if (exists(runtime + "/.complete")) return runtime;  // another process finished first
  auto staging = new_staging_folder(cache_dir);
  if (!staging.ok()) return Err(staging.error());
  if (auto r = fill_staging(artifact_dir, *staging); !r.ok()) {
    remove_tree(*staging);
    return Err(r.error());
  }
  // A leftover without its marker would make the no-replace rename fail, so it goes first, and
  // only once the new folder is ready.
  if (auto r = remove_incomplete_runtime(runtime); !r.ok()) {
    remove_tree(*staging);
    return Err(r.error());
  }
  // Both paths lie directly in cache_dir, so this is a rename of one folder and not a copy that
  // could be seen half done.
  if (auto moved = file_ops().rename_no_replace(*staging, runtime); !moved.ok()) {
    remove_tree(*staging);
    if (exists(runtime + "/.complete")) return runtime;  // another writer won
    return Err("installing the runtime at " + runtime + ": " + moved.error().message());
  }
  return runtime;
}

// Gives the files in the order the directory yields them, which is not sorted. The first file that
// can't be taken fails the whole read.
Result<std::vector<GuestFile>> read_staged_site_packages(const std::string& runtime_dir) {
  constexpr std::uint64_t kMaxTotal = 128ull * 1024 * 1024;
  constexpr std::size_t kMaxFiles = 20'000;
  const std::string site = runtime_dir + "/site-packages";
  std::vector<GuestFile> files;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(site, fs::directory_options::none, ec), end;
  if (ec) return Err("reading the staged runtime " + site + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Err("reading the staged runtime " + site + ": " + ec.message());
    const auto status = it->symlink_status(ec);
    if (ec) return Err("reading the staged runtime " + site + ": " + ec.message());
    if (fs::is_directory(status)) continue;
    const std::string path = it->path().string();
    // symlink_status does not follow links, so a link is refused here like a socket or device. The
    // count is tested before adding: 20,000 files pass and one more gets this same error.
    if (!fs::is_regular_file(status) || files.size() >= kMaxFiles)
      return Err("the staged runtime holds something other than its files: " + path);
    // Each read is given what is left of the total: after 100 MiB of files, the next may have 28
    // MiB.
    auto bytes = file_ops().read_regular(path, kMaxTotal - total);
    if (!bytes.ok())
      return Err("reading the staged runtime " + path + ": " + bytes.error().message());
    total += bytes->size();
    // The guest path drops the host's folder and the slash after it, so "<site>/a/b.py" becomes
    // "site-packages/a/b.py".
    files.push_back({"site-packages/" + path.substr(site.size() + 1), std::move(*bytes)});
  }
  return files;
}

}  // namespace qm::wasm
