/*
 * Replaces a dashboard's data.json and builds the page that shows the new data. The tool entry
 * point turns its arguments into a request with the stored template and schema; the shared routine
 * then validates, joins the page and checks the size before it touches the folder. Under the
 * dashboard's lock it writes a temporary file, moves the old version to the project trash, puts
 * the new one in place and records the time in the stored state. Data equal to what is stored
 * leaves the file alone but still records the new time.
 */
#include "tools/dashboard/data.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/strict_json.h"
#include "tools/atomic_write.h"
#include "tools/dashboard/folder.h"
#include "tools/dashboard/page.h"
#include "tools/dashboard/schema.h"
#include "tools/dashboard/state.h"
#include "tools/dashboard/template.h"
#include "tools/paths.h"
#include "tools/tool_frame.h"
#include "tools/trash.h"

namespace qm::tools::dashboard {
namespace {

namespace fs = std::filesystem;

bool is_whole_number(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Whether the stored data.json already holds `data`; anything that does not
// read counts as different.
bool stored_data_equals(const std::string& root, std::string_view name, const std::string& target,
                        const Json& data) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a data.json that is a link counts as different,
  // whatever it points at.
  if (!fs::is_regular_file(fs::symlink_status(target, ec))) return false;
  auto text = read_dashboard_file(root, name, "data.json", kDataMaxBytes);
  if (!text) return false;
  auto stored = parse_strict_json(*text);
  return stored && same_json_value(*stored, data);
}

}  // namespace

// The strict handler makes dump throw on a string that isn't UTF-8, so a caller has to catch
// Json::exception.
std::string dashboard_json_text(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::strict);
}

// Compares by value, with object members looked up by key so that their order doesn't matter.
// Numbers are handled before the type test because equal integers can be stored as signed or
// unsigned: 5 matches 5 either way. A whole number never matches a floating one, so changing 1 to
// 1.0 counts as a change although the library's own == calls them equal.
bool same_json_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (is_whole_number(a) != is_whole_number(b)) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json_value(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_json_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// An error means the replacement failed; an empty optional means keep_going asked to stop and
// data.json was left as it was. The template is checked here even if the caller has done so,
// because joining the page needs the offsets that check finds.
TResult<std::optional<ReplacedData>> replace_dashboard_data(store::Store& store,
                                                            const Uuid& project,
                                                            const DataReplacement& request) {
  auto checked = check_dashboard_template(request.template_text);
  if (!checked) return Err(std::move(checked).error());
  if (auto matches = check_data_against_schema(request.schema, request.data); !matches) {
    return Err(std::move(matches).error());
  }
  ReplacedData answer;
  // Taken once, so the page's data-as-of attribute and the stored state carry the same time.
  answer.data_as_of = rfc3339_text(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  auto page = assemble_dashboard_page(*checked, request.data, answer.data_as_of);
  if (!page) return Err(std::move(page).error());
  answer.page = std::move(*page);

  std::string text;
  try {
    text = dashboard_json_text(request.data);
  } catch (const Json::exception&) {
    return Err(Error::plain("data isn't valid JSON"));
  }
  // Every reader of the folder refuses a data.json over the limit, so one is
  // never written: the dashboard would stop opening.
  if (auto size = check_data_size(text.size()); !size) return Err(std::move(size).error());
  // The hash and the byte count describe the indented text meant for data.json, not the compact,
  // escaped copy inside the page.
  answer.sha256 = sha256_hex(text);
  answer.bytes = text.size();

  auto target = resolve_new_file_path(ProjectPaths{request.root, {}},
                                      "dashboards/" + std::string(request.name) + "/data.json");
  if (!target) return Err(std::move(target).error());
  const std::string folder = fs::path(*target).parent_path().string();

  // A layout check storing its record beside this must not lose the new
  // data_as_of, nor this the check.
  auto held = dashboard_locks().lock(project, request.name);
  // Compared while the lock is held, so another holder of the same lock can't change the file
  // between this answer and the replacement below.
  answer.changed = !stored_data_equals(request.root, request.name, *target, request.data);

  std::optional<SiblingTempFile> temp;
  if (answer.changed) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Err(io_error_at(Error::from_errno(ec.value()), folder));
    auto created = SiblingTempFile::create(folder);
    if (!created) return Err(std::move(created).error());
    temp.emplace(std::move(*created));
    if (auto wrote = temp->write_all(text); !wrote) return Err(std::move(wrote).error());
    if (auto flushed = temp->flush(); !flushed) return Err(std::move(flushed).error());
  }
  // Asked after the slow writing and before the first step that alters data.json or the state, so
  // stopping here leaves both as they were.
  if (request.keep_going && !request.keep_going()) return std::optional<ReplacedData>();

  if (answer.changed) {
    std::error_code ec;
    // A dangling link counts as existing here too, so it is moved aside rather than left in the
    // way.
    if (fs::exists(fs::symlink_status(*target, ec))) {
      auto trashed = move_to_project_trash(request.root, *target);
      if (!trashed) return Err(std::move(trashed).error());
      answer.previous_version = std::move(*trashed);
    }
    if (auto put = temp->persist(*target, false); !put) return Err(std::move(put).error());
  }

  // The whole state is loaded and one field changed, so a stored layout check survives the save.
  // This also runs when the data was unchanged.
  auto state = load_dashboard_state(store, project, request.name);
  if (!state) return Err(store_failure(state.error()));
  state->data_as_of = answer.data_as_of;
  if (auto saved = save_dashboard_state(store, project, request.name, *state); !saved) {
    return Err(store_failure(saved.error()));
  }
  return std::optional<ReplacedData>(std::move(answer));
}

TResult<SavedData> save_dashboard_data(const Json& args, const std::string& root,
                                       store::Store& store, const Uuid& project) {
  auto name = check_dashboard_name(args);
  if (!name) return Err(std::move(name).error());
  auto files = load_dashboard_files(root, *name);
  if (!files) {
    return Err(
        Error::wrap("dashboards/" + *name + " isn't a dashboard; create it with create_dashboard",
                    files.error()));
  }
  const auto given = args.find("data");
  // An absent or non-string argument is parsed as empty text, which is no JSON value, so it ends
  // in the same error as malformed data.
  auto data = parse_strict_json(given != args.end() && given->is_string()
                                    ? given->get_ref<const std::string&>()
                                    : std::string());
  if (!data) {
    Error error = Error::plain("data isn't valid JSON");
    error.cause = data.error().message;
    return Err(std::move(error));
  }
  auto replaced = replace_dashboard_data(
      store, project, {root, *name, files->html, files->schema, *data, [] { return true; }});
  if (!replaced) return Err(std::move(replaced).error());
  // The callback given above returns true each time, so an empty result isn't expected; the test
  // guards the dereference that follows.
  if (!replaced->has_value()) return Err(Error::plain("a save nothing stopped saved nothing"));
  ReplacedData& done = **replaced;

  const std::string folder = "dashboards/" + *name;
  Json answer = {
      {"path", folder + "/data.json"},  {"folder", folder},
      {"sha256", done.sha256},          {"bytes", done.bytes},
      {"page_bytes", done.page.size()}, {"data_as_of", done.data_as_of},
      {"changed", done.changed},
  };
  // The key is left out when no earlier file was moved to the trash, as on the first save or when
  // nothing changed.
  if (done.previous_version) answer["previous_version"] = *done.previous_version;
  return SavedData{*name, std::move(done.page), std::move(answer)};
}

}  // namespace qm::tools::dashboard
