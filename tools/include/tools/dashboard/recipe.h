// A dashboard's recipe.json: the short list of steps that fetch its data
// again without the model (copy a project file, or call one reading tool),
// and the date tokens a tool step's arguments may hold, replaced by dates
// relative to the day of each run. A recipe that parses names only reading
// tools, relative project paths, valid tokens and distinct input files.
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tools/building_blocks_recipe.h"
#include "tools/error.h"

namespace qm::tools::dashboard {

inline constexpr size_t kRecipeMaxBytes = 65536;
inline constexpr size_t kRecipeMaxSteps = 12;

using Recipe = std::vector<RecipeStep>;

// True for the nine reading tools, else what `notion_fit` says of the name.
bool is_refresh_read_tool(std::string_view tool, const NotionToolFit& notion_fit);

// Reads and checks recipe.json text. The error's message is the whole
// sentence, a step's label first ("recipe step 2: ...").
Result<Recipe, Error> parse_recipe(std::string_view text, const NotionToolFit& notion_fit);

// A copy of `value` with every date token in every string (not in keys)
// replaced by a date relative to `today`; the first invalid token of a
// string fails with its sentence.
Result<Json, std::string> expand_date_tokens(const Json& value, std::chrono::year_month_day today);

// At most `max_chars` characters, with "…" after a cut.
std::string truncate_text(std::string_view text, size_t max_chars);

// The tool name, or "the file <path>".
std::string step_description(const RecipeStep& step);

}  // namespace qm::tools::dashboard
