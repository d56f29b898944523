// The browser's protocol messages as they arrive on its pipe: NUL-separated
// JSON texts, each read once into a reply (by id) or an event (by session).
// Nothing here trusts the browser: a message is capped, a reply whose body
// cannot be read still names its id so that only its own call fails, and a
// message that names no usable id or method is dropped. Pure functions and
// plain values, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::browser::cdp {

// The largest message the browser may send. A longer one is read to its end
// without being kept, and fails only the call it answers.
inline constexpr size_t kMaxMessageBytes = size_t{256} << 20;
// What is kept of a message past the cap: enough to find the id the
// browser writes first in every reply, or the method it writes first in
// every event.
inline constexpr size_t kSkippedHeadBytes = 64;
// The largest event: a screencast frame's picture with room to spare.
inline constexpr size_t kMaxEventBytes = size_t{32} << 20;

// One message cut from the stream: its text, or when it passed the cap only
// its first kSkippedHeadBytes bytes.
struct Piece {
  std::string text;
  bool skipped = false;
};

// Cuts the byte stream at each NUL. Holds at most `max_bytes` of one message,
// or less when `limit_of`, asked once a message's first kSkippedHeadBytes
// have come, names a smaller limit for that message (a reply whose caller
// asked for less): a reply too large for its call is then skipped as it
// comes, never held.
class MessageSplitter {
 public:
  using LimitOf = std::function<size_t(std::string_view head)>;
  explicit MessageSplitter(size_t max_bytes = kMaxMessageBytes, LimitOf limit_of = {})
      : max_bytes_(max_bytes), limit_of_(std::move(limit_of)), limit_(max_bytes) {}
  // Appends the messages completed by `bytes` to `out`, a message past the
  // cap as its head alone once its end has come.
  void feed(std::string_view bytes, std::vector<Piece>& out);
  // Bytes held of a message not yet ended by a NUL.
  size_t partial_size() const { return partial_.size(); }

 private:
  size_t max_bytes_;
  LimitOf limit_of_;
  size_t limit_;              // of the message being read
  bool limit_known_ = false;  // `limit_of_` was asked for it
  std::string partial_;
  bool skipping_ = false;  // the message being read passed its limit
};

// The id a message past the cap answers, read from its head: the browser
// writes a reply as {"id":N,...}. None for an event or anything else.
std::optional<uint64_t> skipped_reply_id(std::string_view head);

// A reply: `result` read as JSON, or kept as its text when the caller asked
// for text, or the browser's error, or why the reply could not be read.
struct Reply {
  uint64_t id = 0;
  std::optional<Json> result;
  std::optional<std::string> result_text;
  std::optional<std::string> browser_error;
  std::optional<std::string> reading_error;
  bool too_large = false;  // the reply passed the cap and was not kept
};

struct Event {
  std::string method;
  Json params;
  std::string session;  // "" for the browser itself
  // The parameters' text, when the reader left them for the stream's
  // receiver to read (read_params then fills `params`).
  std::optional<std::string> params_text;
};

// Reads an event's parameters kept as text; false when they are not JSON.
bool read_params(Event& event, std::string* why = nullptr);

struct Dropped {
  std::string reason;
};

using Incoming = std::variant<Reply, Event, Dropped>;

// The message text with every \u escape of a lone UTF-16 surrogate in its
// strings written as \ufffd instead. The browser escapes a page's text unit
// by unit, so a page can send halves of a character the JSON reader
// refuses; the rest of the text is left as it is.
std::string replace_lone_surrogates(std::string_view text);

// Reads one message. `wants_text(id)` says whether that reply's result is
// handed on as text (unparsed, so no depth bound applies to it).
template <class WantsText>
Incoming read_message(std::string_view text, const WantsText& wants_text);
Incoming read_message_with(std::string_view text, bool (*wants_text)(void*, uint64_t),
                           void* context);

// Reads one message as far as the connection's reader must: a reply's
// result and an event's parameters are kept as text, to be read as JSON by
// whoever receives them, so no large message is parsed where every chat's
// replies pass.
Incoming read_message_shallow(std::string_view text);

template <class WantsText>
Incoming read_message(std::string_view text, const WantsText& wants_text) {
  auto call = [](void* context, uint64_t id) {
    return (*static_cast<const WantsText*>(context))(id);
  };
  return read_message_with(text, call, const_cast<WantsText*>(&wants_text));
}

// The text of one command: {"id","method","params"[,"sessionId"]}, compact.
std::string encode_command(uint64_t id, std::string_view method, const Json& params,
                           const std::optional<std::string>& session);

}  // namespace qm::browser::cdp
