/*
 * Sets up a throwaway run: checks the launcher's router address and token, takes or makes one
 * private folder, points HOME and the XDG folders into it, and later empties or removes it.
 * `begin` saves the environment before it changes anything, and `restore_environment` replays that
 * copy for a restarted process. The folder path doubles as the sign of ownership: while it is set,
 * the destructor or `remove_folder` still has files to clear. The sample copy is separate and
 * shares none of this state.
 */
#include "demonstration.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/file_ops.h"
#include "desktop/accounts/loopback_router.h"

namespace qm::desktop {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRouterVar = "QUENMOOR_DEMONSTRATION_ROUTER";
constexpr const char* kTokenVar = "QUENMOOR_DEMONSTRATION_TOKEN";
constexpr const char* kFolderVar = "QUENMOOR_DEMONSTRATION_FOLDER";
// The refusal in `check_demonstration_router` spells out 16 and 512, so change the text along with
// these limits.
constexpr size_t kMinTokenLength = 16;
constexpr size_t kMaxTokenLength = 512;

// Copies the value, because a pointer from getenv may not outlive a later setenv or unsetenv. A
// variable set to nothing gives an empty string, not none, so restoring can tell the two apart.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

Result<std::filesystem::path, std::string> check_demonstration_folder(const char* path) {
  const std::string shown = path != nullptr ? path : "";
  const auto refused = [&](const std::string& why) -> Result<std::filesystem::path, std::string> {
    return Err(std::string(kFolderVar) + " must name an empty folder of yours that only you " +
               "can open (" + shown + " " + why + ")");
  };
  // A null path was turned into an empty one above, so both are refused here.
  if (shown.empty() || shown.size() > 4096) return refused("is no usable path");
  const fs::path folder(shown);
  // Normalising must change nothing: "/tmp/a/../b" becomes "/tmp/b", so it is refused.
  if (!folder.is_absolute() || folder.lexically_normal() != folder)
    return refused("is not a plain absolute path");
  struct stat st {};
  // lstat: a link could lead anywhere, and everything in the folder is removed at the end.
  if (lstat(folder.c_str(), &st) != 0)
    return refused(std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refused("is not a folder");
  if (st.st_uid != geteuid()) return refused("belongs to someone else");
  // No permission bit for group or others may be set: 0700 passes, while 0750 leaves 050 and is
  // refused.
  if ((st.st_mode & 077) != 0) return refused("is open to others");
  std::error_code ec;
  // A folder that cannot be listed is refused like one with content.
  if (!fs::is_empty(folder, ec) || ec) return refused("is not empty");
  return folder;
}

// Stops at the first failure; samples copied before it stay in `root`.
Result<int, std::string> copy_demonstration_samples(const fs::path& from, const fs::path& root) {
  int copied = 0;
  for (const char* name : kDemonstrationSamples) {
    auto bytes = file_ops().read_regular((from / name).string(), kDemonstrationSampleCap);
    if (!bytes.ok())
      return Err("The demonstration could not read its sample " + (from / name).string());
    // O_EXCL and O_NOFOLLOW: nothing already there is replaced or followed.
    const int fd =
        ::open((root / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // A file already there is kept and not counted: with one of the four names taken, the result
      // is 3.
      if (errno == EEXIST) continue;
      return Err("The demonstration could not write " + (root / name).string() + ": " +
                 std::strerror(errno));
    }
    const std::string& data = *bytes;
    size_t at = 0;
    bool ok = true;
    // A write may take only part of the data, so `at` moves on by what was taken. An interrupted
    // write is tried again; any other failure, or a write of nothing, ends the loop. An empty
    // sample skips the loop and leaves an empty file.
    while (ok && at < data.size()) {
      const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) at += static_cast<size_t>(n);
    }
    // The close comes first in the condition so that the descriptor is released even after a
    // failed write; an error it reports counts as a failed copy too.
    ok = ::close(fd) == 0 && ok;
    // A half-written file must go, or the next copy would find the name taken and skip it as done.
    if (!ok) {
      ::unlink((root / name).c_str());
      return Err("The demonstration could not write " + (root / name).string());
    }
    ++copied;
  }
  return copied;
}

Result<DemonstrationRouter, std::string> check_demonstration_router(const char* url,
                                                                    const char* token) {
  if (url == nullptr || *url == '\0') {
    return Err(std::string("The demonstration needs the address of its scripted model in ") +
               kRouterVar + "; start it with scripts/run");
  }
  const auto origin = loopback_router_origin(url, false);
  if (!origin) {
    return Err(std::string("The demonstration's model must answer on this computer: ") +
               kRouterVar + " must be an address like http://127.0.0.1:8080");
  }
  const std::string_view t = token != nullptr ? token : "";
  bool printable = true;
  // Accepts bytes 0x21 to 0x7e, so a space, a line break or any non-ASCII byte refuses the token.
  // Reading them as unsigned keeps bytes from 0x80 up from turning negative.
  for (unsigned char c : t) printable = printable && c > 0x20 && c < 0x7f;
  if (t.size() < kMinTokenLength || t.size() > kMaxTokenLength || !printable) {
    return Err(std::string(kTokenVar) + " must hold a token of 16 to 512 visible characters");
  }
  return DemonstrationRouter{*origin, std::string(t)};
}

Result<Demonstration, std::string> Demonstration::begin() {
  Demonstration d;
  // Saved before the first unsetenv below; a variable that is not set is recorded as none, so that
  // restoring unsets it again.
  for (const char* name : {kRouterVar, kTokenVar, kFolderVar, "HOME", "XDG_DATA_HOME",
                           "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XAUTHORITY"}) {
    d.saved_env_[name] = env_value(name);
  }
  // The result holds its own strings, so it outlives the removal of both variables. They are
  // removed before the result is looked at, so a refused token leaves the environment as well.
  auto router = check_demonstration_router(std::getenv(kRouterVar), std::getenv(kTokenVar));
  // Child processes (WebKit's among them) never see the token.
  unsetenv(kRouterVar);
  unsetenv(kTokenVar);
  if (!router.ok()) return Err(router.error());
  d.router_ = std::move(router).value();

  // A launcher that made the folder already hands it over, so that one
  // folder holds everything and the paths shown stay short.
  const auto given = env_value(kFolderVar);
  unsetenv(kFolderVar);
  if (given) {
    auto folder = check_demonstration_folder(given->c_str());
    if (!folder.ok()) return Err(folder.error());
    d.folder_ = std::move(folder).value();
    d.owns_folder_ = false;
  } else {
    const auto tmp = env_value("TMPDIR");
    std::string pattern =
        (tmp && !tmp->empty() ? *tmp : std::string("/tmp")) + "/quenmoor-demonstration.XXXXXX";
    // mkdtemp replaces the X's inside `pattern` itself and makes the folder with mode 0700. On
    // failure `folder_` is still empty, so the destructor removes nothing.
    if (mkdtemp(pattern.data()) == nullptr) {
      return Err("The demonstration could not make its folder in " +
                 fs::path(pattern).parent_path().string() + ": " + std::strerror(errno));
    }
    d.folder_ = pattern;
  }
  const std::pair<const char*, const char*> places[] = {{"HOME", "home"},
                                                        {"XDG_DATA_HOME", "data"},
                                                        {"XDG_CONFIG_HOME", "config"},
                                                        {"XDG_CACHE_HOME", "cache"},
                                                        {"XDG_STATE_HOME", "state"}};
  // Every folder is made before any variable is changed. If one fails, the early return destroys
  // `d`, which clears what was made, and HOME still has its old value.
  for (const auto& [var, sub] : places) {
    std::error_code ec;
    fs::create_directory(d.folder_ / sub, ec);
    if (ec)
      return Err("The demonstration could not make its folder " + (d.folder_ / sub).string() +
                 ": " + ec.message());
  }
  // X clients find their credentials under HOME when XAUTHORITY is unset;
  // the display must still accept the window once HOME has moved.
  const auto& home = d.saved_env_["HOME"];
  if (!d.saved_env_["XAUTHORITY"] && home && fs::exists(fs::path(*home) / ".Xauthority")) {
    setenv("XAUTHORITY", (fs::path(*home) / ".Xauthority").c_str(), 1);
  }
  for (const auto& [var, sub] : places) setenv(var, (d.folder_ / sub).c_str(), 1);
  return d;
}

// A moved-from path has no guaranteed value, so it is cleared explicitly. Otherwise the local in
// `begin`, destroyed after the move into the result, could delete the folder the caller now uses.
Demonstration::Demonstration(Demonstration&& other) noexcept
    : router_(std::move(other.router_)),
      folder_(std::move(other.folder_)),
      owns_folder_(other.owns_folder_),
      saved_env_(std::move(other.saved_env_)) {
  other.folder_.clear();
}

Demonstration::~Demonstration() { remove_folder(); }

void Demonstration::remove_folder() {
  if (folder_.empty()) return;
  std::error_code ec;
  if (owns_folder_) {
    fs::remove_all(folder_, ec);
  } else {
    // The launcher's folder stays for the launcher to remove (and for a
    // restarted process to use again); what is in it goes.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
      fs::remove_all(it->path(), ec);
  }
  if (ec)
    std::fprintf(stderr, "demonstration: could not remove %s: %s\n", folder_.c_str(),
                 ec.message().c_str());
  // Cleared even after an error, so removal is tried once and the destructor does not repeat it.
  folder_.clear();
}

// A launcher's folder name is put back as well, so the restarted process takes the same folder.
// `check_demonstration_folder` accepts only an empty one, so `remove_folder` has to run before
// that process starts.
void Demonstration::restore_environment() const {
  for (const auto& [name, value] : saved_env_) set_env(name.c_str(), value);
  // The loop has already put back the launcher's text; this replaces it with the origin and token
  // that passed the checks.
  setenv(kRouterVar, router_.base_url.c_str(), 1);
  setenv(kTokenVar, router_.token.c_str(), 1);
}

}  // namespace qm::desktop
