/*
 * Builds the request body in passes over a flat list of side-tagged blocks. translate_parts turns
 * the message parts into blocks, group_by_side folds runs of one side into messages,
 * drop_trailing_reasoning prunes and regroups, and pair_all matches tool results to tool uses.
 * Only then are the end notes added, the cache positions chosen and the blocks written as JSON.
 * The order matters: pairing looks for results only in the message right after an assistant
 * message, so it needs strictly alternating sides, and cache positions are indices into the final
 * list.
 */
#include "bedrock/converse_request.h"

#include <optional>
#include <utility>

namespace qm::bedrock {

namespace {

// The roles a Converse message can have here; "system", "tool" or any other role of a chat message
// that is not "assistant" lands on the user side.
enum class Side { user, assistant };
enum class Kind { text, reasoning, tool_use, tool_result, json };

// One content block on its way into the body.
struct Block {
  Kind kind = Kind::text;
  Side side = Side::user;
  std::string text;          // text
  Json value;                // reasoning: reasoningContent; tool_use: input;
                             // tool_result: content; json: the object
  std::string id, name;      // tool_use, tool_result (id only)
  bool ok = true;            // tool_result
  std::vector<Json> extras;  // tool_result: further content blocks
};

// A run of consecutive blocks of one side. group_by_side creates one only when it has a block to
// put in, so grouped messages are never empty.
struct ConverseMessage {
  Side side = Side::user;
  std::vector<Block> blocks;
};

Block text_block(Side side, std::string text) {
  Block b;
  b.kind = Kind::text;
  b.side = side;
  b.text = std::move(text);
  return b;
}

Block json_block(Json object) {
  Block b;
  b.kind = Kind::json;
  b.side = Side::user;
  b.value = std::move(object);
  return b;
}

Block tool_result_block(std::string id, Json content, bool ok) {
  Block b;
  b.kind = Kind::tool_result;
  b.side = Side::user;
  b.id = std::move(id);
  b.value = std::move(content);
  b.ok = ok;
  return b;
}

// Answers nullptr when `object` is no object, the key is missing or its value is no string. The
// pointer looks into `object` and is valid only as long as that value lives unchanged.
const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The plain-text form of a tool result that cannot be sent as a toolResult block, because the
// request has no tools or no tool use claims it. A failed result with content 5 reads "[Tool
// error: 5]".
std::string result_rendering(bool ok, const Json& content) {
  return std::string("[Tool ") + (ok ? "result" : "error") + ": " + to_json_text(content) + "]";
}

// The image object, or its fallback text object when it cannot be shown.
Json image_object(const core::ImagePart& image) {
  if (image.data) {
    const std::string& type = image.data->media_type;
    const char* format = nullptr;
    if (type == "image/png")
      format = "png";
    else if (type == "image/gif")
      format = "gif";
    else if (type == "image/jpeg")
      format = "jpeg";
    else if (type == "image/webp")
      format = "webp";
    // An unlisted media type leaves `format` null and falls through to the text below, just as an
    // image without data does, so the model still learns that an image was there.
    if (format) {
      return Json{{"image", {{"format", format}, {"source", {{"bytes", image.data->base64}}}}}};
    }
  }
  return Json{{"text", "[Image " + image.path + " could not be shown.]"}};
}

// Answers nothing for a payload of another type and for one with neither redacted content nor a
// signature; the caller then skips the part. Redacted content wins when both are present, and a
// signed block without text is kept with an empty text.
std::optional<Block> reasoning_block(const Json& payload) {
  const std::string* type = string_member(payload, "type");
  if (!type || *type != "bedrock_reasoning") return std::nullopt;
  Block b;
  b.kind = Kind::reasoning;
  b.side = Side::assistant;
  const std::string* redacted = string_member(payload, "redacted");
  if (redacted && !redacted->empty()) {
    b.value = Json{{"redactedContent", *redacted}};
    return b;
  }
  const std::string* signature = string_member(payload, "signature");
  if (!signature || signature->empty()) return std::nullopt;
  const std::string* text = string_member(payload, "text");
  b.value = Json{{"reasoningText", {{"signature", *signature}, {"text", text ? *text : ""}}}};
  return b;
}

// Step 1: every part of every message as side-tagged blocks.
std::vector<Block> translate_parts(const core::ModelRequest& request) {
  // The body carries a toolConfig only when the request has tools, so without them calls and
  // results from the log are written as bracketed text instead of tool blocks.
  const bool has_tools = !request.tools.empty();
  std::vector<Block> blocks;
  for (const auto& message : request.messages) {
    const Side side = message.role == "assistant" ? Side::assistant : Side::user;
    const bool tool_message = message.role == "tool";
    // An index and not a pointer, since later push_backs may move the blocks. It is reset for each
    // message and set only in messages of role "tool", so parts that come before the first result
    // stay blocks of their own.
    std::optional<size_t> target;  // the tool result later parts merge into
    for (const auto& part : message.parts) {
      if (const auto* text = std::get_if<core::TextPart>(&part)) {
        if (text->text.empty()) continue;
        if (target) {
          blocks[*target].extras.push_back(Json{{"text", text->text}});
        } else {
          blocks.push_back(text_block(side, text->text));
        }
      } else if (const auto* reasoning = std::get_if<core::ReasoningPart>(&part)) {
        // Reasoning goes back only as the assistant's own; in a message of any other role it is
        // skipped.
        if (side != Side::assistant) continue;
        if (auto block = reasoning_block(reasoning->payload)) blocks.push_back(std::move(*block));
      } else if (const auto* call = std::get_if<core::ToolCallPart>(&part)) {
        if (has_tools) {
          Block b;
          b.kind = Kind::tool_use;
          // A tool call is put on the assistant side whatever the message's role, as results and
          // images are put on the user side. One chat message can therefore be split over several
          // Converse messages.
          b.side = Side::assistant;
          b.id = call->id;
          b.name = call->name;
          // The tool input is always sent as an object: arguments that are the bare string "ls"
          // become {"input": "ls"}.
          b.value = call->args.is_object() ? call->args : Json{{"input", call->args}};
          blocks.push_back(std::move(b));
        } else {
          blocks.push_back(text_block(Side::assistant, "[Called the " + call->name + " tool with " +
                                                           to_json_text(call->args) + "]"));
        }
      } else if (const auto* result = std::get_if<core::ToolResultPart>(&part)) {
        if (has_tools) {
          blocks.push_back(tool_result_block(result->id, result->content, result->ok));
          // With several results in one message, the following text and images attach to the
          // latest one.
          if (tool_message) target = blocks.size() - 1;
        } else {
          blocks.push_back(text_block(Side::user, result_rendering(result->ok, result->content)));
        }
      } else if (const auto* image = std::get_if<core::ImagePart>(&part)) {
        if (target) {
          blocks[*target].extras.push_back(image_object(*image));
        } else {
          blocks.push_back(json_block(image_object(*image)));
        }
      }
    }
  }
  return blocks;
}

// Starts a new message whenever the side changes, which makes neighbours differ in side by
// construction. Sides user, user, assistant, user give three messages, the first with two blocks.
std::vector<ConverseMessage> group_by_side(std::vector<Block> blocks) {
  std::vector<ConverseMessage> messages;
  for (auto& block : blocks) {
    if (messages.empty() || messages.back().side != block.side) {
      messages.push_back(ConverseMessage{block.side, {}});
    }
    messages.back().blocks.push_back(std::move(block));
  }
  return messages;
}

// Step 3: reasoning may not end an assistant message.
std::vector<ConverseMessage> drop_trailing_reasoning(std::vector<ConverseMessage> messages) {
  // Flattening and regrouping is what keeps the sides alternating: an assistant message that held
  // only reasoning vanishes, and the user messages on both sides of it become one. User messages
  // lose nothing here, so no two assistant messages can join and one pass is enough.
  std::vector<Block> blocks;
  for (auto& message : messages) {
    if (message.side == Side::assistant) {
      while (!message.blocks.empty() && message.blocks.back().kind == Kind::reasoning) {
        message.blocks.pop_back();
      }
    }
    for (auto& block : message.blocks) blocks.push_back(std::move(block));
  }
  return group_by_side(std::move(blocks));
}

// Returns a user message that starts with one result per id, in the order of `ids`, followed by
// everything else in its original order. For ids a, b and a message holding a text and the result
// of b, the outcome is the interrupted-call error for a, the result of b, then the text.
ConverseMessage pair_tool_results(const std::vector<std::string>& ids, ConverseMessage user) {
  std::vector<std::optional<Block>> slots(ids.size());
  std::vector<Block> others;
  for (auto& block : user.blocks) {
    if (block.kind != Kind::tool_result) {
      others.push_back(std::move(block));
      continue;
    }
    size_t match = ids.size();
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == block.id) {
        match = i;
        break;
      }
    }
    // The first result for an id takes the slot. A second one for the same id, or one with an
    // unknown id, is turned into text below so that its content still reaches the model.
    if (match < ids.size() && !slots[match]) {
      slots[match] = std::move(block);
      continue;
    }
    others.push_back(text_block(Side::user, result_rendering(block.ok, block.value)));
    // The text form holds only the main content, so the text and images merged into this result
    // follow as separate blocks.
    for (auto& extra : block.extras) others.push_back(json_block(std::move(extra)));
  }
  ConverseMessage out{Side::user, {}};
  for (size_t i = 0; i < ids.size(); ++i) {
    if (slots[i]) {
      out.blocks.push_back(std::move(*slots[i]));
    } else {
      out.blocks.push_back(
          tool_result_block(ids[i], Json{{"error", kInterruptedCallError}}, false));
    }
  }
  for (auto& block : others) out.blocks.push_back(std::move(block));
  return out;
}

// Step 4.
std::vector<ConverseMessage> pair_all(std::vector<ConverseMessage> messages) {
  std::vector<ConverseMessage> out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].side == Side::user) {
      // Only a user message that follows no assistant message gets here.
      auto paired = pair_tool_results({}, std::move(messages[i]));
      // With no ids, each tool result in this leading message has become text, as no tool use
      // precedes it.
      if (!paired.blocks.empty()) out.push_back(std::move(paired));
      continue;
    }
    // Block order is call order, and pair_tool_results keeps it for the results.
    std::vector<std::string> ids;
    for (const auto& block : messages[i].blocks) {
      if (block.kind == Kind::tool_use) ids.push_back(block.id);
    }
    out.push_back(std::move(messages[i]));
    if (i + 1 < messages.size() && messages[i + 1].side == Side::user) {
      auto paired = pair_tool_results(ids, std::move(messages[i + 1]));
      if (!paired.blocks.empty()) out.push_back(std::move(paired));
      // The user message has been consumed along with its assistant message and must not be
      // visited again, where an empty id list would turn its paired results into text.
      ++i;
    } else if (!ids.empty()) {
      // Reached only when the tool uses stand in the last message, since sides alternate. The
      // added results then end the conversation on the user side, so build_converse_request adds
      // no closing note.
      out.push_back(pair_tool_results(ids, ConverseMessage{Side::user, {}}));
    }
  }
  return out;
}

Json cache_point() { return Json{{"cachePoint", {{"type", "default"}}}}; }

// Objects go out as JSON and strings as text; any other value is written out as JSON text, and an
// empty string becomes "(empty)" so that the text is never blank.
Json tool_result_first_item(const Json& content) {
  if (content.is_string()) {
    const auto& text = content.get_ref<const std::string&>();
    return Json{{"text", text.empty() ? std::string("(empty)") : text}};
  }
  if (content.is_object()) return Json{{"json", content}};
  return Json{{"text", to_json_text(content)}};
}

Json block_to_converse(const Block& block) {
  switch (block.kind) {
    case Kind::text:
      return Json{{"text", block.text}};
    case Kind::reasoning:
      return Json{{"reasoningContent", block.value}};
    case Kind::tool_use:
      return Json{
          {"toolUse", {{"input", block.value}, {"name", block.name}, {"toolUseId", block.id}}}};
    case Kind::tool_result: {
      Json content = Json::array({tool_result_first_item(block.value)});
      for (const auto& extra : block.extras) content.push_back(extra);
      Json result{{"content", std::move(content)}, {"toolUseId", block.id}};
      // The status is written for failures only; a result without it stands for success.
      if (!block.ok) result["status"] = "error";
      return Json{{"toolResult", std::move(result)}};
    }
    case Kind::json:
      return block.value;
  }
  return Json::object();
}

Json message_to_converse(const ConverseMessage& message, size_t position,
                         const std::set<size_t>& checkpoint_indices) {
  Json content = Json::array();
  for (const auto& block : message.blocks) content.push_back(block_to_converse(block));
  // The cache point comes last, so that the cached prefix takes in the whole message.
  if (checkpoint_indices.count(position)) content.push_back(cache_point());
  return Json{{"content", std::move(content)},
              {"role", message.side == Side::user ? "user" : "assistant"}};
}

Json thinking_fields() {
  return Json{
      {"anthropic_beta", Json::array({"thinking-binding-controls-2026-08-01"})},
      {"output_config", {{"effort", "medium"}}},
      {"thinking",
       {{"block_binding", {{"prefix_mismatch_behavior", "drop_block"}}}, {"type", "adaptive"}}}};
}

}  // namespace

Json tool_spec_to_converse(const core::ToolSpec& spec) {
  return Json{{"toolSpec",
               {{"description", spec.description},
                {"inputSchema", {{"json", spec.input_schema}}},
                {"name", spec.name}}}};
}

Json build_converse_request(const core::ModelRequest& request, bool prompt_caching,
                            bool adaptive_thinking) {
  auto messages = group_by_side(translate_parts(request));
  messages = drop_trailing_reasoning(std::move(messages));
  messages = pair_all(std::move(messages));

  // An empty conversation gets no notes and is sent as an empty messages array. Otherwise the two
  // notes make the list start and end with a user message.
  if (!messages.empty()) {
    if (messages.front().side == Side::assistant) {
      messages.insert(messages.begin(),
                      ConverseMessage{Side::user,
                                      {text_block(Side::user,
                                                  "[Conversation note: earlier messages are "
                                                  "not shown.]")}});
    }
    if (messages.back().side == Side::assistant) {
      messages.push_back(ConverseMessage{
          Side::user,
          {text_block(Side::user,
                      "[Conversation note: the assistant's reply above stopped before it "
                      "finished. Continue from where it breaks off.]")}});
    }
  }

  // Computed after the notes are in place, because the one inserted at the front shifts every
  // index by one.
  std::set<size_t> checkpoints;
  if (prompt_caching) {
    // Walks back from the end and picks the last two user messages: with five messages starting on
    // the user side, these are indices 4 and 2. With one point each after the system text and the
    // tools, the body holds at most four.
    for (size_t i = messages.size(); i-- > 0 && checkpoints.size() < 2;) {
      if (messages[i].side == Side::user) checkpoints.insert(i);
    }
  }

  Json body = Json::object();
  body["inferenceConfig"] = Json{{"maxTokens", request.max_output_tokens}};
  Json list = Json::array();
  for (size_t i = 0; i < messages.size(); ++i) {
    list.push_back(message_to_converse(messages[i], i, checkpoints));
  }
  body["messages"] = std::move(list);
  if (!request.system.empty()) {
    Json system = Json::array({Json{{"text", request.system}}});
    if (prompt_caching) system.push_back(cache_point());
    body["system"] = std::move(system);
  }
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& spec : request.tools) tools.push_back(tool_spec_to_converse(spec));
    // The cache point is an element of the tools array itself, after the last tool, so it covers
    // all the tool specs.
    if (prompt_caching) tools.push_back(cache_point());
    body["toolConfig"] = Json{{"tools", std::move(tools)}};
  }
  if (adaptive_thinking) body["additionalModelRequestFields"] = thinking_fields();
  return body;
}

}  // namespace qm::bedrock
