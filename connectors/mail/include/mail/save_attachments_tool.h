// Saving mail attachments into the project: attachment references
// ("provider:account_id/message id/part") read and looked up before the
// card is raised, one card listing every file, and a run that repeats every
// lookup, compares the card with what it would show now, then downloads,
// checks in the sandbox and saves each file in turn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/tool.h"
#include "file-guard/kinds.h"
#include "mail/tool_set.h"

namespace qm::mail {

inline constexpr size_t kMaxAttachmentsPerCall = 10;
inline constexpr size_t kAttachmentLookupsAtOnce = 4;

struct AttachmentRef {
  std::string account;
  std::string message;
  std::string part;
  std::string text() const { return account + "/" + message + "/" + part; }
};

// Split at the first and the last "/", each part checked; none when the
// text is not a reference.
std::optional<AttachmentRef> parse_attachment_ref(std::string_view text);

// 1 to 512 bytes of ASCII letters, digits, + - = _ and `extra`; no "..",
// not starting with "/".
bool is_reference_id(std::string_view text, char extra);

struct AttachmentEntry {
  AttachmentInfo info;
  std::string reference;  // the reference's display text
  std::string message_id;
  std::string sender;
  std::string subject;
  fileguard::DocKind kind = fileguard::DocKind::pdf;
};

// The entry for an attachment that may be saved, or why it may not.
Result<AttachmentEntry, std::string> check_attachment(const AttachmentRef& ref,
                                                      const AttachmentInfo& info);

std::shared_ptr<core::Tool> make_email_save_attachments(const MailToolInputs& inputs);

}  // namespace qm::mail
