// Helpers the skills sources share and nobody else needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skills/library.h"

namespace qm::skills {

// The whole of a regular file of at most `cap` bytes (links, FIFOs and
// devices refused); the system's error or the refusal on failure.
TResult<std::string> read_whole_file(const std::string& path, uint64_t cap);

// Caps of the files the library reads whole.
inline constexpr uint64_t kMaxSkillFileBytes = 1'048'576;
inline constexpr uint64_t kMaxSettingsBytes = 4'194'304;

std::string join(const std::vector<std::string>& items, std::string_view separator);

// "project-skill" for the project tier (first), else "chat-made-skill".
std::string untrusted_skill_kind(const Skill& skill);
// The skill's reference files, one a line, inside the wrapper.
std::string untrusted_resource_list(const Skill& skill);
// The skill's description inside the wrapper.
std::string untrusted_description(const Skill& skill);

}  // namespace qm::skills
