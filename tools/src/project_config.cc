/*
 * Reads, checks and writes a project's record, .quenmoor/project.json, and decides which linked
 * folders count on this computer. Loading goes from a size-capped read through a bounded parse and
 * a search for repeated members to read_config, which turns the JSON into a ProjectConfig; its
 * failures carry a short reason that parse_project_config places as the cause under one fixed
 * sentence. Saving goes the other way, through project_config_text and a temporary file.
 * project_scope_for admits only the folders that the local records confirm.
 */
#include "tools/project_config.h"

#include "base/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/json_limits.h"
#include "core/neighbours.h"
#include "tools/atomic_write.h"
#include "tools/paths.h"
#include "tools/text.h"

namespace qm::tools {
namespace {

using OJson = nlohmann::ordered_json;

std::string internal_of(const std::string& folder) { return folder + "/.quenmoor"; }

// A parse failure with its reason, reported as the outer sentence.
struct ParseFail {
  std::string reason;
};

// The first member named twice in one object, if any.
std::optional<std::string> duplicate_member(std::string_view text) {
  // One set of names for each object now open, innermost last, so the same name in different
  // objects is allowed: {"a":{"x":1},"b":{"x":2}} passes, while {"x":1,"x":2} yields x. Arrays
  // push nothing.
  std::vector<std::set<std::string>> stack;
  std::optional<std::string> duplicate;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    (void)depth;
    switch (event) {
      case Json::parse_event_t::object_start:
        stack.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!stack.empty() && !stack.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  // This parse runs only for its callback; the last argument turns exceptions off, and the value
  // built is dropped.
  const Json ignored = Json::parse(text.begin(), text.end(), cb, false);
  (void)ignored;
  return duplicate;
}

Result<std::string, ParseFail> text_member(const Json& v, const char* name) {
  if (!v.is_string()) return Err(ParseFail{std::string("invalid type for `") + name + "`"});
  return v.get<std::string>();
}

Result<LinkedFolder, ParseFail> read_folder(const Json& v) {
  if (!v.is_object()) return Err(ParseFail{"invalid type for a linked folder"});
  LinkedFolder f;
  // Indexing a const Json with a missing key is undefined, so the presence of all three members is
  // settled before any is read.
  for (const char* key : {"name", "path", "writable"})
    if (!v.contains(key)) return Err(ParseFail{std::string("missing field `") + key + "`"});
  auto name = text_member(v["name"], "name");
  if (!name) return Err(name.error());
  auto path = text_member(v["path"], "path");
  if (!path) return Err(path.error());
  if (!v["writable"].is_boolean()) return Err(ParseFail{"invalid type for `writable`"});
  return LinkedFolder{*name, *path, v["writable"].get<bool>()};
}

Result<ProjectConfig, ParseFail> read_config(const Json& doc) {
  static const char* kKeys[] = {"schema_version", "id",   "title", "created_by",
                                "folders",        "icon", "color"};
  // Values are found by name in an object or by position in an array, in the order of kKeys, so
  // reordering that list changes what an array means. The first four are required: an array of
  // just version, id, title and creator is complete, with no folders, icon or colour.
  std::vector<const Json*> values(7, nullptr);
  if (doc.is_object()) {
    for (int i = 0; i < 7; ++i)
      if (doc.contains(kKeys[i])) values[i] = &doc[kKeys[i]];
  } else if (doc.is_array()) {
    for (size_t i = 0; i < 7 && i < doc.size(); ++i) values[i] = &doc[i];
  } else {
    return Err(ParseFail{"invalid type: expected struct ProjectConfig"});
  }
  for (int i = 0; i < 4; ++i)
    if (!values[i]) return Err(ParseFail{std::string("missing field `") + kKeys[i] + "`"});
  ProjectConfig c;
  const Json& sv = *values[0];
  // A fraction such as 2.5 is refused here, as is a negative number.
  if (!sv.is_number_unsigned() && !(sv.is_number_integer() && sv.get<int64_t>() >= 0))
    return Err(ParseFail{"invalid value for `schema_version`"});
  // The range is checked before the cast, as 4294967296 would otherwise wrap to 0.
  if (sv.get<uint64_t>() > UINT32_MAX) return Err(ParseFail{"invalid value for `schema_version`"});
  c.schema_version = static_cast<uint32_t>(sv.get<uint64_t>());
  auto id_text = text_member(*values[1], "id");
  if (!id_text) return Err(id_text.error());
  auto id = Uuid::parse_any(*id_text);
  if (!id) return Err(ParseFail{"invalid value for `id`"});
  c.id = *id;
  auto title = text_member(*values[2], "title");
  if (!title) return Err(title.error());
  c.title = *title;
  auto created = text_member(*values[3], "created_by");
  if (!created) return Err(created.error());
  c.created_by = *created;
  if (values[4]) {
    if (!values[4]->is_array()) return Err(ParseFail{"invalid type for `folders`"});
    for (const Json& f : *values[4]) {
      auto folder = read_folder(f);
      if (!folder) return Err(folder.error());
      c.folders.push_back(std::move(*folder));
    }
  }
  // A missing icon keeps ProjectIcon's default, but a null one is passed on and refused, unlike
  // the null colour below.
  if (values[5]) {
    auto icon = read_project_icon(*values[5]);
    if (!icon) return Err(ParseFail{icon.error()});
    c.icon = *icon;
  }
  // project_config_text writes null for a project with no colour, so null has to read back as
  // absent.
  if (values[6] && !values[6]->is_null()) {
    auto color = text_member(*values[6], "color");
    if (!color) return Err(color.error());
    c.color = *color;
  }
  return c;
}

TStatus write_internal_file(const std::string& folder, const std::string& name,
                            std::string_view bytes) {
  auto opened = open_internal_folder(folder, "", false);
  if (!opened) return Err(opened.error());
  const std::string internal = std::move(*opened);
  // The bytes go to a temporary file beside the target and are flushed before persist gives it the
  // final name, so a write that fails never reaches the existing file.
  auto temp = SiblingTempFile::create(internal);
  if (!temp) return Err(temp.error());
  QM_TRY_VOID(temp->write_all(bytes));
  QM_TRY_VOID(temp->flush());
  return temp->persist(internal + "/" + name, true);
}

}  // namespace

TResult<ProjectConfig> parse_project_config(std::string_view text) {
  const auto fail = [](const std::string& reason) {
    Error e = Error::plain("the project's settings can't be read");
    e.cause = reason;
    return e;
  };
  auto doc = parse_json_bounded(text);
  if (!doc) {
    // A text nested too deeply says so as every outside reader does; any
    // other fault names the place where reading stopped.
    if (doc.error().kind == JsonParseError::Kind::too_deep) return Err(fail(doc.error().message));
    // The same text is read again just for its error; calling .error() relies on this reader
    // refusing the text too.
    return Err(fail(core::read_json_text(text).error().text()));
  }
  // This walk sets no depth bound of its own, so it has to come after parse_json_bounded has
  // accepted the text.
  if (auto twice = duplicate_member(text)) return Err(fail("duplicate field `" + *twice + "`"));
  auto config = read_config(*doc);
  if (!config) return Err(fail(config.error().reason));
  return std::move(*config);
}

std::string project_config_text(const ProjectConfig& c) {
  OJson doc;
  doc["schema_version"] = c.schema_version;
  doc["id"] = c.id.text();
  doc["title"] = c.title;
  doc["created_by"] = c.created_by;
  doc["folders"] = OJson::array();
  for (const auto& f : c.folders) {
    OJson folder;
    folder["name"] = f.name;
    folder["path"] = f.path;
    folder["writable"] = f.writable;
    doc["folders"].push_back(std::move(folder));
  }
  OJson icon;
  icon["kind"] = c.icon.kind;
  if (c.icon.kind == "preset") icon["name"] = c.icon.name.value_or("");
  if (c.icon.kind == "image") icon["file"] = c.icon.file.value_or("");
  doc["icon"] = std::move(icon);
  doc["color"] = c.color ? OJson(*c.color) : OJson(nullptr);
  // Invalid UTF-8 becomes the replacement character here instead of making dump throw.
  return doc.dump(2, ' ', false, OJson::error_handler_t::replace);
}

TResult<ProjectConfig> load_project_config(const std::string& folder) {
  const std::string path = internal_of(folder) + "/project.json";
  // A project record is a few kilobytes; a link, a pipe or a huge file in
  // its place is not a project's record.
  constexpr uint64_t kMaxRecordBytes = 1'048'576;
  auto text = file_ops().read_regular(path, kMaxRecordBytes);
  if (!text) {
    // Only an oversized file is reported as unreadable settings; every other read failure, a
    // missing file included, is reported as the folder not being a project.
    if (text.error() == FileOpsErrc::over_cap)
      return Err(
          Error::wrap("the project's settings can't be read", from_file_error(text.error())));
    Error e = Error::plain("this folder is not a Quenmoor project");
    e.cause = from_file_error(text.error()).message;
    return Err(e);
  }
  return parse_project_config(*text);
}

TStatus write_project_config(const std::string& folder, const ProjectConfig& config) {
  // project_config_text would replace bad bytes without an error, and a path altered that way
  // names another folder, so such a path is refused before anything is written.
  for (const auto& f : config.folders)
    if (!is_valid_utf8(f.path)) return Err(Error::plain("path contains invalid UTF-8 characters"));
  return write_internal_file(folder, "project.json", project_config_text(config));
}

TResult<ProjectConfig> create_project_layout(const std::string& folder, const std::string& title) {
  const std::string internal = internal_of(folder);
  struct stat st;
  // lstat looks at a link itself, so even a dangling link named project.json counts as an existing
  // project.
  if (::lstat((internal + "/project.json").c_str(), &st) == 0)
    return Err(Error::plain("this folder is already a Quenmoor project"));
  // The record is written last because it is what marks the folder as a project: if one of these
  // steps fails, load_project_config still finds no project.json.
  for (const char* sub : {"cache", "tmp", "trash", "memory-history", "skills"}) {
    auto made = open_internal_folder(folder, sub, true);
    if (!made) return Err(made.error());
  }
  ProjectConfig config;
  config.schema_version = 2;
  config.id = Uuid::random();
  config.title = title;
  config.created_by = kCreatedBy;
  auto written = write_new_file_atomically(internal + "/project.json", project_config_text(config));
  if (!written) {
    // A record that appeared after the lstat above gets the same answer as one found by it.
    if (written.error().is(IoKind::already_exists))
      return Err(Error::plain("this folder is already a Quenmoor project"));
    return Err(written.error());
  }
  return config;
}

std::optional<std::string> project_icon_path(const std::string& folder, const ProjectIcon& icon) {
  if (icon.kind != "image" || !icon.file) return std::nullopt;
  const std::string& f = *icon.file;
  // The name can come from project.json, so it must be a bare file name for the result to stay
  // directly inside the internal folder: icon.png passes, ../icon.png does not.
  if (f.empty() || f == "." || f == ".." || f.find('/') != std::string::npos ||
      f.find('\\') != std::string::npos)
    return std::nullopt;
  return internal_of(folder) + "/" + f;
}

// The returned icon is not yet in project.json; the caller has to put it in the config and write
// that.
TResult<ProjectIcon> save_icon_image(const std::string& folder, std::string_view bytes) {
  ProjectIcon icon{"image", std::nullopt, "icon.png"};
  if (!project_icon_path(folder, icon)) return Err(Error::plain("no icon path"));
  QM_TRY_VOID(write_internal_file(folder, "icon.png", bytes));
  return icon;
}

TStatus remove_stale_icon(const std::string& folder, const ProjectIcon& icon) {
  if (icon.kind == "image") return {};
  // A missing file is the state wanted, so ENOENT counts as success.
  if (::unlink((internal_of(folder) + "/icon.png").c_str()) != 0 && errno != ENOENT)
    return Err(last_os_error());
  return {};
}

std::string linked_folders_prompt(const std::vector<LinkedFolder>& folders) {
  std::string out =
      "Project folders: new files go in the project's own folder by default, under plain paths "
      "such as drafts/letter.docx.";
  if (folders.empty())
    return out + " The user has not linked any of their own folders to this project.";
  out +=
      " The user has also linked these folders of their own, which appear as top-level folders "
      "of the project:";
  for (const auto& f : folders) {
    out += " \"" + f.name + "/\" (" +
           (f.writable ? "read and write" : "read only; never save there") + ");";
  }
  return out +
         " Save into one of the user's folders only when the user asks for a file to go "
         "there.";
}

void InMemoryLinkedFolderRecords::record(const Uuid& project, const std::string& path) {
  std::lock_guard lock(mu_);
  links_.insert({project, path});
}

bool InMemoryLinkedFolderRecords::user_linked(const Uuid& project, const std::string& path) const {
  std::lock_guard lock(mu_);
  return links_.count({project, path}) > 0;
}

LinkedFolderSplit linked_folders_on_this_computer(const ProjectConfig& config,
                                                  const LinkedFolderRecords& records) {
  LinkedFolderSplit split;
  for (const auto& f : config.folders) {
    bool linked = records.user_linked(config.id, f.path);
    // The records may hold the resolved path where project.json holds a link to it, so a miss is
    // tried once more in canonical form. A path that can't be resolved counts as not linked here.
    if (!linked) {
      if (auto canonical = canonicalize(f.path))
        linked = records.user_linked(config.id, *canonical);
    }
    (linked ? split.linked : split.not_linked_here).push_back(f);
  }
  return split;
}

core::ProjectScope project_scope_for(const std::string& root, const ProjectConfig& config,
                                     const LinkedFolderRecords& records) {
  core::ProjectScope scope;
  scope.root = root;
  // Folders without a local record are dropped here, so being listed in project.json is not enough
  // to enter the scope.
  scope.linked_folders = linked_folders_on_this_computer(config, records).linked;
  return scope;
}

}  // namespace qm::tools
