// Projects: what makes a folder a project, the projects home, the title and
// folder-name rules, creating a project folder, the identity check every
// project command and turn makes first, the list of projects in the home,
// and the ProjectView the interface receives. Plain file-system work; every
// function blocks and is called on a blocking worker. Failures are one
// sentence the caller passes on unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tools/memory.h"
#include "tools/project_config.h"

namespace qm::desktop {

inline constexpr const char* kNoHomeFolder = "No home folder";
inline constexpr const char* kEnterProjectTitle = "Enter a project title";
inline constexpr const char* kTitleTooLong = "Project titles must be 100 characters or fewer";
inline constexpr const char* kNoFreeFolderName =
    "Couldn't find a free folder name for this project";
inline constexpr const char* kNotAProjectFolder =
    "This folder isn't a Quenmoor project. Choose the project's own folder: the one Quenmoor made "
    "for it, which "
    "holds its hidden .quenmoor folder.";
inline constexpr const char* kIdentityMismatch =
    "Project identity does not match the selected folder";
inline constexpr const char* kUntitledProject = "Untitled project";

// The walk's bounds: files listed and levels below each walk root.
inline constexpr size_t kProjectFileLimit = 5000;
inline constexpr int kProjectWalkDepth = 6;
// Tries of "name", "name 2" ... "name 99".
inline constexpr int kFolderNameTries = 99;

struct FolderView {
  std::string name;
  std::string path;
  bool writable = false;
  bool available = false;  // an existing folder now
  // The user linked this folder to this project on this computer. A folder
  // listed in project.json without that record (a project copied from
  // elsewhere) is offered to no tool until the user chooses its access here.
  bool linked_here = false;
};

struct ProjectView {
  std::string root;  // canonical
  std::string title;
  tools::ProjectConfig config;
  std::vector<FolderView> folders;
  std::optional<std::string> icon_image;  // "data:image/png;base64,..."
  std::vector<std::string> files;
  bool files_truncated = false;
  std::string memory;
  std::optional<std::string> memory_notice;
  std::string memory_revision;
  std::optional<std::string> memory_error;
};

struct LoadedProject {
  std::string root;  // canonical
  tools::ProjectConfig config;
};

// $HOME/Quenmoor (not created here), or "No home folder".
Result<std::string, std::string> projects_home();

// Trimmed of Unicode white space; 1 to 100 scalar values, no control
// character (U+0000-U+001F, U+007F-U+009F).
Result<std::string, std::string> validate_project_title(std::string_view title);
// The folder name a (trimmed) title gives: the nine reserved characters
// become "-", then trims, leading dots and trailing dots and spaces go;
// "Project" when nothing is left.
std::string folder_name_for_title(std::string_view title);

// path/.quenmoor/project.json is a regular file (links followed).
bool is_project_folder(const std::string& path);

// A new folder in `home` ("name", "name 2" ... "name 99", each made
// exclusively) holding a new project; answers its view.
Result<ProjectView, std::string> create_project_folder(const std::string& home,
                                                       std::string_view title,
                                                       const tools::MemoryKey& key,
                                                       const tools::LinkedFolderRecords& records);

// The identity check: the root canonicalised, the id parsed, the settings
// read, and their id equal to the one given.
Result<LoadedProject, std::string> load_project(const std::string& root,
                                                std::string_view project_id);

// The canonical roots of the project folders directly in `home`, sorted by
// bytes; a missing home gives an empty list.
Result<std::vector<std::string>, std::string> list_project_homes(const std::string& home);

// The settings' title, or "Untitled project" when they can't be read.
std::string project_title_or_default(const std::string& root);

// Whether `path` names a folder, following links.
bool is_folder(const std::string& path);

// The view of the project at `root` (canonicalised here; no identity check).
Result<ProjectView, std::string> project_view(const std::string& root, const tools::MemoryKey& key,
                                              const tools::LinkedFolderRecords& records);

// The file list alone: display paths, depth-first in listing order, at most
// kProjectFileLimit; `truncated` when a further file was met.
struct ProjectFiles {
  std::vector<std::string> files;
  bool truncated = false;
};
ProjectFiles list_project_files(const std::string& root, const tools::ProjectConfig& config,
                                const tools::LinkedFolderRecords& records);

}  // namespace qm::desktop
