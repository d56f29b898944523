// Project paths and confinement: the checks every tool and command makes on
// a path inside a project. A relative path argument is split by one grammar
// ("/" and "\" both separate), mapped onto the project folder or a linked
// folder, canonicalised (links resolved) and compared component by component
// with its base, and refused when it leaves the base or reaches the
// project's internal folder. Stateless; any thread may call these, and all
// but the pure text helpers block on the file system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/project_scope.h"
#include "tools/error.h"

namespace qm::tools {

using core::LinkedFolder;

inline constexpr std::string_view kInternalFolder = ".quenmoor";

// The view every path operation takes: the project root as the caller has it
// and the linked folders in stored order.
struct ProjectPaths {
  std::string root;
  std::vector<LinkedFolder> folders;
  static ProjectPaths from_scope(const core::ProjectScope& scope) {
    return {scope.root, scope.linked_folders};
  }
};

// A folder display paths are measured from; `name` is the linked folder's.
struct WalkRoot {
  std::string path;  // canonical
  std::optional<std::string> name;
};

enum class ComponentKind { prefix, root, current, parent, normal };
struct PathComponent {
  ComponentKind kind;
  std::string text;
};
// The path grammar: drive prefix, root, then names; empty names and inner
// "." dropped.
std::vector<PathComponent> split_path(std::string_view path);

bool is_internal_name(std::string_view name);
bool has_internal_component(std::string_view path);
// False when the last component is the plain name ".DS_Store".
bool is_not_platform_metadata(std::string_view path);

// realpath(3): absolute, links resolved. The system error on failure.
TResult<std::string> canonicalize(const std::string& path);
// Components of an absolute path; true when `base` is a component prefix.
bool path_within(std::string_view base, std::string_view candidate);

// The argument under `key` when it is a string of plain names only.
// "missing <key>" / "unsafe relative path".
TResult<std::string> required_relative_path_arg(const Json& args, std::string_view key);

// The linked folder named by the first component (exact bytes, first wins)
// and the remaining components.
std::pair<const LinkedFolder*, std::vector<PathComponent>> split_linked_folder(
    const std::vector<LinkedFolder>& folders, std::string_view path);

TResult<std::string> linked_folder_root(const LinkedFolder& folder);
std::optional<std::string> internal_folder(const ProjectPaths& paths);
TStatus check_within_root(const std::optional<std::string>& internal, std::string_view base,
                          std::string_view candidate);

// The project's internal folder, or the folder `below` inside it (such as
// "trash/home"), opened one component at a time without following links and
// made where missing when `create`. A link or non-folder on the way is
// refused ("the project's folder .quenmoor/<below> isn't a real folder"), so
// nothing written there can land outside the project. Answers the canonical
// root joined with ".quenmoor" and `below`.
TResult<std::string> open_internal_folder(const std::string& root, std::string_view below,
                                          bool create);

// The canonical path of an existing file or folder inside the project.
TResult<std::string> resolve_project_path(const ProjectPaths& paths, std::string_view rel);
// Where a new file may be created (canonical parent + name); creates the
// missing parent folders, which stay even when the caller's write fails.
TResult<std::string> resolve_new_file_path(const ProjectPaths& paths, std::string_view rel);
// The canonical base and the rest below it, neither joined nor tested.
TResult<std::pair<std::string, std::string>> resolve_user_path(const ProjectPaths& paths,
                                                               std::string_view rel);
TResult<WalkRoot> walk_root_for_path(const ProjectPaths& paths, std::string_view rel);
// The root and every linked folder that can be canonicalised, in order.
std::vector<WalkRoot> project_roots(const ProjectPaths& paths);

std::optional<std::string> display_relative_path(const WalkRoot& root, std::string_view path);
std::optional<std::string> canonical_relative_path(const ProjectPaths& paths,
                                                   const std::string& path);
bool is_walkable_entry(const std::optional<std::string>& internal, std::string_view root,
                       const std::string& entry);

enum class EntryType { file, folder, symlink, other };
struct WalkEntry {
  std::string path;       // as walked below the start folder
  std::string canonical;  // links resolved
  int depth = 0;
  EntryType type = EntryType::other;
};
// One item of a walk: an entry, or an error met on the way.
struct WalkItem {
  const WalkEntry* entry = nullptr;
  const Error* error = nullptr;
  int depth = 0;  // of the entry, or of what the error was met at
};
// Depth-first walk from `start` (depth 0, offered first) down to max_depth,
// folders before their contents, links never followed. Entries refused by
// `is_walkable_entry` are skipped and refused folders not entered. `visit`
// answers false to stop the walk.
void project_walk(const std::string& start, const WalkRoot& root,
                  const std::optional<std::string>& internal, int max_depth,
                  const std::function<bool(const WalkItem&)>& visit);

}  // namespace qm::tools
