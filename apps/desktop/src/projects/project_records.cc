/*
 * Reads a requested project change from JSON, applies it to a config, and writes configs and views
 * back as JSON. Reading settles the shape and types of the request, while apply_project_change
 * judges the values, so a change that was read is not yet known to be acceptable. The writers
 * build on one another: a view holds a config, and both hold folders and can fail on a folder path
 * that isn't UTF-8. Keys come out in the order they are added.
 */
#include "desktop/projects/project_records.h"

#include "base/quote.h"
#include "desktop/projects/projects.h"
#include "file-guard/answers.h"
#include "tools/text.h"

namespace qm::desktop {
namespace {

using OJson = nlohmann::ordered_json;

std::string wrong_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

// Lets through lowercase ASCII letters, digits and hyphens, and refuses empty text. The length is
// in bytes, which equals characters for this set.
bool token_ok(const std::string& text, size_t max_len) {
  if (text.empty() || text.size() > max_len) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<std::string, std::string> text_field(const Json& v) {
  if (!v.is_string()) return Err(wrong_type(v, "a string"));
  return v.get<std::string>();
}

}  // namespace

std::string base64_standard(std::string_view bytes) { return fileguard::encode_base64(bytes); }

// Accepts two forms of one change: a list such as ["title", "Notes"], or an object such as
// {"field": "title", "title": "Notes"}. A list must have the exact length, while unknown keys in
// an object are ignored.
Result<ProjectChange, std::string> read_project_change(const Json& value) {
  // Passes only the two known tags, so after the "title" branches below the rest can take "look"
  // for granted.
  auto variant = [](const Json& tag) -> Result<std::string, std::string> {
    if (!tag.is_string()) return Err(wrong_type(tag, "variant identifier"));
    auto text = tag.get<std::string>();
    if (text != "title" && text != "look")
      return Err("unknown variant " + quote_for_message(text) + ", expected `title` or `look`");
    return text;
  };
  // A null pointer stands for a key that is absent. It and a JSON null both mean no colour,
  // whereas any other value that isn't a string is an error.
  auto color_of = [](const Json* v) -> Result<std::optional<std::string>, std::string> {
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    auto text = text_field(*v);
    if (!text.ok()) return Err(text.error());
    return std::optional<std::string>(*text);
  };
  if (value.is_array()) {
    if (value.empty()) return Err(std::string("invalid length 0, expected tuple variant"));
    auto tag = variant(value[0]);
    if (!tag.ok()) return Err(tag.error());
    if (*tag == "title") {
      if (value.size() != 2)
        return Err("invalid length " + std::to_string(value.size()) + ", expected 2 elements");
      auto title = text_field(value[1]);
      if (!title.ok()) return Err(title.error());
      return ProjectChange{TitleChange{*title}};
    }
    // The colour can't be left out of the list form: ["look", icon] has length 2 and is refused,
    // while a null in third place is accepted.
    if (value.size() != 3)
      return Err("invalid length " + std::to_string(value.size()) + ", expected 3 elements");
    auto icon = tools::read_project_icon(value[1]);
    if (!icon.ok()) return Err(icon.error());
    auto color = color_of(&value[2]);
    if (!color.ok()) return Err(color.error());
    return ProjectChange{LookChange{*icon, *color}};
  }
  if (!value.is_object()) return Err(wrong_type(value, "a project change"));
  auto tag_it = value.find("field");
  if (tag_it == value.end()) return Err(missing("field"));
  auto tag = variant(*tag_it);
  if (!tag.ok()) return Err(tag.error());
  if (*tag == "title") {
    auto it = value.find("title");
    if (it == value.end()) return Err(missing("title"));
    auto title = text_field(*it);
    if (!title.ok()) return Err(title.error());
    return ProjectChange{TitleChange{*title}};
  }
  auto icon_it = value.find("icon");
  if (icon_it == value.end()) return Err(missing("icon"));
  auto icon = tools::read_project_icon(*icon_it);
  if (!icon.ok()) return Err(icon.error());
  auto color_it = value.find("color");
  // In the object form the colour key may be missing, and the null pointer passes that on to
  // color_of.
  auto color = color_of(color_it == value.end() ? nullptr : &*color_it);
  if (!color.ok()) return Err(color.error());
  return ProjectChange{LookChange{*icon, *color}};
}

// Checks come before the first write, so a refused change leaves the config untouched. A look
// replaces icon and colour together: one sent without a colour clears the colour that was set.
Result<void, std::string> apply_project_change(tools::ProjectConfig& config,
                                               const ProjectChange& change) {
  if (const auto* title = std::get_if<TitleChange>(&change)) {
    auto checked = validate_project_title(title->title);
    if (!checked.ok()) return Err(checked.error());
    // Stores the text that validation returned, which need not be the text that was sent.
    config.title = *checked;
    return {};
  }
  const auto& look = std::get<LookChange>(change);
  if (look.color && !token_ok(*look.color, 24)) return Err(std::string(kColourNotOffered));
  if (look.icon.kind == "preset") {
    // The name has to be present and well formed. Whether such an icon exists is not looked up
    // here.
    if (!look.icon.name || !token_ok(*look.icon.name, 48)) return Err(std::string(kIconNotOffered));
  } else if (look.icon.kind == "image") {
    // A new picture only arrives through the upload; this may keep it.
    if (config.icon.kind != "image" || config.icon.file != look.icon.file)
      return Err(std::string(kChooseImage));
  }
  // Built afresh and filled by kind, so a file name sent along with a preset, or a name sent with
  // an image, is dropped and not stored.
  tools::ProjectIcon icon;
  icon.kind = look.icon.kind;
  if (icon.kind == "preset") icon.name = look.icon.name;
  if (icon.kind == "image") icon.file = look.icon.file;
  config.icon = std::move(icon);
  config.color = look.color;
  return {};
}

nlohmann::ordered_json project_icon_json(const tools::ProjectIcon& icon) {
  OJson out;
  out["kind"] = icon.kind;
  // A preset without a name is written with an empty string, so the key is there for each preset.
  // The file of an image is treated alike.
  if (icon.kind == "preset") out["name"] = icon.name.value_or("");
  if (icon.kind == "image") out["file"] = icon.file.value_or("");
  return out;
}

Result<nlohmann::ordered_json, std::string> project_config_json(
    const tools::ProjectConfig& config) {
  OJson out;
  out["schema_version"] = config.schema_version;
  out["id"] = config.id.text();
  out["title"] = config.title;
  out["created_by"] = config.created_by;
  OJson folders = OJson::array();
  for (const auto& f : config.folders) {
    // Fails instead of replacing bytes, since the changed text would name another folder. Left in,
    // invalid UTF-8 would make the JSON library throw when the value is dumped with its default
    // settings.
    if (!tools::is_valid_utf8(f.path)) return Err(std::string(kInvalidUtf8Path));
    OJson folder;
    folder["name"] = f.name;
    folder["path"] = f.path;
    folder["writable"] = f.writable;
    folders.push_back(std::move(folder));
  }
  out["folders"] = std::move(folders);
  out["icon"] = project_icon_json(config.icon);
  // An unset colour is written as null, so the key is present either way.
  out["color"] = config.color ? OJson(*config.color) : OJson(nullptr);
  return out;
}

// Writes a folder as it stands on this computer, with two flags that the config's own entry
// doesn't have. The path is held to the same UTF-8 rule.
Result<nlohmann::ordered_json, std::string> folder_view_json(const FolderView& folder) {
  if (!tools::is_valid_utf8(folder.path)) return Err(std::string(kInvalidUtf8Path));
  OJson out;
  out["name"] = folder.name;
  out["path"] = folder.path;
  out["writable"] = folder.writable;
  out["available"] = folder.available;
  out["linked_here"] = folder.linked_here;
  return out;
}

// Folders appear twice in the result: inside "config" as they are stored, and at the top level
// with their state here. One bad path among them fails the whole view.
Result<nlohmann::ordered_json, std::string> project_view_json(const ProjectView& view) {
  auto config = project_config_json(view.config);
  if (!config.ok()) return Err(config.error());
  OJson out;
  // The root and the file names below have invalid bytes replaced, so one oddly named file doesn't
  // fail the view. Such a text may not lead back to the file on disk.
  out["root"] = tools::utf8_lossy(view.root);
  out["title"] = view.title;
  out["config"] = std::move(*config);
  OJson folders = OJson::array();
  for (const auto& f : view.folders) {
    auto folder = folder_view_json(f);
    if (!folder.ok()) return Err(folder.error());
    folders.push_back(std::move(*folder));
  }
  out["folders"] = std::move(folders);
  // Like the notice and the error below, a missing picture becomes null, so a reader finds the
  // same keys in each view.
  out["icon_image"] = view.icon_image ? OJson(*view.icon_image) : OJson(nullptr);
  OJson files = OJson::array();
  for (const auto& f : view.files) files.push_back(tools::utf8_lossy(f));
  out["files"] = std::move(files);
  out["files_truncated"] = view.files_truncated;
  out["memory"] = view.memory;
  out["memory_notice"] = view.memory_notice ? OJson(*view.memory_notice) : OJson(nullptr);
  out["memory_revision"] = view.memory_revision;
  out["memory_error"] = view.memory_error ? OJson(*view.memory_error) : OJson(nullptr);
  return out;
}

}  // namespace qm::desktop
