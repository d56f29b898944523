// A dashboard's schema.json: the small schema language that describes the
// shape of its data.json, the reader that holds a schema to the language's
// rules, and the test of data against a schema. Every failure is one
// sentence for the model, which wrote the dashboard and corrects it from
// that sentence: a schema is refused at its first problem, data with up to
// twenty findings at once. Pure functions over JSON values, safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tools/error.h"

namespace qm::tools::dashboard {

inline constexpr size_t kSchemaMaxBytes = 65536;
inline constexpr size_t kMaxFindings = 20;

// Reads the bytes of schema.json (at most kSchemaMaxBytes; a member given
// twice, nesting beyond the strict reader's limit or broken UTF-8 make it
// "schema.json isn't valid JSON" with the reader's sentence as the cause)
// and tests it against the language. On success answers the whole document
// unchanged.
Result<Json, Error> parse_dashboard_schema(std::string_view text);

// Tests one field map: `path` is empty for the top level, `fields` null when
// the key is absent, `depth` 0 at the top. Success or the first problem.
Result<void, Error> check_schema_rules(std::string_view path, const Json* fields, size_t depth);

// Tests `data` against a schema document (its "properties"; anything else
// counts as no fields). Success, or "data doesn't match schema.json: " and
// the findings joined with "; ", with "; …" when twenty were collected.
Result<void, Error> check_data_against_schema(const Json& schema, const Json& data);

// Appends the findings for `value` against the field map `fields` under
// `path` (empty for the data as a whole), never more than kMaxFindings in
// all. Never fails.
void validate_against_schema(std::string_view path, const Json& fields, const Json& value,
                             std::vector<std::string>& findings);

// Whether `text` is one of the date forms a `date` field takes.
bool is_dashboard_date(std::string_view text);

}  // namespace qm::tools::dashboard
