// Gmail's message resources and the neutral mail records: the raw message
// a draft or a send hands to Gmail, header lookups, the date a message
// shows, a whole message read into its body and attachment parts, and one
// attachment part found by its id. Gmail's JSON is outside input: a member
// of the wrong type counts as missing, nothing here throws or fails except
// `attachment_lookup`, and every walk is bounded by the reply's own size
// (the reply itself is capped and its nesting limited when it is read).
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mail/records.h"

namespace qm::connectors::google {

// RFC 4648 base64: the standard alphabet with padding, and the URL-safe
// alphabet without it (what Gmail takes in `raw`).
std::string base64_standard(std::string_view bytes);
std::string base64url_unpadded(std::string_view bytes);
// URL-safe base64 strictly: `padded` wants the canonical "=" ending (and a
// length a multiple of four), otherwise no "=" at all. Bits left over in
// the last character must be zero. None for anything else.
std::optional<std::string> decode_base64url(std::string_view text, bool padded);

// The message as Gmail takes it: CR LF lines, Message-ID, To, Cc (when any),
// Subject, In-Reply-To and References
// (when replying), the fixed MIME block, an empty line and the body in
// base64 on one line. Control characters are dropped from every header
// value, so no value can start a header line of its own. A subject or
// display name that is not plain ASCII, or that holds "=?", goes out as
// RFC 2047 encoded words (folded between words), so what the recipient's
// mail program shows is the text the card showed.
std::string build_mime_message(const std::vector<std::string>& to,
                               const std::vector<std::string>& cc, std::string_view subject,
                               const std::optional<std::string>& in_reply_to,
                               const std::optional<std::string>& message_id, std::string_view body);

// The first header named `name` (ASCII case ignored) whose value is a string.
std::optional<std::string> header_value(const Json& headers, std::string_view name);
// The header as it is shown: RFC 2047 encoded words decoded, in From, To,
// Cc and Reply-To with display names quoted where the decoded text needs it.
std::optional<std::string> decoded_header(const Json& headers, std::string_view name);
// From, To, Reply-To and Subject decoded, and Message-ID (as `in_reply_to`).
mail::ReplyContext reply_headers(const Json& headers);

// An RFC 2822 date as "Mon 3 Mar 2025, 9:05 am" in its own offset, written
// in English whatever the locale; text that does not read, cut to 40
// characters.
std::string display_date(std::string_view text);

// The text of base64url data (padded, else unpadded), invalid UTF-8
// replaced; none when neither form decodes.
std::optional<std::string> decode_body_data(std::string_view data);

// A body part's text: its data decoded and read in the charset its
// Content-Type header declares; a charset that cannot be read gives the
// text as UTF-8 and a note saying so.
struct PartText {
  std::string text;
  std::optional<std::string> note;
};
std::optional<PartText> part_text(const Json& part);

// The MIME levels a message is read to: its top-level part is level 0.
// Below, parts are left out and the message says so.
inline constexpr size_t kMaxMimeDepth = 100;
// The JSON nesting a thread in full form is read to: Gmail nests two levels
// for each MIME level (a part's `parts` array and the part in it), below
// the thread, its `messages`, the message and its payload, and a part's
// headers take two more.
inline constexpr size_t kThreadReplyDepth = 2 * kMaxMimeDepth + 6;

// The JSON text with every array or object that opens deeper than
// `max_depth` levels written as null, in one pass: what a reader that
// stops at that depth never looks at, put out of the way so the rest can
// be read. Text that is not JSON stays as unreadable as it was.
std::string prune_deep_values(std::string_view text, size_t max_depth);

struct WalkedParts {
  std::optional<PartText> plain;
  std::optional<PartText> html;
  std::vector<mail::ThreadAttachment> attachments;
  bool deeper_left_out = false;  // parts below kMaxMimeDepth were not read
};
// What a message says when parts of it lie below kMaxMimeDepth.
std::string deep_parts_note();
// The message's own body, chosen within its top-level part: a text part,
// the first plain and first HTML choice of an alternative, the root of a
// related part, the first part with a body of any other multipart. An
// attached message (message/rfc822) is never searched for it: it is
// listed as an attachment, as is every part with a filename, and neither's
// children are walked. Attachments in the order met, a part before its
// children.
void walk_parts(const Json& part, WalkedParts& out);

// The parts of a message in full form that walk_parts would take for its
// body but whose text Gmail holds apart, by an attachment id (a text part
// shown inline that carries a file name): the reader fetches each and puts
// its `data` in before the message is read.
std::vector<Json*> bodies_held_apart(Json& message);

// One message of a full thread.
mail::ThreadMessage read_message(const Json& message);

// A thread in full form: each of its `messages` read, in order; a reply
// without a `messages` array is a thread without messages. A message that
// is not an object makes the reply no thread.
Result<mail::MailThread, std::string> thread_from_reply(const Json& reply);

// The part whose `partId` is exactly `part_id`, the part itself first.
const Json* find_part(const Json& part, std::string_view part_id);

// What the saving tool needs of one attachment part.
Result<mail::AttachmentInfo, std::string> attachment_lookup(const Json& message,
                                                            std::string_view part_id);

// One entry of a thread list: its id and its snippet with character
// references decoded.
struct ThreadListItem {
  std::string id;
  std::string snippet;
  bool operator==(const ThreadListItem&) const = default;
};
// The entries of `threads` (an array; anything else gives none) with a
// string id, at most `most` of them; the others are skipped uncounted.
std::vector<ThreadListItem> thread_list_items(const Json& threads, size_t most);

// One thread's summary from its metadata reply: the last message's Date,
// From and Subject, or the stand-ins for missing ones.
mail::ThreadSummary thread_summary(const ThreadListItem& item, const Json& metadata);

}  // namespace qm::connectors::google
