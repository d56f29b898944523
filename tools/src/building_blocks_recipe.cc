// Which tools a recipe may call, and the names its inputs get.
#include "tools/building_blocks_recipe.h"

namespace qm::tools {

// The name is compared exactly, case included. notion_fit is asked only about names outside the
// list, and an empty function counts as a no.
bool is_recipe_tool(const core::Tool& tool, const NotionToolFit& notion_fit) {
  const std::string name = tool.spec().name;
  for (std::string_view reading :
       {"list_files", "search_files", "read_file", "read_xlsx", "read_docx", "read_pdf",
        "email_search", "email_read_thread", "calendar_list_events"}) {
    if (name == reading) return true;
  }
  return notion_fit ? notion_fit(name) : false;
}

std::string recipe_input_name(const RecipeStep& step) {
  if (const auto* file = std::get_if<RecipeFileStep>(&step)) {
    const size_t slash = file->path.rfind('/');
    // "in/sales.csv" gives "sales.csv"; a path without a slash is used whole.
    return slash == std::string::npos ? file->path : file->path.substr(slash + 1);
  }
  return std::get<RecipeToolStep>(step).save_as + ".json";
}

}  // namespace qm::tools
