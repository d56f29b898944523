// recipe.json is written by the model and read again at every refresh: its
// reader must answer every input without crashing, and a recipe it accepts
// must have 1 to 12 steps with distinct input names whose arguments expand
// on any date. The same bytes go through the date tokens as one string.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "tools/dashboard/recipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  namespace dash = qm::tools::dashboard;
  using namespace std::chrono;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto notion = [](std::string_view tool) { return tool == "notion_search"; };
  if (auto recipe = dash::parse_recipe(text, notion); recipe.ok()) {
    if (recipe->empty() || recipe->size() > dash::kRecipeMaxSteps) std::abort();
    std::set<std::string> names;
    for (const auto& step : *recipe) {
      if (!names.insert(qm::tools::recipe_input_name(step)).second) std::abort();
      if (const auto* tool = std::get_if<qm::tools::RecipeToolStep>(&step)) {
        if (!dash::expand_date_tokens(tool->arguments, 2024y / February / 29).ok()) std::abort();
      }
    }
  }
  (void)dash::expand_date_tokens(qm::Json(std::string(text)), 2026y / March / 5);
  (void)dash::truncate_text(text, 10);
  return 0;
}
