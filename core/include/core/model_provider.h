// ModelProvider: the model back end. `stream` sends one request and gives
// the reply as a sequence of items, each a ReplyEvent or a failure. Shared
// objects whose operations may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "core/model_types.h"

namespace qm::core {

namespace reply {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct RedactedThinking {};
struct Reasoning {
  Json payload;
  bool operator==(const Reasoning&) const = default;
};
struct ToolCall {
  std::string id, name;
  Json args;
  bool operator==(const ToolCall&) const = default;
};
struct Usage {
  uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  bool operator==(const Usage&) const = default;
};
// Any further kind a provider yields; the engine ignores it.
struct Other {};
}  // namespace reply

using ReplyEvent = std::variant<reply::Text, reply::RedactedThinking, reply::Reasoning,
                                reply::ToolCall, reply::Usage, reply::Other>;

// Markers the engine looks for in a failed model call.
struct ModelFailure {
  ErrorKind kind = ErrorKind::provider;
  std::optional<std::string> request_id;
  std::string detail;
};
struct AccountBlocked {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
};
struct ContextOverflow {
  std::string message;
  std::optional<std::string> request_id;
};

// A failed model call: its message, its chain of causes and at most one
// marker.
struct ModelError {
  std::string message;
  std::vector<std::string> causes;
  std::variant<std::monostate, ModelFailure, AccountBlocked, ContextOverflow> marker;

  // The message followed by each cause after ": ".
  std::string text() const;
};

// One step of a reply: an item, a failure, the normal end, or "stopped"
// when the token was cancelled before an item arrived.
struct ReplyEnd {};
struct ReplyStopped {};
using ReplyItem = std::variant<ReplyEvent, ModelError, ReplyEnd, ReplyStopped>;

class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Blocks until the next item, the end, a failure, or `stop`; nothing is
  // read after a failure or the end.
  virtual ReplyItem next(const CancellationToken& stop) = 0;
};

struct ProviderInfo {
  std::string name;
  std::string model_id;
  std::optional<std::string> region;
  std::optional<std::string> model;
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // Opening the sequence sends the request; it must honour `stop` while it
  // connects.
  virtual std::unique_ptr<ReplyStream> stream(ModelRequest request,
                                              const CancellationToken& stop) = 0;
  virtual ProviderInfo info() const = 0;
  virtual std::vector<std::string> endpoints() const = 0;
  virtual std::optional<std::string> model() const = 0;
  virtual uint64_t context_window() const = 0;
};

}  // namespace qm::core
