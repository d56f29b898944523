// The project records that travel to and from the interface: the JSON forms
// of ProjectConfig, LinkedFolder, ProjectIcon, FolderView and ProjectView
// (compact, keys in a fixed order), the readers of ProjectIcon and of the
// `change` of update_project, and the rules a change must pass before it is
// applied. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "desktop/projects/projects.h"
#include "tools/project_config.h"

namespace qm::desktop {

inline constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";
inline constexpr const char* kColourNotOffered = "That colour isn't one Quenmoor offers";
inline constexpr const char* kIconNotOffered = "That icon isn't one Quenmoor offers";
inline constexpr const char* kChooseImage = "Choose an image to upload";

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64_standard(std::string_view bytes);

struct TitleChange {
  std::string title;
};
struct LookChange {
  tools::ProjectIcon icon;
  std::optional<std::string> color;
};
using ProjectChange = std::variant<TitleChange, LookChange>;

// Tag key `field` (text only), or an array [tag, fields...].
Result<ProjectChange, std::string> read_project_change(const Json& value);
// Checks the change and applies it; on failure `config` is left unchanged.
Result<void, std::string> apply_project_change(tools::ProjectConfig& config,
                                               const ProjectChange& change);

// Writers. A path that is not valid UTF-8 fails with kInvalidUtf8Path.
nlohmann::ordered_json project_icon_json(const tools::ProjectIcon& icon);
Result<nlohmann::ordered_json, std::string> project_config_json(const tools::ProjectConfig& config);
Result<nlohmann::ordered_json, std::string> folder_view_json(const FolderView& folder);
Result<nlohmann::ordered_json, std::string> project_view_json(const ProjectView& view);

}  // namespace qm::desktop
