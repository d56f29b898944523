/*
 * Lists the skills a project can use and saves the user's choices about them. Listing remembers
 * the hash of each project skill it showed, and acknowledging compares that with the skill as it
 * is on disk now, so the list must come first in the same process. Two separate locks serve this:
 * one for the remembered hashes, one for writes to skills.json.
 */
#include "desktop/projects/skill_steps.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "desktop/projects/projects.h"
#include "skills/library.h"
#include "tools/paths.h"

namespace qm::desktop {
namespace {

// Held by both steps that save to skills.json, so within this process their writes never overlap.
std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

// (canonical root, skill name) -> the hash the list showed.
struct Shown {
  // Guards hashes; skills_list_step and skill_acknowledge_step both take it before touching the
  // map.
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> hashes;
};
Shown& shown() {
  static Shown s;
  return s;
}

nlohmann::ordered_json skill_view(const skills::Skill& s) {
  nlohmann::ordered_json v;
  v["name"] = s.meta.name;
  v["description"] = s.meta.description;
  v["trigger_hints"] = s.meta.trigger_hints;
  // Written as null when absent, so the key is there for each skill.
  v["argument_hint"] = s.meta.argument_hint ? nlohmann::ordered_json(*s.meta.argument_hint)
                                            : nlohmann::ordered_json(nullptr);
  v["tier"] = std::string(skills::skill_tier_text(s.tier));
  v["trusted"] = s.trusted();
  v["enabled"] = s.enabled;
  v["acknowledged"] = s.acknowledged;
  v["invocable"] = s.invocable();
  v["resources"] = s.resources;
  v["body"] = s.body;
  return v;
}

// Hands back the canonical root with the skills. It is half of the key in the hash map, so a
// project reached through a link when listed and directly when acknowledged still matches.
Result<std::pair<std::string, std::vector<skills::Skill>>, std::string> library_of(
    const std::string& root, const std::string& builtin) {
  auto canonical = tools::canonicalize(root);
  if (!canonical.ok()) return Err(canonical.error().message);
  auto locations = skills::project_skill_locations(*canonical, builtin);
  if (!locations.ok()) return Err(locations.error().message);
  auto library = skills::load_skill_library(*locations);
  if (!library.ok()) return Err(library.error().message);
  return std::make_pair(*canonical, std::move(*library));
}

}  // namespace

Result<nlohmann::ordered_json, std::string> skills_list_step(const std::string& root,
                                                             const std::string& builtin_skills) {
  auto library = library_of(root, builtin_skills);
  if (!library.ok()) return Err(library.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  {
    std::lock_guard lock(shown().mu);
    for (const auto& s : library->second) {
      // Only project skills are remembered, because they are the only tier skill_acknowledge_step
      // accepts. Listing again replaces the hash with the newer one.
      if (s.tier == skills::SkillTier::project)
        shown().hashes[{library->first, s.meta.name}] = s.hash;
      list.push_back(skill_view(s));
    }
  }
  nlohmann::ordered_json out;
  out["skills"] = std::move(list);
  out["bundled_missing"] = !is_folder(builtin_skills);
  return out;
}

Result<void, std::string> skill_set_enabled_step(const std::string& name, bool enabled) {
  auto user = skills::user_skills_dir();
  if (!user.ok()) return Err(user.error().message);
  std::lock_guard lock(settings_mutex());
  auto saved = skills::save_skill_enabled(*user + "/skills.json", name, enabled);
  if (!saved.ok()) return Err(saved.error().message);
  return {};
}

// Acknowledges exactly what the user was shown. If the list recorded hash A and the skill has
// since changed to hash B, the step answers kSkillChanged, and a new list is needed before it can
// succeed.
Result<void, std::string> skill_acknowledge_step(const std::string& root, const std::string& name,
                                                 const std::string& builtin_skills) {
  auto library = library_of(root, builtin_skills);
  if (!library.ok()) return Err(library.error());
  const skills::Skill* found = nullptr;
  for (const auto& s : library->second) {
    // The tier is part of the match, so a skill of the same name from another tier is not picked.
    if (s.meta.name == name && s.tier == skills::SkillTier::project) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return Err(std::string(kProjectSkillNotFound));
  // Copied out so that the lock is released before the settings are written. It stays empty when
  // this process hasn't listed the skill, which is refused below like a change.
  std::string listed;
  {
    std::lock_guard lock(shown().mu);
    auto it = shown().hashes.find({library->first, name});
    if (it != shown().hashes.end()) listed = it->second;
  }
  if (listed.empty() || listed != found->hash) return Err(std::string(kSkillChanged));
  auto user = skills::user_skills_dir();
  if (!user.ok()) return Err(user.error().message);
  std::lock_guard lock(settings_mutex());
  auto saved = skills::save_skill_acknowledged(*user + "/skills.json", listed);
  if (!saved.ok()) return Err(saved.error().message);
  return {};
}

}  // namespace qm::desktop
