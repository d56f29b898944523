/*
 * Connects a project to the file system and the desktop: it links outside folders, resolves paths
 * to files, opens, reveals and trashes them, and prepares images for attaching. Paths are mostly
 * made canonical before they are compared or read, so that links and different spellings of one
 * place are seen through. Opening and revealing first ask a launcher slot, shared by the process
 * and guarded by a mutex, and call GLib when it is empty. The check for risky files is separate
 * from opening, so a caller that needs it has to run it first.
 */
#include "desktop/projects/project_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/file_ops.h"
#include "base/log.h"
#include "desktop/projects/projects.h"
#include "tools/file_tools.h"
#include "tools/image_cache.h"
#include "tools/paths.h"
#include "tools/text.h"

namespace qm::desktop {
namespace {

constexpr const char* kTarget = "tolvane_app::projects";

// lstat does not follow links, so a dangling link still counts as an entry and its name as taken.
bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Takes over the error: the message is copied before the GError is freed, so the caller must not
// touch it afterwards. A null error gives the fixed text.
std::string gerror_text(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "the desktop refused";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

StoreLinkedFolderRecords::StoreLinkedFolderRecords(std::shared_ptr<store::Store> store)
    : store_(std::move(store)) {}

bool StoreLinkedFolderRecords::user_linked(const Uuid& project, const std::string& path) const {
  if (!store_) return false;
  // A record that can't be read counts as none: the folder is then offered
  // to no tool until it is linked again.
  auto linked = store_->folder_linked(project, path);
  return linked.ok() && *linked;
}

Result<void, std::string> StoreLinkedFolderRecords::record(const Uuid& project,
                                                           const std::string& path) {
  if (!store_) return Err(std::string("the store is not open"));
  // Refused rather than repaired, because a path with replaced bytes would name a different
  // folder.
  if (!tools::is_valid_utf8(path))
    return Err(std::string("path contains invalid UTF-8 characters"));
  auto saved = store_->record_linked_folder(project, path);
  if (!saved.ok()) return Err(saved.error().headline());
  return {};
}

// Changes the config in memory and leaves saving to the caller. Each refusal comes before
// push_back, so a failed call leaves the config as it was.
Result<tools::LinkedFolder, std::string> link_folder(const std::string& root,
                                                     tools::ProjectConfig& config,
                                                     const std::string& folder, bool writable) {
  auto canonical = tools::canonicalize(folder);
  if (!canonical.ok()) return Err(canonical.error().message);
  struct stat st;
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Err(std::string(kChooseFolderNotFile));
  // If the root can't be made canonical, it is compared as given, so the overlap check below still
  // runs.
  auto canonical_root = tools::canonicalize(root);
  const std::string& project_root = canonical_root.ok() ? *canonical_root : root;
  // Both directions are tested. With the project at /p/a, the folder /p/a/docs lies inside it and
  // /p holds it, and both are refused.
  if (tools::path_within(project_root, *canonical) || tools::path_within(*canonical, project_root))
    return Err(std::string(kFolderHoldsProject));
  // Two paths lie within each other only when they are the same folder, so a parent or child of a
  // linked folder may still be linked. A linked folder that is gone from the disk is compared by
  // its stored path.
  for (const auto& f : config.folders) {
    auto existing = tools::canonicalize(f.path);
    const std::string& compare = existing.ok() ? *existing : f.path;
    if (tools::path_within(compare, *canonical) && tools::path_within(*canonical, compare))
      return Err(std::string(kFolderAlreadyLinked));
  }
  std::string base;
  if (auto slash = canonical->find_last_of('/'); slash != std::string::npos)
    base = canonical->substr(slash + 1);
  base = tools::utf8_lossy(base);
  if (base.empty() || ascii_iequals(base, tools::kInternalFolder)) base = "Folder";

  // A linked folder shares one set of names with the entries of the project root, so a name is
  // taken if either side uses it. Names of linked folders are compared without regard to ASCII
  // case.
  auto taken = [&](const std::string& name) {
    if (entry_exists(project_root + "/" + name)) return true;
    return std::any_of(config.folders.begin(), config.folders.end(),
                       [&](const tools::LinkedFolder& f) { return ascii_iequals(f.name, name); });
  };
  std::string name = base;
  // Counting starts at 2: if "Docs" is taken, "Docs 2" is tried next, then "Docs 3".
  for (uint64_t i = 2; taken(name); ++i) name = base + " " + std::to_string(i);
  tools::LinkedFolder linked{name, *canonical, writable};
  config.folders.push_back(linked);
  return linked;
}

// Works from cheap to costly: the text of the path is checked first, then it is resolved against
// the root and linked folders, and last the disk is asked whether a regular file is there.
Result<std::string, std::string> resolve_project_file(const std::string& root,
                                                      std::string_view project_id,
                                                      std::string_view path,
                                                      const tools::LinkedFolderRecords& records) {
  auto project = load_project(root, project_id);
  if (!project.ok()) return Err(project.error());
  auto parts = tools::split_path(path);
  bool first = true;
  for (const auto& part : parts) {
    using K = tools::ComponentKind;
    // A parent step is refused wherever it stands, so "a/../b" fails even though it would end up
    // inside the project.
    if (part.kind == K::prefix || part.kind == K::root || part.kind == K::parent)
      return Err(std::string(kUnsafeRelativePath));
    if (part.kind == K::current && first) return Err(std::string(kUnsafeRelativePath));
    first = false;
  }
  // split_path drops inner "." but a leading one survives as `current`.
  if (!path.empty() && (path.substr(0, 2) == "./" || path.substr(0, 2) == ".\\" || path == "."))
    return Err(std::string(kUnsafeRelativePath));
  // The config may list folders that have no record on this computer. Only the linked part of the
  // answer is passed on, so a path into one of the others finds no folder to resolve against.
  tools::ProjectPaths paths{
      project->root, tools::linked_folders_on_this_computer(project->config, records).linked};
  auto resolved = tools::resolve_project_path(paths, path);
  if (!resolved.ok()) return Err(resolved.error().message);
  struct stat st;
  // stat follows links, so the kind of the final target counts. A directory or a device gets the
  // same answer as a missing file.
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err(std::string(kFileNotInProject));
  return *resolved;
}

// An empty optional means no reason was found; otherwise the text says why the file should not be
// opened. A path that can't be resolved or read counts as a reason too.
std::optional<std::string> open_refusal_reason(const std::string& path) {
  auto canonical = tools::canonicalize(path);
  if (!canonical.ok()) return canonical.error().message;
  // A link and its target can have different names, such as notes.txt leading to run.sh, so both
  // are judged.
  if (auto reason = tools::is_risky_to_open(path)) return reason;
  if (auto reason = tools::is_risky_to_open(*canonical)) return reason;
  // A program is a program whatever its name: an ELF image (AppImages too)
  // or a script with an interpreter line would run when "opened".
  int fd = ::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  if (fd < 0) return tools::Error::from_errno(errno).message;
  char head[4] = {};
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  // The count is tested before the bytes, so a two-byte file is compared with "#!" but not with
  // the ELF mark.
  if (n >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
    return std::string(kRiskyToOpen);
  if (n >= 2 && head[0] == '#' && head[1] == '!') return std::string(kRiskyToOpen);
  return std::nullopt;
}

namespace {

std::mutex& launcher_mutex() {
  static std::mutex mu;
  return mu;
}

// Callers must hold launcher_mutex while they use the reference. As a local static, the slot is
// built on first use and does not depend on the order in which globals are set up.
ScopedLauncher::Launcher& launcher_slot() {
  static ScopedLauncher::Launcher launcher;
  return launcher;
}

// The test's launcher, when one is installed.
std::optional<Result<void, std::string>> launch_seam(const char* how, const std::string& path) {
  // The launcher is copied under the lock and called after it is released, so one that installs a
  // ScopedLauncher of its own doesn't deadlock on the mutex. An empty result tells the caller to
  // go on to the real desktop.
  ScopedLauncher::Launcher launcher;
  {
    std::lock_guard lock(launcher_mutex());
    launcher = launcher_slot();
  }
  if (!launcher) return std::nullopt;
  return launcher(Launch{how, path});
}

}  // namespace

// Keeps the launcher that was there before, and the destructor puts it back. Nested instances must
// therefore end in reverse order, as scopes do.
ScopedLauncher::ScopedLauncher(Launcher launcher) {
  std::lock_guard lock(launcher_mutex());
  previous_ = std::exchange(launcher_slot(), std::move(launcher));
}

ScopedLauncher::~ScopedLauncher() {
  std::lock_guard lock(launcher_mutex());
  launcher_slot() = std::move(previous_);
}

Result<void, std::string> open_with_default_app(const std::string& path) {
  // c_str() would end at the NUL and a shorter path would be opened. The test stands before the
  // launcher, so it applies there as well.
  if (path.find('\0') != std::string::npos)
    return Err(std::string("the path holds a NUL character"));
  if (auto seam = launch_seam("open", path)) return std::move(*seam);
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  // The error is set only on failure, and gerror_text then frees it. The URI is freed before the
  // result is looked at, so both outcomes release it.
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!ok) return Err(gerror_text(error));
  return {};
}

// Asks a running file manager to select the file, and falls back to opening the parent folder if
// there is no bus or no answer.
Result<void, std::string> reveal_in_file_manager(const std::string& path) {
  if (auto seam = launch_seam("reveal", path)) return std::move(*seam);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    const gchar* uris[] = {uri, nullptr};
    // The call doesn't start a file manager that isn't running, and it waits at most 5000
    // milliseconds. The format copies the URI list, so the string can be freed right after.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_free(uri);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (error != nullptr) {
    log::debug(kTarget, "no file manager answered ShowItems; opening the folder instead",
               {{"error", error->message}});
    g_error_free(error);
  }
  std::string parent = path;
  // "/a/b.txt" opens "/a" and "/b.txt" opens "/". Without the case for slash 0 the second would
  // give an empty path.
  if (auto slash = parent.find_last_of('/'); slash != std::string::npos)
    parent = slash == 0 ? "/" : parent.substr(0, slash);
  return open_with_default_app(parent);
}

// Does not ask the launcher slot, so the file goes to the trash even while a test launcher is
// installed.
Result<void, std::string> move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (!ok) return Err(gerror_text(error));
  return {};
}

Result<std::pair<std::string, std::string>, std::string> resolve_preview_path(
    const std::string& root, std::string_view path) {
  auto config = tools::load_project_config(root);
  if (!config.ok()) return Err(config.error().message);
  tools::ProjectPaths paths{root, config->folders};
  auto resolved = tools::resolve_user_path(paths, path);
  if (!resolved.ok()) return Err(resolved.error().message);
  // Both texts have invalid bytes replaced, so for a name that isn't UTF-8 they may differ from
  // what is on disk.
  return std::make_pair(tools::utf8_lossy(resolved->first), tools::utf8_lossy(resolved->second));
}

// A chat's project is taken from its first event. A session with no events, or one that begins
// with another kind of event, is reported as not found.
Result<void, std::string> check_chat_in_project(store::Store& store, const Uuid& session,
                                                const Uuid& project) {
  auto first = store.first_event(session);
  if (!first.ok()) return Err(first.error().headline());
  if (!*first) return Err(std::string(kChatNotFound));
  const auto* started = std::get_if<core::events::SessionStarted>(&**first);
  if (started == nullptr) return Err(std::string(kChatNotFound));
  if (started->project != project) return Err(std::string(kChatInOtherProject));
  return {};
}

std::string text_with_cause(const tools::Error& error) {
  // Avoids "x: x" when the cause just repeats the message.
  if (error.cause.empty() || error.cause == error.message) return error.message;
  return error.message + ": " + error.cause;
}

// Returns no data on success; what it leaves behind is the image in the project's cache.
// attach_files_step relies on a failure here to stop before it attaches.
Result<void, std::string> prepare_attached_image(const tools::ImageGuard& guard,
                                                 const std::string& project_root,
                                                 const std::string& path) {
  // The user may pick a file through a link; the link is resolved here and
  // only the file it leads to is read.
  auto canonical = tools::canonicalize(path);
  if (!canonical.ok()) return Err(canonical.error().message);
  struct stat st;
  if (::stat(canonical->c_str(), &st) != 0) return Err(tools::Error::from_errno(errno).message);
  // An early answer that spares reading a large file. Anything that isn't a regular file passes
  // this test and is left to read_regular.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kAttachedImageLimit)
    return Err(std::string(kImagesLimited));
  // Capped again on the bytes read, so a file that grew is caught.
  auto bytes = file_ops().read_regular(*canonical, kAttachedImageLimit);
  if (!bytes.ok()) {
    if (bytes.error() == FileOpsErrc::over_cap) return Err(std::string(kImagesLimited));
    return Err(tools::from_file_error(bytes.error()).message);
  }
  auto cached = tools::cache_image(guard, project_root, *bytes);
  if (!cached.ok()) return Err(text_with_cause(cached.error()));
  return {};
}

}  // namespace qm::desktop
