/*
 * Collects small helpers around project icons, tool lists, recipe refreshes and JSON reading. The
 * JSON ones build on each other: a parse failure gets a plain description and, if known, a
 * position, and can then be turned into a recipe failure whose text names the output at fault.
 * Failures are returned as values whose text() gives the wording.
 */
#include "core/neighbours.h"

#include "base/json_limits.h"

namespace qm::core {

Result<ProjectIconKind> project_icon_kind(const Json& value) {
  if (!value.is_string())
    return Err("invalid type: " + describe_json_value(value) + ", expected variant identifier");
  const auto& text = value.get_ref<const std::string&>();
  if (text == "initials") return ProjectIconKind::initials;
  if (text == "preset") return ProjectIconKind::preset;
  if (text == "image") return ProjectIconKind::image;
  return Err("unknown variant `" + text + "`, expected one of `initials`, `preset`, `image`");
}

// Hands over the next matching tool and leaves `cursor` just after it, so repeated calls walk the
// list once. Each visited slot is moved from and left null, so the vector can't be used as a full
// tool list afterwards.
std::shared_ptr<Tool> next_read_docx_tool(std::vector<std::shared_ptr<Tool>>& tools,
                                          size_t& cursor) {
  while (cursor < tools.size()) {
    std::shared_ptr<Tool> tool = std::move(tools[cursor]);
    ++cursor;
    if (tool && tool->spec().name == "read_docx") return tool;
    // `tool` goes out of scope here: a passed-over tool is released.
  }
  return nullptr;
}

RecipeFailure RecipeFailure::failed_step(uint32_t step, std::string label, std::string message) {
  return RecipeFailure{Kind::failed_step, step, std::move(label), std::move(message)};
}
RecipeFailure RecipeFailure::transform_failed(std::string message) {
  return RecipeFailure{Kind::transform_failed, 0, {}, std::move(message)};
}
RecipeFailure RecipeFailure::transform_output(std::string message) {
  return RecipeFailure{Kind::transform_output, 0, {}, std::move(message)};
}
RecipeFailure RecipeFailure::stopped() { return RecipeFailure{}; }

std::string RecipeFailure::text() const {
  switch (kind) {
    case Kind::failed_step:
      return "step " + std::to_string(step) + " (" + label + ") failed: " + message;
    case Kind::transform_failed:
      return "transform.py failed: " + message;
    case Kind::transform_output:
      // The message has to continue the possessive, as in "transform.py's data.json isn't valid
      // JSON".
      return "transform.py's " + message;
    case Kind::stopped:
      return "the refresh was stopped";
  }
  return "the refresh was stopped";
}

std::string JsonReadFailure::text() const {
  // The position is added only when both numbers are known.
  if (!line || !column) return description;
  return description + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
}

Result<Json, JsonReadFailure> read_json_text(std::string_view text) {
  auto parsed = parse_json_bounded(text);
  if (parsed) return std::move(*parsed);
  const JsonParseError& e = parsed.error();
  std::string description = e.message;
  if (e.kind == JsonParseError::Kind::syntax) {
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at
    // line L, column C: description"; keep the description alone.
    size_t colon = description.find(": ");
    if (colon != std::string::npos) description = description.substr(colon + 2);
  }
  JsonReadFailure failure{std::move(description), std::nullopt, std::nullopt};
  // A byte of 0 is taken as no known position, and line and column stay unset.
  if (e.byte > 0) {
    // Count lines up to the byte where the reader stopped.
    size_t end = std::min(e.byte, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i + 1 < end; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    failure.line = line;
    failure.column = column;
  }
  return Err(std::move(failure));
}

Result<Json, RecipeFailure> transform_json_result(Result<Json, JsonReadFailure> read) {
  if (read.ok()) return std::move(read).value();
  return Err(RecipeFailure::transform_output("data.json isn't valid JSON: " + read.error().text()));
}

// Appends a tool result marked as not ok. If the append fails, the returned step carries the
// sink's error instead of `message`.
FailedStep record_failed_step(EventSink& sink, const Uuid& session, const std::string& call_id,
                              Json content, std::string message) {
  auto appended = sink.append(session, events::ToolResult{call_id, false, std::move(content), {}});
  if (!appended.ok()) return FailedStep{std::move(appended).error()};
  return FailedStep{std::move(message)};
}

}  // namespace qm::core
