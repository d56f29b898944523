// The project tool set. It lives beside the skills because the skill tools
// are its only members that need this library; every other member comes
// from the tool host below it.
#include "skills/project_tools.h"

#include "skills/skill_tools.h"

namespace qm::skills {

const std::vector<std::string_view>& project_tool_order() {
  static const std::vector<std::string_view> order = {
      "list_files",  "read_file",   "read_pdf",   "read_xlsx",  "search_files",       "create_docx",
      "create_pdf",  "create_html", "run_python", "rename_file", "delete_file",       "remember",
      "load_skill",  "read_skill_resource",       "create_skill", "ask_user",        "task_list",
  };
  return order;
}

TResult<core::ToolList> register_project_tools(std::string builtin_skills) {
  auto user = user_skills_dir();
  if (!user) return Err(user.error());
  core::ToolList tools;
  // Slots 1 to 12 (files, documents, Python, rename and delete, memory) are
  // added here in order as their tools become part of the build.
  tools.push_back(make_load_skill_tool(builtin_skills, *user));
  tools.push_back(make_read_skill_resource_tool(builtin_skills, *user));
  tools.push_back(make_create_skill_tool(std::move(builtin_skills), std::move(*user)));
  // Slots 16 and 17: ask_user and task_list.
  return tools;
}

}  // namespace qm::skills
