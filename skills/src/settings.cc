// skills.json: which skills are switched off and which project skills the
// user reviewed. Replaced in one rename, so a reader never sees half a file.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/json.h"
#include "base/strict_json.h"
#include "internal.h"
#include "skills/library.h"
#include "tools/atomic_write.h"

namespace qm::skills {
namespace fs = std::filesystem;
namespace {

// Both save functions hold this one lock from load to save. As a local static it is built on first
// use, which C++ makes safe between threads.
std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

// Repeated names fold into one. A single element of the wrong type fails the whole member, and the
// message becomes the cause of the "damaged" error.
Result<std::set<std::string>, std::string> read_name_set(const Json& value, const char* member) {
  if (!value.is_array())
    return Err(std::string("invalid type for `") + member + "`, expected a sequence");
  std::set<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string())
      return Err(std::string("invalid type in `") + member + "`, expected a string");
    out.insert(item.get<std::string>());
  }
  return out;
}

}  // namespace

// An absent member leaves its set empty and an unknown one is ignored, but a member of the wrong
// type is an error rather than a silent loss of the user's choices.
TResult<SkillSettings> load_skill_settings(const std::string& path) {
  auto text = read_whole_file(path, kMaxSettingsBytes);
  if (!text) {
    // Only a missing file counts as empty settings; a folder in its place, for instance, is an
    // error.
    if (text.error().is(tools::IoKind::not_found)) return SkillSettings{};
    return Err(Error::wrap("the skill settings in " + path + " can't be read", text.error()));
  }
  const std::string damaged =
      "the skill settings in " + path +
      " are damaged; fix the file, or delete it to start again with every skill on";
  auto parsed = parse_strict_json(*text);
  if (!parsed) return Err(Error{damaged, {}, 0, parsed.error().message});
  if (!parsed->is_object()) return Err(Error{damaged, {}, 0, "expected a JSON object"});
  SkillSettings settings;
  if (auto it = parsed->find("disabled"); it != parsed->end()) {
    auto names = read_name_set(*it, "disabled");
    if (!names) return Err(Error{damaged, {}, 0, names.error()});
    settings.disabled = std::move(*names);
  }
  if (auto it = parsed->find("approved_hashes"); it != parsed->end()) {
    auto hashes = read_name_set(*it, "approved_hashes");
    if (!hashes) return Err(Error{damaged, {}, 0, hashes.error()});
    settings.approved_hashes = std::move(*hashes);
  }
  return settings;
}

// The sets iterate in sorted order and ordered_json keeps "disabled" first, so equal settings give
// equal bytes. Both arrays are written even when empty.
std::string skill_settings_text(const SkillSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["disabled"] = nlohmann::ordered_json::array();
  for (const auto& name : settings.disabled) out["disabled"].push_back(name);
  out["approved_hashes"] = nlohmann::ordered_json::array();
  for (const auto& hash : settings.approved_hashes) out["approved_hashes"].push_back(hash);
  // Invalid UTF-8 is written as a replacement character, where the default handler would throw.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TStatus save_skill_settings(const SkillSettings& settings, const std::string& path) {
  const fs::path file(path);
  // A bare "skills.json" has no parent path and is refused.
  if (!file.has_parent_path()) return Err(Error::plain("the skill settings path has no folder"));
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return Err(tools::io_error_at(Error::from_errno(ec.value()), file.parent_path().string()));
  }
  return tools::replace_file_atomically(path, skill_settings_text(settings));
}

// The file stores only what is switched off, so enabling means erasing the name. Repeating a call
// changes nothing.
void set_skill_enabled(SkillSettings& settings, const std::string& name, bool enabled) {
  if (enabled) {
    settings.disabled.erase(name);
  } else {
    settings.disabled.insert(name);
  }
}

// Hashes approved earlier stay in the set.
void approve_skill_hash(SkillSettings& settings, const std::string& hash) {
  settings.approved_hashes.insert(hash);
}

// Without the lock around all three steps, two callers could read the same file and the later save
// would drop the earlier change.
TStatus save_skill_enabled(const std::string& path, const std::string& name, bool enabled) {
  std::lock_guard<std::mutex> hold(settings_lock());
  auto settings = load_skill_settings(path);
  if (!settings) return Err(settings.error());
  set_skill_enabled(*settings, name, enabled);
  return save_skill_settings(*settings, path);
}

TStatus save_skill_acknowledged(const std::string& path, const std::string& hash) {
  std::lock_guard<std::mutex> hold(settings_lock());
  auto settings = load_skill_settings(path);
  // A file that can't be loaded is returned as an error and left as it is, not replaced by a fresh
  // one.
  if (!settings) return Err(settings.error());
  approve_skill_hash(*settings, hash);
  return save_skill_settings(*settings, path);
}

}  // namespace qm::skills
