// The project folder and its record: ".quenmoor/project.json" (ProjectConfig
// with the linked folders and the icon), reading and writing it, turning a
// folder into a project, the icon file, and the system prompt's sentence
// about linked folders. Linked folders listed in a project.json take effect
// only when this computer's records say the user linked that folder to that
// project, so a folder copied from elsewhere grants no access outside
// itself. Blocking; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/project_scope.h"
#include "tools/error.h"

namespace qm::tools {

using core::LinkedFolder;

struct ProjectIcon {
  std::string kind = "initials";    // initials, preset or image
  std::optional<std::string> name;  // preset
  std::optional<std::string> file;  // image
  bool operator==(const ProjectIcon&) const = default;
};

struct ProjectConfig {
  uint32_t schema_version = 2;
  Uuid id;
  std::string title;
  std::string created_by;
  std::vector<LinkedFolder> folders;
  ProjectIcon icon;
  std::optional<std::string> color;
  bool operator==(const ProjectConfig&) const = default;
};

inline constexpr const char* kCreatedBy = "Quenmoor 0.12.0";

// Reads an icon as project.json stores it and the page sends it: an object
// tagged by its member `kind` ("initials", "preset" with `name`, "image"
// with `file`; other members are skipped), or the positional form, an array
// of the tag and then the fields in order. Answers the reader's sentence for
// anything else ("missing field `kind`", "unknown variant `x`, expected one
// of ...", "invalid length 2, expected 1 element in sequence", ...). A
// member named twice never reaches here: the readers of the text refuse it.
Result<ProjectIcon, std::string> read_project_icon(const Json& value);

// Parses project.json text; refuses repeated members and trailing text.
TResult<ProjectConfig> parse_project_config(std::string_view text);
// The pretty JSON form, members in declared order, no final line break.
std::string project_config_text(const ProjectConfig& config);

TResult<ProjectConfig> load_project_config(const std::string& folder);
TStatus write_project_config(const std::string& folder, const ProjectConfig& config);
TResult<ProjectConfig> create_project_layout(const std::string& folder, const std::string& title);
std::optional<std::string> project_icon_path(const std::string& folder, const ProjectIcon& icon);
TResult<ProjectIcon> save_icon_image(const std::string& folder, std::string_view bytes);
TStatus remove_stale_icon(const std::string& folder, const ProjectIcon& icon);
std::string linked_folders_prompt(const std::vector<LinkedFolder>& folders);

// What this computer's store knows about the folders the user linked. The
// store implements it; tests use the in-memory one.
class LinkedFolderRecords {
 public:
  virtual ~LinkedFolderRecords() = default;
  // True when the user linked `path` to `project` on this computer.
  virtual bool user_linked(const Uuid& project, const std::string& path) const = 0;
};

class InMemoryLinkedFolderRecords : public LinkedFolderRecords {
 public:
  void record(const Uuid& project, const std::string& path);
  bool user_linked(const Uuid& project, const std::string& path) const override;

 private:
  mutable std::mutex mu_;
  std::set<std::pair<Uuid, std::string>> links_;
};

struct LinkedFolderSplit {
  std::vector<LinkedFolder> linked;           // offered to the tools
  std::vector<LinkedFolder> not_linked_here;  // listed as not linked on this computer
};
// Paths are compared canonically where they resolve, else as text.
LinkedFolderSplit linked_folders_on_this_computer(const ProjectConfig& config,
                                                  const LinkedFolderRecords& records);
// The scope a turn runs in: the root and only the folders linked here.
core::ProjectScope project_scope_for(const std::string& root, const ProjectConfig& config,
                                     const LinkedFolderRecords& records);

}  // namespace qm::tools
