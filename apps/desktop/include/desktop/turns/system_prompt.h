// The system prompt of chat turns and scheduled runs: who the model is, how
// it treats outside content, which tool serves what, and what the project
// holds (its folders, its skills, its memory). The connected-accounts
// section and a run's preamble are appended by the turn setup. Blocks on the
// skill library; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/project_scope.h"

namespace qm::desktop {

extern const char* const kPromptIntroduction;
// The ten guidance paragraphs, in order.
const std::vector<std::string_view>& prompt_guidance();
inline constexpr const char* kSkillsHeading =
    "Available skills (users invoke one by typing /name):";

// Introduction, " ", the project-folders paragraph, " ", the guidance joined
// by spaces, "\n", the skills heading, "\n", the skills section, "\n", the
// memory wrapped as untrusted "project-memory". Fails only when the skill
// settings or library cannot be read.
Result<std::string, std::string> system_prompt(const std::string& project_root,
                                               const std::vector<core::LinkedFolder>& folders,
                                               const std::string& builtin_skills,
                                               std::string_view memory);

}  // namespace qm::desktop
