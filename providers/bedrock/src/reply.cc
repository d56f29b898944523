/*
 * Turns the bytes of a Bedrock reply into text, thinking, tool calls, usage and failures.
 * ReplyReader pulls body chunks into a FrameBuffer, decodes one frame at a time and passes it to
 * ReplyAssembly, which appends finished items to a list that the reader hands out one per call.
 * The assembly keeps the open content blocks by index, since tool arguments and reasoning arrive
 * in pieces and are complete only at contentBlockStop. A reply counts as finished only when
 * metadata follows an accepted messageStop.
 */
#include "bedrock/reply.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/json_limits.h"

namespace qm::bedrock {

namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
Json* member(Json& object, const char* key) {
  // Casting const away is sound here because the object was passed in as non-const.
  return const_cast<Json*>(member(std::as_const(object), key));
}

const std::string* string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A parse of `text`, or the parser's description of why it failed.
// A value nested past the limit is refused before parsing: the stream and
// the model's tool arguments come from outside.
Result<Json, std::string> parse_json(std::string_view text) {
  auto parsed = parse_json_bounded(text);
  if (!parsed.ok()) return Err(std::move(parsed).error().message);
  return std::move(parsed).value();
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// A count that is missing, negative or not an integer reads as 0, so odd usage data does not fail
// a reply whose content has arrived.
uint64_t token_count(const Json& usage, const char* key) {
  const Json* value = member(usage, key);
  if (!value) return 0;
  // Unsigned is tested first because is_number_integer also holds for unsigned values, and reading
  // one above the int64_t maximum as signed would change it.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<int64_t>();
    return n < 0 ? 0 : static_cast<uint64_t>(n);
  }
  return 0;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Comparing a with the maximum minus b avoids the overflow that testing a + b would cause.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Unlike a token count, a bad index is not replaced by 0, because that would mix the piece into
// the wrong block.
std::optional<uint64_t> block_index(const Json& payload) {
  const Json* value = member(payload, "contentBlockIndex");
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value->get<int64_t>());
  }
  return std::nullopt;
}

ModelError missing_index(const std::string& event_type) {
  return plain_failure("Bedrock sent a " + event_type + " without its contentBlockIndex");
}

bool known_event(const std::string& type) {
  return type == "contentBlockStart" || type == "contentBlockDelta" || type == "contentBlockStop" ||
         type == "messageStop" || type == "metadata";
}

}  // namespace

// Answers nothing when the reply ended normally. A reason not listed here counts as cut short and
// is quoted as received, so an unfamiliar value is not mistaken for success.
std::optional<ModelError> stop_reason_error(const std::optional<std::string>& reason) {
  auto cut = [](const std::string& why) {
    return model_failure(ErrorKind::reply_cut_short, "Bedrock cut the reply short: " + why);
  };
  if (!reason) return cut("no reason given");
  const std::string& r = *reason;
  if (r == "end_turn" || r == "tool_use" || r == "stop_sequence") return std::nullopt;
  if (r == "max_tokens") return cut("it reached the output token limit");
  if (r == "refusal") return cut("the model declined to continue");
  if (r == "content_filtered") return cut("its content filter stopped it");
  if (r == "guardrail_intervened") return cut("a guardrail stopped it");
  // This case gets the overflow marker instead of reply_cut_short, so it can be told apart from a
  // plain output limit.
  if (r == "model_context_window_exceeded") {
    return context_overflow(
        "Bedrock cut the reply short: the conversation filled the model's context window");
  }
  return cut(r);
}

ModelError stream_exception_error(std::string_view type, std::string_view message) {
  const std::string detail = "Bedrock reported an error mid-reply: " + clip_detail(message) + " (" +
                             std::string(type) + ")";
  // Both the type and the wording must match, since a validationException can have other causes.
  // The full message is searched, because the clipped detail might have lost the telling phrase.
  if (ascii_iequals(type, "validationException") && is_context_overflow(message)) {
    return context_overflow(detail);
  }
  if (ascii_iequals(type, "throttlingException") ||
      ascii_iequals(type, "serviceUnavailableException")) {
    return model_failure(ErrorKind::server_busy, detail);
  }
  return model_failure(ErrorKind::server_error, detail);
}

// Both outcomes are marked interrupted, which is the kind ResendStream looks for when it decides
// whether to send the request again.
ModelError stall_error(const router::HttpFailure& error, std::chrono::seconds stall_limit) {
  if (error.timed_out) {
    return model_failure(ErrorKind::interrupted,
                         "Bedrock went quiet mid-reply: nothing arrived for " +
                             std::to_string(stall_limit.count()) + " s");
  }
  return model_failure(ErrorKind::interrupted,
                       "the connection to Bedrock broke off mid-reply: " + error.text());
}

// Applies one delta to the block at index, trying text, then toolUse, then reasoningContent. Text
// and thinking go out at once, while tool arguments are only collected. A delta of another shape
// is ignored.
Result<void, ModelError> ReplyAssembly::apply_content_delta(uint64_t index, Json& delta,
                                                            std::vector<ReplyItem>& out) {
  if (Json* text = member(delta, "text")) {
    if (!text->is_string()) return Err(plain_failure("Bedrock sent a text delta without its text"));
    blocks_.try_emplace(index);  // a Text block unless one is there already
    // Most frames of a reply are text deltas; the parsed payload is thrown
    // away next, so its text is taken rather than copied.
    out.push_back(TextDelta{std::move(text->get_ref<std::string&>())});
    return {};
  }
  if (const Json* tool = member(delta, "toolUse")) {
    auto it = blocks_.find(index);
    // The call's id and name come only with contentBlockStart, so arguments without a started tool
    // block could not be turned into a ToolCall.
    if (it == blocks_.end() || it->second.kind != Block::Kind::tool_use) {
      return Err(plain_failure("Bedrock sent tool call arguments for a call it never started"));
    }
    const std::string* input = string_member(*tool, "input");
    if (!input) return Err(plain_failure("Bedrock sent a tool call delta without its input"));
    // The subtraction cannot wrap, because this check runs before each append and keeps the held
    // input within the limit. With 10 bytes of room left, a piece of 10 is taken and one of 11 is
    // refused.
    if (input->size() > kMaxToolArguments - it->second.input.size()) {
      return Err(plain_failure("Bedrock sent a " + it->second.name +
                               " call whose arguments are longer than " +
                               router::size_text(kMaxToolArguments)));
    }
    it->second.input += *input;
    return {};
  }
  if (const Json* reasoning = member(delta, "reasoningContent")) {
    // A start event without toolUse records no block, so the first reasoning delta creates it. The
    // kind is set only on insertion, which leaves an existing text or tool block to be caught by
    // the check below.
    auto [it, inserted] = blocks_.try_emplace(index);
    if (inserted) it->second.kind = Block::Kind::reasoning;
    Block& block = it->second;
    if (block.kind != Block::Kind::reasoning) {
      return Err(plain_failure("Bedrock sent reasoning inside a block that is not reasoning"));
    }
    const std::string* text = string_member(*reasoning, "text");
    // At most one member is used per delta, with text first, then signature, then redactedContent.
    const std::string* signature = text ? nullptr : string_member(*reasoning, "signature");
    const std::string* redacted =
        text || signature ? nullptr : string_member(*reasoning, "redactedContent");
    const std::string* piece = text ? text : signature ? signature : redacted;
    // The limit covers the three strings together, so a block cannot grow past it by spreading its
    // bytes among them.
    const size_t held = block.text.size() + block.signature.size() + block.redacted.size();
    if (piece && piece->size() > kMaxReasoningBlock - held) {
      return Err(plain_failure("Bedrock sent a reasoning block longer than " +
                               router::size_text(kMaxReasoningBlock)));
    }
    if (text) {
      block.text += *text;
      out.push_back(ThinkingDelta{*text});
    } else if (signature) {
      // A signature produces no item now and leaves with the whole Reasoning item when the block
      // stops.
      block.signature += *signature;
    } else if (redacted) {
      block.redacted += *redacted;
      // The empty delta reports that redacted thinking arrived without exposing its bytes.
      out.push_back(ThinkingDelta{});
    }
    return {};
  }
  return {};
}

// Handles one decoded frame, appending to out or answering the failure that ends the reply. Frames
// without a message type, or with an unfamiliar one, are skipped.
Result<void, ModelError> ReplyAssembly::handle_stream_event(const EventFrame& frame,
                                                            std::vector<ReplyItem>& out) {
  const std::string* message_type = frame.header(":message-type");
  if (!message_type) return {};
  if (*message_type == "error") {
    const std::string* code = frame.header(":error-code");
    const std::string* message = frame.header(":error-message");
    return Err(
        stream_exception_error(code ? *code : "error", message ? *message : "no details given"));
  }
  if (*message_type == "exception") {
    const std::string* type = frame.header(":exception-type");
    auto parsed = parse_json(frame.payload);
    // An unreadable exception payload must still end the reply, so it is treated as an empty
    // object and reported without details. The document is kept in a local because message points
    // into it.
    const Json doc = parsed ? std::move(parsed).value() : Json::object();
    const std::string* message = string_member(doc, "message");
    if (!message) message = string_member(doc, "Message");
    return Err(stream_exception_error(type ? *type : "exception",
                                      message ? *message : "no details given"));
  }
  if (*message_type != "event") return {};
  const std::string* event_type = frame.header(":event-type");
  // Unknown events are dropped before their payload is parsed, so a new kind of event cannot fail
  // the reply.
  if (!event_type || !known_event(*event_type)) return {};
  auto parsed = parse_json(frame.payload);
  if (!parsed) {
    return Err(plain_failure("Bedrock sent a " + *event_type + " event that is not valid JSON (" +
                             parsed.error() + ")"));
  }
  Json& payload = *parsed;

  if (*event_type == "contentBlockStart") {
    const Json* start = member(payload, "start");
    const Json* tool = start ? member(*start, "toolUse") : nullptr;
    // Only tool blocks need their start event. Text and reasoning blocks are created by their
    // first delta.
    if (!tool || !tool->is_object()) return {};
    const std::string* id = string_member(*tool, "toolUseId");
    if (!id || id->empty())
      return Err(plain_failure("Bedrock sent a tool call without its toolUseId"));
    const std::string* name = string_member(*tool, "name");
    if (!name || name->empty())
      return Err(plain_failure("Bedrock sent a tool call without its name"));
    auto index = block_index(payload);
    if (!index) return Err(missing_index(*event_type));
    Block block;
    block.kind = Block::Kind::tool_use;
    block.id = *id;
    block.name = *name;
    // Assignment replaces a block still open at this index, so old arguments do not run into the
    // new call.
    blocks_[*index] = std::move(block);
    return {};
  }
  if (*event_type == "contentBlockDelta") {
    auto index = block_index(payload);
    if (!index) return Err(missing_index(*event_type));
    Json* delta = member(payload, "delta");
    Json none = Json::object();
    return apply_content_delta(*index, delta ? *delta : none, out);
  }
  if (*event_type == "contentBlockStop") {
    auto index = block_index(payload);
    if (!index) return Err(missing_index(*event_type));
    auto it = blocks_.find(*index);
    // A block that had no start data and no deltas was never recorded, so its stop has nothing to
    // deliver.
    if (it == blocks_.end()) return {};
    // The block is moved out and erased before it is used, which frees the index even when the
    // arguments turn out to be invalid.
    Block block = std::move(it->second);
    blocks_.erase(it);
    if (block.kind == Block::Kind::tool_use) {
      Json args = Json::object();
      // A call without arguments may send no input or only whitespace. That is not valid JSON, so
      // it becomes an empty object instead of an error.
      if (!blank(block.input)) {
        auto parsed_args = parse_json(block.input);
        if (!parsed_args) {
          return Err(plain_failure("Bedrock sent a " + block.name +
                                   " call whose arguments are not valid JSON (" +
                                   parsed_args.error() + ")"));
        }
        args = std::move(parsed_args).value();
      }
      out.push_back(ToolCall{std::move(block.id), std::move(block.name), std::move(args)});
    } else if (block.kind == Block::Kind::reasoning) {
      Json reasoning{{"type", "bedrock_reasoning"}};
      // When redacted data is present it is stored alone, and the text and signature keys are left
      // out.
      if (!block.redacted.empty()) {
        reasoning["redacted"] = std::move(block.redacted);
      } else {
        reasoning["text"] = std::move(block.text);
        reasoning["signature"] = std::move(block.signature);
      }
      out.push_back(Reasoning{std::move(reasoning)});
    }
    return {};
  }
  if (*event_type == "messageStop") {
    const std::string* reason = string_member(payload, "stopReason");
    if (auto failure =
            stop_reason_error(reason ? std::optional<std::string>(*reason) : std::nullopt)) {
      return Err(std::move(*failure));
    }
    // This does not finish the reply yet, because the usage figures come in the metadata event
    // that follows.
    stop_seen_ = true;
    return {};
  }
  // metadata
  if (!stop_seen_) return {};
  finished_ = true;
  static const Json kNone = Json::object();
  const Json* usage = member(payload, "usage");
  const Json& u = usage ? *usage : kNone;
  const uint64_t input = token_count(u, "inputTokens");
  const uint64_t cache_read = token_count(u, "cacheReadInputTokens");
  const uint64_t cache_write = token_count(u, "cacheWriteInputTokens");
  // The first figure is the whole prompt, cached parts included. With 100 input, 2000 cache read
  // and 300 cache write tokens it is 2400, and the two cache counts are also passed separately.
  out.push_back(Usage{saturating_add(saturating_add(input, cache_read), cache_write),
                      token_count(u, "outputTokens"), cache_read, cache_write});
  out.push_back(Done{});
  return {};
}

ReplyReader::ReplyReader(std::unique_ptr<router::BodyReader> body, std::chrono::seconds stall_limit,
                         std::optional<std::string> request_id,
                         std::chrono::milliseconds drain_limit)
    : body_(std::move(body)),
      stall_limit_(stall_limit),
      request_id_(std::move(request_id)),
      drain_limit_(drain_limit) {}

// Makes the failure the last step: undelivered items are dropped, and later calls to next answer
// ReplyEnded.
ReplyStep ReplyReader::fail(ModelError failure) {
  ended_ = true;
  items_.clear();
  next_item_ = 0;
  return stamp_request_id(std::move(failure), request_id_);
}

void ReplyReader::drain(const CancellationToken& stop) {
  // The deadline is fixed once, before the loop, so a body that keeps trickling data cannot extend
  // the wait. What is read is discarded, and a failure here no longer affects the complete reply.
  const auto until = std::chrono::steady_clock::now() + drain_limit_;
  for (;;) {
    router::BodyRead step = body_->read_until(stop, until);
    if (!std::holds_alternative<std::string>(step)) return;
  }
}

// Works in a strict order: pending items, then the finish check, then a frame already buffered,
// and only then a read from the network. Reading earlier could block while a complete frame is
// waiting.
ReplyStep ReplyReader::next(const CancellationToken& stop) {
  for (;;) {
    if (ended_) return ReplyEnded{};
    if (next_item_ < items_.size()) return std::move(items_[next_item_++]);
    items_.clear();
    next_item_ = 0;
    if (assembly_.finished()) {
      drain(stop);
      ended_ = true;
      return ReplyEnded{};
    }
    auto outcome = buffer_.decode_into(frame_);
    // A plain failure gains the server_error kind when it is stamped, so a corrupt frame is not
    // taken for an interruption and is not resent.
    if (auto* error = std::get_if<FrameError>(&outcome)) return fail(plain_failure(error->text));
    if (std::holds_alternative<bool>(outcome)) {
      auto handled = assembly_.handle_stream_event(frame_, items_);
      if (!handled) return fail(std::move(handled).error());
      // One chunk can hold several frames and one frame may yield no items, so the loop starts
      // over before it reads more.
      continue;
    }
    router::BodyRead step = body_->read(stop);
    if (auto* chunk = std::get_if<std::string>(&step)) {
      buffer_.push(*chunk);
    } else if (std::holds_alternative<router::BodyEnd>(step)) {
      // Reaching the end of the body here means metadata never completed the reply, even if the
      // last frame was whole.
      return fail(model_failure(ErrorKind::interrupted,
                                "the connection to Bedrock closed before the reply was complete"));
    } else {
      auto& failure = std::get<router::HttpFailure>(step);
      if (failure.cancelled) {
        ended_ = true;
        return ReplyCancelled{};
      }
      return fail(stall_error(failure, stall_limit_));
    }
  }
}

}  // namespace qm::bedrock
