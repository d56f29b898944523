// Organising threads in one mailbox: moving them to a folder, archiving,
// marking read or unread, starring and tagging, for up to 100 threads that
// all get the same change. The card names each change with its folder and
// tag names resolved against the mailbox's listing; the run resolves them
// again against a fresh listing and acts only when it arrives at the very
// card the user approved. Trash, spam and deletion are refused by name.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/tool.h"
#include "mail/tool_set.h"

namespace qm::mail {

inline constexpr size_t kMaxOrganiseThreads = 100;
inline constexpr size_t kMaxTagsPerList = 5;
inline constexpr size_t kMaxLabelChars = 225;
inline constexpr size_t kMaxThreadErrorChars = 300;

// The trimmed folder or tag name, or why it cannot be one.
Result<std::string, std::string> check_label_name(std::string_view name);

std::shared_ptr<core::Tool> make_email_organise(const MailToolInputs& inputs);

}  // namespace qm::mail
