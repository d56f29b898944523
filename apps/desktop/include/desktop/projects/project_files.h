// The project-side steps that the folder, file, preview, attachment and chat
// commands share: linking a folder, resolving a file the interface named,
// deciding whether a file may be handed to another application, handing it
// to the desktop (open, reveal, trash), resolving a preview path, checking
// that a chat belongs to a project, preparing an attached image, and this
// computer's record of which folders the user linked. Every function blocks
// and runs on a blocking worker; failures are one sentence.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/uuid.h"
#include "store/store.h"
#include "tools/image_guard.h"
#include "tools/project_config.h"

namespace qm::desktop {

inline constexpr const char* kChooseFolderNotFile = "Choose a folder, not a file";
inline constexpr const char* kFolderHoldsProject =
    "That folder holds, or is inside, the project's own folder. Choose another folder.";
inline constexpr const char* kFolderAlreadyLinked = "That folder is already in this project";
inline constexpr const char* kUnsafeRelativePath = "unsafe relative path";
inline constexpr const char* kFileNotInProject = "file is not inside the project";
inline constexpr const char* kChatNotFound = "Chat could not be found";
inline constexpr const char* kChatInOtherProject = "Chat does not belong to this project";
inline constexpr const char* kImagesLimited = "images are limited to 50 MB";
inline constexpr const char* kRiskyToOpen =
    "Quenmoor doesn't open web pages, programs or scripts in another app, because they could run "
    "code there. Use "
    "Preview for pages, or Show in folder.";
inline constexpr uint64_t kAttachedImageLimit = 52'428'800;

// This computer's record of the folders the user linked, kept in the
// store's table of linked folders (never in the key-value table the
// interface writes). A folder listed in project.json without a record here
// is offered to no tool.
class StoreLinkedFolderRecords : public tools::LinkedFolderRecords {
 public:
  explicit StoreLinkedFolderRecords(std::shared_ptr<store::Store> store);
  bool user_linked(const Uuid& project, const std::string& path) const override;
  // Records that the user linked `path` (canonical) to `project`.
  Result<void, std::string> record(const Uuid& project, const std::string& path);

 private:
  std::shared_ptr<store::Store> store_;
};

// Appends the folder (canonicalised, named uniquely) to `config.folders`;
// `config` is unchanged on failure. Answers the new entry.
Result<tools::LinkedFolder, std::string> link_folder(const std::string& root,
                                                     tools::ProjectConfig& config,
                                                     const std::string& folder, bool writable);

// The identity check, then the project-relative path as an existing regular
// file inside the project (linked folders included, internal folder refused).
Result<std::string, std::string> resolve_project_file(const std::string& root,
                                                      std::string_view project_id,
                                                      std::string_view path,
                                                      const tools::LinkedFolderRecords& records);

// Why the file must not be handed to another application, or none: a page,
// program or script by its extension (given path and canonical path), and,
// whatever its name, a file that starts with an ELF header or "#!".
std::optional<std::string> open_refusal_reason(const std::string& path);

// Opens a file or folder with the desktop's default application (GIO, no
// shell, not waited for); the system's error when nothing could be started.
Result<void, std::string> open_with_default_app(const std::string& path);

// What the desktop was asked to start: `how` is "open" (the default
// application for `path`) or "reveal" (the file manager showing it).
struct Launch {
  std::string how;
  std::string path;
  bool operator==(const Launch&) const = default;
};
// For its lifetime every open and reveal goes to `launcher` instead of the
// desktop (tests see what a command would start). Not nested across threads.
class ScopedLauncher {
 public:
  using Launcher = std::function<Result<void, std::string>(const Launch&)>;
  explicit ScopedLauncher(Launcher launcher);
  ~ScopedLauncher();
  ScopedLauncher(const ScopedLauncher&) = delete;
  ScopedLauncher& operator=(const ScopedLauncher&) = delete;

 private:
  Launcher previous_;
};
// Shows the file selected in the file manager (FileManager1.ShowItems over
// D-Bus), else opens its parent folder.
Result<void, std::string> reveal_in_file_manager(const std::string& path);
// Moves a file or folder to the desktop's trash.
Result<void, std::string> move_to_trash(const std::string& path);

// The canonical holding folder and the rest of the path (no identity check).
Result<std::pair<std::string, std::string>, std::string> resolve_preview_path(
    const std::string& root, std::string_view path);

Result<void, std::string> check_chat_in_project(store::Store& store, const Uuid& session,
                                                const Uuid& project);

// An error's message followed by its cause: how image failures are shown.
std::string text_with_cause(const tools::Error& error);

// Reads the image (at most 50 MB, a regular file once links are resolved,
// never a FIFO that would block the worker) and caches it for the model.
Result<void, std::string> prepare_attached_image(const tools::ImageGuard& guard,
                                                 const std::string& project_root,
                                                 const std::string& path);

}  // namespace qm::desktop
