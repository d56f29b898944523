// The project tool set. It lives beside the skills because the tool host
// below cannot reach the skill tools; every other member comes from there.
#include "skills/project_tools.h"

#include "skills/skill_tools.h"
#include "tools/conversation_tools.h"
#include "tools/doc_tools.h"
#include "tools/file_tools.h"
#include "tools/html_tool.h"
#include "tools/read_pdf.h"
#include "tools/remember.h"
#include "xlsx/python_tool.h"
#include "xlsx/read_tool.h"

namespace qm::skills {

// Holds the same sequence that register_project_tools builds below, so a tool added, moved or
// dropped there needs the same change here. run_python is named even when no runner exists, so
// this list can be one longer than the registered one.
const std::vector<std::string_view>& project_tool_order() {
  static const std::vector<std::string_view> order = {
      "list_files",  "read_file",  "read_pdf",    "read_xlsx",           "search_files",
      "create_docx", "create_pdf", "create_html", "run_python",          "rename_file",
      "delete_file", "remember",   "load_skill",  "read_skill_resource", "create_skill",
      "ask_user",    "task_list",
  };
  return order;
}

// The user folder is looked up first, so a failure there returns before a tool is made.
TResult<core::ToolList> register_project_tools(std::string builtin_skills,
                                               tools::MemoryKey memory_key,
                                               std::shared_ptr<wasm::PythonRunner> python_runner) {
  auto user = user_skills_dir();
  if (!user) return Err(user.error());
  core::ToolList list{
      tools::make_list_files_tool(),
      tools::make_read_file_tool(),
      tools::make_read_pdf_tool(tools::file_guard_pdf_checker()),
      xlsx::make_read_xlsx_tool(),
      tools::make_search_files_tool(),
      tools::make_create_docx_tool(),
      tools::make_create_pdf_tool(tools::file_guard_pdf_checker()),
      tools::make_create_html_tool(),
  };
  // Without a runner run_python is left out, and the tools after it move up one place.
  if (python_runner) list.push_back(xlsx::make_run_python_tool(std::move(python_runner)));
  // A braced list is evaluated left to right, so the first two skill tools copy the folders before
  // create_skill moves them. A later item using them would read moved-from strings.
  for (auto& tool : core::ToolList{
           tools::make_rename_file_tool(),
           tools::make_delete_file_tool(),
           tools::make_remember_tool(std::move(memory_key)),
           make_load_skill_tool(builtin_skills, *user),
           make_read_skill_resource_tool(builtin_skills, *user),
           make_create_skill_tool(std::move(builtin_skills), std::move(*user)),
           tools::make_ask_user_tool(),
           tools::make_task_list_tool(),
       })
    list.push_back(std::move(tool));
  return list;
}

}  // namespace qm::skills
