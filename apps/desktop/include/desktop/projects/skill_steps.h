// The blocking steps behind the skill commands: the skills a project can
// use, switching one on or off, and trusting a project skill the user has
// reviewed. Every change of skills.json is a read-change-write under one
// process-wide lock, so concurrent changes never overwrite each other.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qm::desktop {

inline constexpr const char* kProjectSkillNotFound = "Project skill could not be found";
inline constexpr const char* kSkillChanged =
    "This skill changed after you opened it. Review it again.";

// {skills: [SkillView...], bundled_missing}. Remembers, for this process,
// the content hash it showed of each project skill.
Result<nlohmann::ordered_json, std::string> skills_list_step(const std::string& root,
                                                             const std::string& builtin_skills);
Result<void, std::string> skill_set_enabled_step(const std::string& name, bool enabled);
// Approves the hash skills_list last showed for that project skill, and only
// while the file still has it: the user trusts what they read.
Result<void, std::string> skill_acknowledge_step(const std::string& root, const std::string& name,
                                                 const std::string& builtin_skills);

}  // namespace qm::desktop
