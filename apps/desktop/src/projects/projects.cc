/*
 * Creates, finds, loads and describes project folders on disk, a project being a folder whose
 * internal folder holds a project.json. Creation turns a title into a free folder name, lays out
 * the folder and ends in project_view, the same routine that opens an existing project.
 * load_project is the entry for work on a known project and ties a path to an id. Paths are made
 * canonical before settings are read, and kept as raw bytes for file access while the text put in
 * views and lists is made valid UTF-8.
 */
#include "desktop/projects/projects.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/file_ops.h"
#include "base/unicode.h"
#include "desktop/projects/project_image.h"
#include "desktop/projects/project_records.h"
#include "desktop/projects/settings_damage.h"
#include "tools/paths.h"
#include "tools/retention.h"
#include "tools/text.h"

namespace qm::desktop {
namespace {

std::string system_error_text(int err) { return tools::Error::from_errno(err).message; }

// The icon file, read only when the name is a bare file name.
std::optional<std::string> icon_data_address(const std::string& root,
                                             const tools::ProjectIcon& icon) {
  // An icon that isn't an image, or names no file, has no data address. Neither does one that
  // can't be read: the view then simply has no picture.
  if (icon.kind != "image" || !icon.file) return std::nullopt;
  const std::string& file = *icon.file;
  // The name comes from project.json, so a slash or a dot name could lead out of the internal
  // folder.
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos)
    return std::nullopt;
  // A regular file only, never through a link (which could name any file on
  // the computer) and never a FIFO or device, which would hold the view up.
  auto bytes = file_ops().read_regular(
      root + "/" + std::string(tools::kInternalFolder) + "/" + file, kIconFileLimit);
  if (!bytes.ok()) return std::nullopt;
  return "data:image/png;base64," + base64_standard(*bytes);
}

}  // namespace

// Trailing slashes are dropped before the folder name is added: HOME=/home/ana// gives
// /home/ana/Quenmoor. An unset and an empty HOME are refused alike, since an empty one would place
// the projects at the file system's root.
Result<std::string, std::string> projects_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Err(std::string(kNoHomeFolder));
  std::string path(home);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + "/Quenmoor";
}

// Returns the trimmed title, which is what callers must keep. The limit counts decoded characters,
// not bytes: 100 letters é pass although they take 200 bytes, and 101 do not. A control character
// is refused with the same message as a title that is too long.
Result<std::string, std::string> validate_project_title(std::string_view title) {
  const std::string bytes = tools::utf8_lossy(title);
  std::string trimmed = tools::trim_unicode(bytes);
  if (trimmed.empty()) return Err(std::string(kEnterProjectTitle));
  size_t count = 0;
  for (size_t pos = 0; pos < trimmed.size();) {
    if (unicode::is_control(tools::utf8_next(trimmed, pos))) return Err(std::string(kTitleTooLong));
    ++count;
  }
  if (count > 100) return Err(std::string(kTitleTooLong));
  return trimmed;
}

// Makes a title usable as one path component. "..Q1: plan?" first becomes "..Q1- plan-" and then
// "Q1- plan-"; "..." loses all its dots and falls back to "Project". Dropping leading dots keeps
// the folder from being hidden, or from being "." or "..".
std::string folder_name_for_title(std::string_view title) {
  std::string name(title);
  for (char& c : name) {
    // strchr also matches the terminating zero of the set, so a zero byte in the title needs its
    // own test.
    if (std::strchr("\"*/:<>?\\|", c) != nullptr && c != '\0') c = '-';
  }
  name = tools::trim_unicode(name);
  size_t lead = 0;
  while (lead < name.size() && name[lead] == '.') ++lead;
  name.erase(0, lead);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return "Project";
  return name;
}

bool is_project_folder(const std::string& path) {
  struct stat st;
  const std::string file = path + "/" + std::string(tools::kInternalFolder) + "/project.json";
  // stat follows links, so a link to a regular project.json counts too. A missing file and one
  // that can't be examined both answer false.
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<ProjectView, std::string> create_project_folder(const std::string& home,
                                                       std::string_view title,
                                                       const tools::MemoryKey& key,
                                                       const tools::LinkedFolderRecords& records) {
  auto trimmed = validate_project_title(title);
  if (!trimmed.ok()) return Err(trimmed.error());
  const std::string name = folder_name_for_title(*trimmed);

  // The home and its missing parents.
  for (size_t pos = 1; pos <= home.size(); ++pos) {
    // Cuts at each slash and at the end: /home/ana/Quenmoor tries /home, /home/ana and then the
    // whole path. Starting at 1 skips the leading slash, which would otherwise give an empty name.
    if (pos != home.size() && home[pos] != '/') continue;
    const std::string part = home.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Err(system_error_text(errno));
  }
  // mkdir reports EEXIST for a plain file as well, so the loop above can pass without the home
  // being a folder.
  if (!is_folder(home)) return Err(system_error_text(ENOTDIR));

  std::optional<std::string> folder;
  for (int i = 1; i <= kFolderNameTries; ++i) {
    // The first try has no number: Plan, then Plan 2, Plan 3 and so on up to kFolderNameTries.
    std::string candidate = home + "/" + name + (i == 1 ? "" : " " + std::to_string(i));
    // mkdir is exclusive: two creations racing for one name get one each.
    if (::mkdir(candidate.c_str(), 0755) == 0) {
      folder = std::move(candidate);
      break;
    }
    // Only a taken name is worth another try. Other errors, such as a full disk or missing
    // permission, would meet the next candidate too.
    if (errno != EEXIST) return Err(system_error_text(errno));
  }
  if (!folder) return Err(std::string(kNoFreeFolderName));

  // The settings get the trimmed title, not the folder name, so characters replaced for the file
  // system survive in what the user sees.
  auto layout = tools::create_project_layout(*folder, *trimmed);
  if (!layout.ok()) return Err(layout.error().message);
  return project_view(*folder, key, records);
}

// Guards the steps against a root that no longer holds the project they were asked about: the id
// in project.json must equal the one given. The root it returns is canonical, so callers should
// use that one and not the path they passed in.
Result<LoadedProject, std::string> load_project(const std::string& root,
                                                std::string_view project_id) {
  auto canonical = tools::canonicalize(root);
  if (!canonical.ok()) return Err(canonical.error().message);
  auto id = Uuid::parse_any(project_id);
  if (!id) return Err(uuid_parse_error(project_id));
  auto config = tools::load_project_config(*canonical);
  if (!config.ok()) return Err(config.error().message);
  if (config->id != *id) return Err(std::string(kIdentityMismatch));
  return LoadedProject{std::move(*canonical), std::move(*config)};
}

Result<std::vector<std::string>, std::string> list_project_homes(const std::string& home) {
  DIR* dir = ::opendir(home.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Err(system_error_text(errno));
  }
  std::vector<std::string> roots;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = home + "/" + std::string(name);
    // Ordinary files and folders in the home are passed over, as is an entry that can't be
    // resolved, so one bad entry doesn't cost the whole list.
    if (!is_project_folder(path)) continue;
    auto canonical = tools::canonicalize(path);
    if (!canonical.ok()) continue;
    roots.push_back(tools::utf8_lossy(*canonical));
  }
  ::closedir(dir);
  // readdir promises no order, so sorting keeps the list steady between calls.
  std::sort(roots.begin(), roots.end());
  return roots;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For places that need some title to show: settings that can't be loaded give kUntitledProject
// instead of an error.
std::string project_title_or_default(const std::string& root) {
  auto config = tools::load_project_config(root);
  if (!config.ok()) return kUntitledProject;
  return config->title;
}

ProjectFiles list_project_files(const std::string& root, const tools::ProjectConfig& config,
                                const tools::LinkedFolderRecords& records) {
  ProjectFiles out;
  // Only folders linked on this computer join the walk; others named in project.json add no files.
  tools::ProjectPaths paths{root, tools::linked_folders_on_this_computer(config, records).linked};
  const auto internal = tools::internal_folder(paths);
  for (const auto& walk_root : tools::project_roots(paths)) {
    bool stop = false;
    tools::project_walk(
        walk_root.path, walk_root, internal, kProjectWalkDepth, [&](const tools::WalkItem& item) {
          if (item.error != nullptr) return true;  // unreadable entries are passed over
          const tools::WalkEntry& entry = *item.entry;
          if (entry.type != tools::EntryType::file || !tools::is_not_platform_metadata(entry.path))
            return true;
          auto shown = tools::display_relative_path(walk_root, entry.canonical);
          if (!shown) return true;
          // Tested before adding, so truncated is set only when a further file turns up. A project
          // with exactly kProjectFileLimit files is complete. Returning false ends this walk, and
          // stop keeps the next root from being started.
          if (out.files.size() >= kProjectFileLimit) {
            out.truncated = true;
            stop = true;
            return false;
          }
          out.files.push_back(std::move(*shown));
          return true;
        });
    if (stop) break;
  }
  return out;
}

// Missing or damaged settings fail the whole view, while trouble with memory, icon or a linked
// folder is reported inside it, so the project still opens.
Result<ProjectView, std::string> project_view(const std::string& root, const tools::MemoryKey& key,
                                              const tools::LinkedFolderRecords& records) {
  auto canonical = tools::canonicalize(root);
  if (!canonical.ok()) return Err(canonical.error().message);
  if (!is_project_folder(*canonical)) return Err(std::string(kNotAProjectFolder));
  auto config = tools::load_project_config(*canonical);
  if (!config.ok()) {
    // The sentence is empty for errors that aren't about unreadable settings; those keep their own
    // message.
    std::string damaged = damaged_settings_sentence(*canonical, config.error());
    return Err(damaged.empty() ? config.error().message : std::move(damaged));
  }
  (void)tools::prune_retention(*canonical);

  ProjectView view;
  view.root = tools::utf8_lossy(*canonical);
  view.title = config->title;
  auto files = list_project_files(*canonical, *config, records);
  view.files = std::move(files.files);
  view.files_truncated = files.truncated;

  auto memory = tools::read_project_memory(*canonical, key);
  if (memory.ok()) {
    view.memory = std::move(memory->text);
    view.memory_notice = std::move(memory->notice);
    view.memory_revision = std::move(memory->revision);
  } else {
    // Kept apart from the memory text so that a failed read can't be taken for an empty memory.
    view.memory_error = memory.error().message;
  }

  const auto split = tools::linked_folders_on_this_computer(*config, records);
  for (const auto& folder : config->folders) {
    // Compares name and path together, since the same name may stand for another path. The view
    // carries this beside is_folder: a folder can exist without being linked here, or be linked
    // and currently missing.
    bool here =
        std::any_of(split.linked.begin(), split.linked.end(), [&](const tools::LinkedFolder& f) {
          return f.name == folder.name && f.path == folder.path;
        });
    view.folders.push_back(
        FolderView{folder.name, folder.path, folder.writable, is_folder(folder.path), here});
  }
  view.icon_image = icon_data_address(*canonical, config->icon);
  // Moved last because the files, folders and icon above are still read from config.
  view.config = std::move(*config);
  return view;
}

}  // namespace qm::desktop
