// Small shared operations of the e-mail tools: the rows of the attachment
// saving card and the lines of its result, tag names resolved against a
// mailbox, a search text split into plain words, recipients checked and
// reduced to their addresses, and the list texts of a search result. Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/tool.h"
#include "file-guard/kinds.h"
#include "mail/error.h"
#include "mail/records.h"

namespace qm::mail {

// An attachment the saving tool is about to save.
struct AttachmentToSave {
  std::string name;
  uint64_t size = 0;
  std::string from;
  std::string subject;
  fileguard::DocKind kind = fileguard::DocKind::pdf;
};

// One {"name", "kind", "size", "from", "subject"} object per attachment.
std::vector<Json> attachment_rows(const std::vector<AttachmentToSave>& attachments);

// "- \"{name}\": {reason}" for each {"name", "reason"} value (a member that
// is no string counts as empty).
std::vector<std::string> skipped_lines(const std::vector<Json>& refused);

// The parts with `separator` between them.
std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);

// A tool's input schema: an object of `properties`, `required` listed,
// nothing else allowed.
Json tool_object_schema(Json properties, std::vector<std::string> required);

// The member `key` of an object; null when `object` is none or lacks it.
const Json* arg_member(const Json& object, std::string_view key);

// The first 40 names joined with ", ", then "…" as one more entry when
// there are more.
std::string name_sample(const std::vector<MailLabel>& labels);
// "this mailbox has no {noun} named "{name}". Its {noun}s are: ...".
std::string no_label_named(std::string_view noun, std::string_view name,
                           const std::vector<MailLabel>& labels);

// A write the back end failed: its error text, or, when the write may have
// happened although no answer says so, the engine's outcome-unknown result
// with the tool's retry hint, so the model never asks for a second copy.
// `asked` says what the service was asked ("send the email").
Result<core::ToolOutput, std::string> write_failed(const MailError& error, std::string_view service,
                                                   std::string_view asked,
                                                   std::string_view follow_up,
                                                   std::string_view hint);

// Each requested name as the mailbox's tag of that name (ASCII case
// folded), or, with `create_missing`, as a tag to create; without it, the
// first missing name fails the whole resolution.
Result<std::vector<OrganiseTag>, std::string> resolve_tag_names(
    const std::vector<std::string>& names, const std::vector<MailLabel>& tags, bool create_missing);

// The text's plain words: split at white space and at " ( ) : < = > [ ] \ { },
// leading "+", "-" and "~" removed, empty words skipped.
std::vector<std::string> query_words(std::string_view text);

// The cleaned recipient read as one RFC 5322 mailbox and written back as a
// header writes it (display name, quoted where it needs it, and the address
// in brackets), or why it is not one e-mail address.
Result<std::string, std::string> check_recipient(std::string_view text);
// The part between the last "<" and the last ">" when that ">" comes after
// that "<", else the whole text; trimmed.
std::string bare_address(std::string_view text);

struct RecipientList {
  std::vector<std::string> addresses;
  bool invalid = false;  // an element was no string or no recipient
};
// The bare addresses of a JSON array's recipients, up to the first bad one.
RecipientList recipient_list(const Json& array);

// "{first}: {second}" for each pair.
std::vector<std::string> pair_lines(const std::vector<std::pair<std::string, std::string>>& pairs);

// A search hit's thread: the account part of its reference and the thread.
struct ThreadReference {
  std::string account_part;  // "provider:account_id"
  std::string thread_id;
};
// "{account part}/{thread id}" for each hit.
std::vector<std::string> thread_reference_texts(const std::vector<ThreadReference>& hits);

}  // namespace qm::mail
