// What the e-mail tools and the mail back ends write for the model about
// searches, cut listings and attachments: the one-line summary of search
// criteria, the phrase of a cut listing, the line that stands for one
// attachment of a read message, and why a file type is never saved. Pure
// functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/records.h"

namespace qm::mail {

// Larger attachments are never saved (exactly this size still is).
inline constexpr uint64_t kMaxAttachmentBytes = 20'971'520;

// "YYYY-MM-DD".
std::string date_text(std::chrono::year_month_day day);

// The parts present, joined by ", " ("\"invoice\", from alice, in the
// inbox, unread"); "all email" with none.
std::string describe_criteria(const SearchCriteria& criteria);

// "first 250 of 312 messages" or "first 250 messages, more exist", for a
// cut listing (`noun` is plural).
std::string partial_count(const ListingCompleteness& completeness, std::string_view noun);

// "1 KB" (rounded up, at least 1) below 1 MiB, else "3.5 MB".
std::string attachment_size_text(uint64_t bytes);

// Why a file of this name is never saved, by its extension.
std::string save_refusal_reason(std::string_view file_name);

// One line without a line break: how to save the attachment, or why it
// cannot be. `account_reference` is "provider:account_id".
std::string attachment_line(const ThreadAttachment& attachment, std::string_view account_reference,
                            std::string_view message_id);

}  // namespace qm::mail
