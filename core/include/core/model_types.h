// The values through which the turn engine talks to the language model and
// reports how a turn went: the conversation (Message, MessagePart, ImageData),
// the tools offered (ToolSpec), one model call (ModelRequest), and the closed
// enumerations TurnEndReason and ErrorKind. Plain values without shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::core {

struct ImageData {
  std::string media_type;
  std::string base64;
  bool operator==(const ImageData&) const = default;
};

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};
struct ReasoningPart {
  Json payload;
  bool operator==(const ReasoningPart&) const = default;
};
struct ToolCallPart {
  std::string id;
  std::string name;
  Json args;
  bool operator==(const ToolCallPart&) const = default;
};
struct ToolResultPart {
  std::string id;
  bool ok = true;
  Json content;
  bool operator==(const ToolResultPart&) const = default;
};
struct ImagePart {
  std::string path;
  std::optional<std::string> sha256;
  std::optional<ImageData> data;
  bool operator==(const ImagePart&) const = default;
};

// Variant order is the part's number: text, reasoning, tool_call, tool_result, image.
using MessagePart = std::variant<TextPart, ReasoningPart, ToolCallPart, ToolResultPart, ImagePart>;

struct Message {
  std::string role;  // "user", "assistant" or "tool" as the engine writes them
  std::vector<MessagePart> parts;
  bool operator==(const Message&) const = default;
};

struct ToolSpec {
  std::string name;
  std::string description;
  Json input_schema;
  bool operator==(const ToolSpec&) const = default;
};

struct ModelRequest {
  std::string system;
  std::vector<Message> messages;
  std::vector<ToolSpec> tools;
  uint32_t max_output_tokens = 0;
  bool operator==(const ModelRequest&) const = default;
};

enum class TurnEndReason : uint8_t {
  complete,
  awaiting_approval,
  awaiting_user,
  limit,
  cancelled,
  error,
  account_blocked,
};

enum class ErrorKind : uint8_t {
  provider,
  network,
  server_busy,
  server_error,
  model_unavailable,
  too_many_replies,
  interrupted,
  reply_cut_short,
  account,
  context_overflow,
  pre_model_policy,
  images,
  turn_setup,
  unknown,
};

std::string_view turn_end_reason_text(TurnEndReason reason);
std::string_view error_kind_text(ErrorKind kind);
// Reads a reason by its text or its older capitalised text; refuses any
// other text with a sentence naming the accepted ones.
Result<TurnEndReason> turn_end_reason_from_text(std::string_view text);
// Never fails: a text that names no kind reads as unknown.
ErrorKind error_kind_from_text(std::string_view text);

// JSON values of the model types. Writing never fails; object members come
// out in key order, and an image part leaves out an absent sha256 or data.
Json to_json(const ImageData& data);
Json to_json(const MessagePart& part);
Json to_json(const Message& message);
Json to_json(const ToolSpec& spec);
Json to_json(const ModelRequest& request);
Json to_json(TurnEndReason reason);
Json to_json(ErrorKind kind);

// Readers of the same forms, strict: an object (or an array of the fields in
// order), every required field present and of its own kind, no conversion;
// members that name no field are ignored. The first refusal ends the read
// with a description of what is wrong.
Result<ImageData> image_data_from_json(const Json& value);
Result<MessagePart> message_part_from_json(const Json& value);
Result<Message> message_from_json(const Json& value);
Result<ToolSpec> tool_spec_from_json(const Json& value);
Result<ModelRequest> model_request_from_json(const Json& value);
// A JSON string holding a reason's text (older texts accepted).
Result<TurnEndReason> turn_end_reason_from_json(const Json& value);
// Any JSON string; never refuses a string, a non-string reads as unknown.
ErrorKind error_kind_from_json(const Json& value);

}  // namespace qm::core
