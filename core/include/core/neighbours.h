// Small operations of neighbouring subsystems whose code lies beside the
// engine's: reading a project icon's kind, picking the Word reading tool
// for a dashboard refresh's agent run, and the recipe runner's failures,
// transform output and refused steps. Pure apart from the sink append.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/event_sink.h"
#include "core/tool.h"

namespace qm::core {

enum class ProjectIconKind : uint8_t { initials, preset, image };

// "initials", "preset", "image" (exact, and only as text: the record never
// holds a kind as a number); anything else fails with the sentence the icon's
// reader passes on unchanged. The one reader of an icon's kind: project.json
// and the page's look change both come through it.
Result<ProjectIconKind> project_icon_kind(const Json& value);

// The next tool after `cursor` whose spec name is exactly "read_docx", or
// nothing when the list is used up. Tools passed over are released from the
// list; the cursor stays just after the tool returned.
std::shared_ptr<Tool> next_read_docx_tool(std::vector<std::shared_ptr<Tool>>& tools,
                                          size_t& cursor);

// Why a recipe run produced no data.
struct RecipeFailure {
  enum class Kind : uint8_t { failed_step, transform_failed, transform_output, stopped };
  Kind kind = Kind::stopped;
  uint32_t step = 0;    // failed_step only
  std::string label;    // failed_step only: the tool's name, or "the file " and the path
  std::string message;  // all but stopped

  static RecipeFailure failed_step(uint32_t step, std::string label, std::string message);
  static RecipeFailure transform_failed(std::string message);
  static RecipeFailure transform_output(std::string message);
  static RecipeFailure stopped();

  std::string text() const;
  bool operator==(const RecipeFailure&) const = default;
};

// A JSON reading failure: the reader's description and, when known, where.
struct JsonReadFailure {
  std::string description;
  std::optional<size_t> line, column;

  // The description, then " at line L column C" when the place is known.
  std::string text() const;
};

// Reads JSON text, telling the fault's line and column (1-based) on failure.
Result<Json, JsonReadFailure> read_json_text(std::string_view text);

// The value unchanged, or the transform-output failure "data.json isn't
// valid JSON: ..." with the position when known.
Result<Json, RecipeFailure> transform_json_result(Result<Json, JsonReadFailure> read);

// Always a failed step: the sink's failure when the append of the step's
// result failed (the message dropped), else the message.
struct FailedStep {
  std::variant<SinkError, std::string> error;
};
FailedStep record_failed_step(EventSink& sink, const Uuid& session, const std::string& call_id,
                              Json content, std::string message);

}  // namespace qm::core
