// What the four mail-writing tools share about their approval card: the
// card part the interface draws (one builder for the tools' preparation and
// for the chat's event view), the user's edits read back and written into
// the call, the check at run time that the message is the one edited on the
// card, and the placeholder rule (a send never carries a [[Label]]; a draft
// keeps an unfilled one as [Label]). Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/tool.h"

namespace qm::mail {

// The two flags of a mail-writing tool.
struct WriteKind {
  bool reply = false;
  bool send = false;
};

// The flags of `email_draft`, `email_send`, `email_draft_reply` and
// `email_send_reply`; none for any other name.
std::optional<WriteKind> write_kind(std::string_view tool);

// "sent" or "drafted".
std::string_view outcome_word(const WriteKind& kind);

// The most characters of a subject the card shows.
inline constexpr size_t kCardSubjectChars = 200;

// A reply's subject as its card shows it: a thread's subject may be longer
// than the card takes, and neither the model nor the user can change it, so
// the card shows its start and says how long the whole one is, which is
// what the reply carries.
std::string card_subject(std::string_view subject);

// The card part {"card", "send", "reply"} of a call: a new message's To and
// Cc exactly as they will be sent, its cleaned subject and trimmed body; a
// reply's To and subject from the preview its preparation recorded, with
// no Cc. The card carries no attachments. When no card can be built, the
// sentence that says why; the call must then not be approved.
Result<Json, std::string> email_draft_card(std::string_view tool, const Json& args,
                                           const std::optional<Json>& preview);

inline constexpr size_t kMaxRecipients = 20;

// The recipients of `key`: each entry as `check_recipient` answers it, in
// order. Missing or null is no recipient, refused when `required`.
Result<std::vector<std::string>, std::string> recipients_arg(const Json& args, std::string_view key,
                                                             bool required);

struct CardEdits {
  std::optional<std::string> subject;  // a new message's only
  std::string body;
};

// The user's edits of an e-mail card, or the refusal naming what is wrong.
Result<CardEdits, std::string> read_card_edits(const Json& edits, const WriteKind& kind);

// The call's arguments with the edited body (and a new message's subject)
// written in; the tools' leave_out.
Result<Json, std::string> apply_draft_card_edits(const Json& args, const Json& edits,
                                                 const WriteKind& kind);

// When the call runs under its own approval with card edits, the call's
// subject and body must be the edited ones; then the body's placeholders
// are resolved.
Result<std::string, std::string> check_edited_message(const core::ToolContext& ctx,
                                                      const Json& args, std::string_view body,
                                                      const WriteKind& kind);

// A send refuses any "[[" with a "]]" after it; a draft turns each
// well-formed [[Label]] into [Label] and keeps everything else as written.
Result<std::string, std::string> resolve_placeholders(std::string_view field, std::string_view text,
                                                      const WriteKind& kind);

}  // namespace qm::mail
