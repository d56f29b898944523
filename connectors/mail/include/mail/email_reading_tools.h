// The e-mail tools that only read: searching one mailbox or all of them at
// once (joined in account order), reading a whole thread as
// plain text, with its size bounded and every saveable attachment named by
// a reference, and listing the mailbox's folders and tags. Mail text
// reaches the model only inside an untrusted block; the folder listing is
// the mailbox's own names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/tool.h"
#include "mail/tool_set.h"

namespace qm::mail {

// The text a read thread shows: each header value, each body, and the kept
// messages' header blocks and bodies together (the newest always kept).
inline constexpr size_t kMaxHeaderChars = 150;
inline constexpr size_t kMaxBodyChars = 8000;
inline constexpr size_t kMaxThreadChars = 40000;

inline constexpr uint32_t kDefaultSearchResults = 10;
inline constexpr uint32_t kMaxSearchResults = 50;

std::shared_ptr<core::Tool> make_email_search(const MailToolInputs& inputs);
std::shared_ptr<core::Tool> make_email_read_thread(const MailToolInputs& inputs);
std::shared_ptr<core::Tool> make_email_list_folders(const MailToolInputs& inputs);

}  // namespace qm::mail
