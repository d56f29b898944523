// The two texts the model gets about skills: the skills section of the
// system prompt (one index line per usable skill) and the text for a user
// message that invokes a skill as "/name". Text of a skill that is not
// trusted reaches the model only inside the untrusted-content wrapper.
// Pure apart from the library load of invoke_skill_message; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skills/library.h"

namespace qm::skills {

// What a "/name" message becomes; the fields of the skill_invoked event.
struct SkillInvocation {
  std::string name;
  std::string args;
  std::string body;
  bool trusted = true;
  bool found = false;
  bool operator==(const SkillInvocation&) const = default;
};

// The index lines of the usable skills, in the library's order, and the
// sentence about load_skill; "No skills are currently enabled." when none.
// Never ends with a line feed.
std::string skills_prompt_section(const std::vector<Skill>& skills);

// (name, args) when the trimmed message starts with "/" and a name of
// a-z, 0-9 and "-" followed by white space or the end.
std::optional<std::pair<std::string, std::string>> parse_skill_invocation(std::string_view message);

// Nothing when the message invokes no skill (the library is then not
// loaded); the invocation otherwise; the library's error unchanged.
TResult<std::optional<SkillInvocation>> invoke_skill_message(const SkillLocations& locations,
                                                             std::string_view message);

}  // namespace qm::skills
