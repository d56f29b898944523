// Replacing a dashboard's data.json: the new data is checked against the
// template and schema, written through a temporary file beside the target,
// the earlier version moved to the project trash, and the record's
// data_as_of moved forward. Data equal to what is stored writes nothing.
// Nothing reaches the disk until every check has passed. Blocks on the file
// system and the store; any thread. The write and the record's change run
// under the dashboard's lock (state.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/uuid.h"
#include "store/store.h"
#include "tools/error.h"

namespace qm::tools::dashboard {

struct ReplacedData {
  std::string page;                             // the joined page with the new data
  std::string data_as_of;                       // RFC 3339, UTC
  std::string sha256;                           // of the new data.json text
  std::optional<std::string> previous_version;  // project-relative trash entry
  uint64_t bytes = 0;
  bool changed = false;  // false when the stored data already equalled it
};

struct DataReplacement {
  const std::string& root;  // the project's own folder
  std::string_view name;    // already a dashboard name
  std::string_view template_text;
  const Json& schema;
  const Json& data;
  // Asked once, after the new text is complete on disk and before the
  // stored data is touched; no stops the replacement with nothing changed.
  std::function<bool()> keep_going;
};

// None when keep_going said no.
TResult<std::optional<ReplacedData>> replace_dashboard_data(store::Store& store,
                                                            const Uuid& project,
                                                            const DataReplacement& request);

struct SavedData {
  std::string name;
  std::string page;
  // {path, folder, sha256, bytes, page_bytes, data_as_of, changed,
  // previous_version?}
  Json answer;
};

// The blocking body of the tool that replaces a dashboard's data: `args`
// holds its name and the data as JSON text; the dashboard must exist.
TResult<SavedData> save_dashboard_data(const Json& args, const std::string& root,
                                       store::Store& store, const Uuid& project);

// The data.json text of a value: two-space indentation, keys in ascending
// order, no line feed at the end.
std::string dashboard_json_text(const Json& value);

// Equality of JSON values that tells an integer from the same number
// written with a fraction; member order never matters.
bool same_json_value(const Json& a, const Json& b);

}  // namespace qm::tools::dashboard
