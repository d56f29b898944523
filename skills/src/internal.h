// Helpers the skills sources share and nobody else needs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skills/library.h"

namespace qm::skills {

// The whole file; the system's error on failure.
TResult<std::string> read_whole_file(const std::string& path);

std::string join(const std::vector<std::string>& items, std::string_view separator);

// "project-skill" for the project tier (first), else "chat-made-skill".
std::string untrusted_skill_kind(const Skill& skill);
// The skill's reference files, one a line, inside the wrapper.
std::string untrusted_resource_list(const Skill& skill);
// The skill's description inside the wrapper.
std::string untrusted_description(const Skill& skill);

}  // namespace qm::skills
