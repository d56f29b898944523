// The three skill tools of the model: load_skill (a skill's instructions and
// reference-file list), read_skill_resource (one listed reference file) and
// create_skill (a new skill in the user's library, after the user approved
// the card). Each call loads the library afresh. Tool objects hold only two
// folder paths and are safe to share between turns and threads.
#pragma once

#include <memory>
#include <string>

#include "core/tool.h"
#include "skills/library.h"

namespace qm::skills {

// The usable skill of that exact name, or "skill not found", the disabled
// sentence or the awaiting-review sentence; library errors pass through.
TResult<Skill> find_skill(const std::string& project_root, const std::string& builtin_skills,
                          const std::string& user_folder, const std::string& name);

std::shared_ptr<core::Tool> make_load_skill_tool(std::string builtin_skills,
                                                 std::string user_folder);
std::shared_ptr<core::Tool> make_read_skill_resource_tool(std::string builtin_skills,
                                                          std::string user_folder);
std::shared_ptr<core::Tool> make_create_skill_tool(std::string builtin_skills,
                                                   std::string user_folder);

}  // namespace qm::skills
