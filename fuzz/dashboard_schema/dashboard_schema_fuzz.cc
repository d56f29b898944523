// schema.json and data.json come from the model and from project folders
// copied from anywhere: the schema reader and the data check must answer
// every input with a sentence, never a crash, and the check reports at
// most twenty findings. Input: schema text, a line "---", data text; without
// the line the whole input is tried as both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/strict_json.h"
#include "tools/dashboard/schema.h"

namespace {

void check_pair(std::string_view schema_text, std::string_view data_text) {
  namespace dash = qm::tools::dashboard;
  auto schema = dash::parse_dashboard_schema(schema_text);
  auto data = qm::parse_strict_json(data_text);
  if (!data.ok()) return;
  const qm::Json none;
  const qm::Json& fields =
      schema.ok() && schema->contains("properties") ? (*schema)["properties"] : none;
  std::vector<std::string> findings;
  dash::validate_against_schema("", fields, *data, findings);
  if (findings.size() > dash::kMaxFindings) std::abort();
  if (schema.ok() && dash::check_data_against_schema(*schema, *data).ok() != findings.empty())
    std::abort();
  // A document the reader refused is still only walked, never trusted.
  findings.clear();
  dash::validate_against_schema("", *data, *data, findings);
  if (findings.size() > dash::kMaxFindings) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (const size_t split = text.find("\n---\n"); split != std::string_view::npos) {
    check_pair(text.substr(0, split), text.substr(split + 5));
  } else {
    check_pair(text, text);
  }
  (void)qm::tools::dashboard::is_dashboard_date(text);
  return 0;
}
