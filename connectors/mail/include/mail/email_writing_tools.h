// The e-mail tools that write: a new message drafted or sent, a reply on a
// thread drafted or sent. Every call stops on an approval card that shows
// the message exactly as it would go out; the run repeats every check,
// makes sure the approval is this call's, for this account, with the texts
// edited on the card and (for a reply) the recipients and subject the
// thread gives now, and only then makes its one write. A reply's addressing
// always comes from the thread's last message, never from the model.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/tool.h"
#include "mail/accounts.h"
#include "mail/records.h"
#include "mail/tool_set.h"

namespace qm::mail {

inline constexpr size_t kMaxMessageBodyChars = 10000;
inline constexpr size_t kMaxSubjectChars = 300;
inline constexpr size_t kMaxHeaderEntryChars = 80;

// The trimmed `body`, or why it is not one.
Result<std::string, std::string> body_arg(const Json& args);
// A new message's recipients, cleaned subject and trimmed body.
Result<OutgoingMessage, std::string> new_email_args(const Json& args);

// One address header cut into its entries: quoted text kept whole,
// comments and group names dropped, entries trimmed, empty ones left out.
std::vector<std::string> split_address_header(std::string_view header);
// The addressing of a reply to the thread whose last message is `context`,
// from the mailbox `own_address`.
Result<ReplyDraft, std::string> reply_headers(const ReplyContext& context,
                                              std::string_view own_address);
// Nothing when the call runs under its own approval, for `account`, whose
// card named exactly `headers`' recipients and subject.
Result<void, std::string> check_reply_approval(const core::ToolContext& ctx,
                                               const ToolAccount& account,
                                               const ReplyDraft& headers);

std::shared_ptr<core::Tool> make_email_draft(const MailToolInputs& inputs);
std::shared_ptr<core::Tool> make_email_send(const MailToolInputs& inputs);
std::shared_ptr<core::Tool> make_email_draft_reply(const MailToolInputs& inputs);
std::shared_ptr<core::Tool> make_email_send_reply(const MailToolInputs& inputs);

}  // namespace qm::mail
