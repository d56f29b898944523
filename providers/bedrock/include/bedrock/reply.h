// Reading a streamed Converse reply: frames are decoded as the body's chunks
// arrive, each frame's event is interpreted, content blocks are assembled by
// their index, and the reply comes out as ReplyItems — text and thinking as
// soon as their frame is decoded, reasoning blocks and tool calls when their
// block stops, usage and Done at the end — or one failure as the last step.
//
// A ReplyReader belongs to the thread that reads it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "bedrock/event_stream.h"
#include "bedrock/failures.h"
#include "core/model_provider.h"
#include "router-client/http_client.h"

namespace qm::bedrock {

// Text, finished reasoning blocks (kept for sending back to the model), tool
// calls and usage are the engine's own reply events. Two items are the
// reader's alone: visible thinking text, which the engine does not keep but
// the resend rule must see, and Done, which marks a complete reply before
// its body is drained.
using TextDelta = core::reply::Text;
using Reasoning = core::reply::Reasoning;
using ToolCall = core::reply::ToolCall;
using Usage = core::reply::Usage;
// Thinking text to append; an empty text marks redacted thinking.
struct ThinkingDelta {
  std::string text;
  bool operator==(const ThinkingDelta&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};

using ReplyItem = std::variant<TextDelta, ThinkingDelta, Reasoning, ToolCall, Usage, Done>;

// One step of a reply stream: an item, the failure that ends it, its end, or
// "cancelled" when the caller's token stopped the wait — the engine's own
// end and stop markers.
using ReplyEnded = core::ReplyEnd;
using ReplyCancelled = core::ReplyStopped;
using ReplyStep = std::variant<ReplyItem, ModelError, ReplyEnded, ReplyCancelled>;

// A reply as a stream of steps; nothing is read after a failure or the end.
class ReplySource {
 public:
  virtual ~ReplySource() = default;
  virtual ReplyStep next(const CancellationToken& stop) = 0;
};

// What one reply may hold back until its block stops: a tool call's
// argument text and a reasoning block's texts together. Far above what a
// model writes in one reply; past it the reply fails, saying which limit.
inline constexpr size_t kMaxToolArguments = 8u << 20;
inline constexpr size_t kMaxReasoningBlock = 8u << 20;

// The content blocks of one reply, assembled by index.
class ReplyAssembly {
 public:
  // Interprets one frame, appending the items it yields to `out`.
  Result<void, ModelError> handle_stream_event(const EventFrame& frame,
                                               std::vector<ReplyItem>& out);
  // Set once "metadata" followed "messageStop": the reply is complete.
  bool finished() const { return finished_; }

 private:
  struct Block {
    enum class Kind { text, tool_use, reasoning } kind = Kind::text;
    std::string id, name, input;            // tool_use
    std::string text, signature, redacted;  // reasoning
  };
  // Takes what it keeps out of `delta`.
  Result<void, ModelError> apply_content_delta(uint64_t index, Json& delta,
                                               std::vector<ReplyItem>& out);

  std::map<uint64_t, Block> blocks_;
  bool stop_seen_ = false;
  bool finished_ = false;
};

// Nothing for a normal stop; otherwise the failure the stop reason means.
std::optional<ModelError> stop_reason_error(const std::optional<std::string>& reason);
ModelError stream_exception_error(std::string_view type, std::string_view message);
// A read error of the body: "went quiet" when the client's silence limit ran
// out, else "broke off" with the client's texts.
ModelError stall_error(const router::HttpFailure& error, std::chrono::seconds stall_limit);

// Reads a reply body. Every failure leaves through stamp_request_id with the
// response's request id.
class ReplyReader final : public ReplySource {
 public:
  ReplyReader(std::unique_ptr<router::BodyReader> body, std::chrono::seconds stall_limit,
              std::optional<std::string> request_id,
              std::chrono::milliseconds drain_limit = std::chrono::seconds(1));
  ReplyStep next(const CancellationToken& stop) override;

 private:
  ReplyStep fail(ModelError failure);
  void drain(const CancellationToken& stop);

  std::unique_ptr<router::BodyReader> body_;
  std::chrono::seconds stall_limit_;
  std::optional<std::string> request_id_;
  std::chrono::milliseconds drain_limit_;
  FrameBuffer buffer_;
  EventFrame frame_;  // reused for every frame
  ReplyAssembly assembly_;
  std::vector<ReplyItem> items_;
  size_t next_item_ = 0;
  bool ended_ = false;
};

}  // namespace qm::bedrock
