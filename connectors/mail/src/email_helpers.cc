/*
 * Shared helpers that turn tool arguments and mailbox data into checked values, JSON or short
 * lines of text. They keep no state, so the order of calls matters only where one feeds another. A
 * recipient array goes through recipient_list, which has check_recipient rewrite each entry in
 * canonical form and then has bare_address take the address out of that form. Tag names go through
 * resolve_tag_names, and a name that matches nothing ends in the message no_label_named builds
 * around name_sample. Expected failures come back as error text or an invalid flag, not as
 * exceptions thrown here.
 */
#include "mail/email_helpers.h"

#include "base/ascii.h"
#include "base/unicode.h"
#include "core/outcomes.h"
#include "file-guard/text.h"
#include "mail/addresses.h"
#include "mail/rendering.h"
#include "mail/text.h"

namespace qm::mail {
namespace {

// Caps the names quoted in an error message, so a mailbox with hundreds of labels does not flood
// it.
constexpr size_t kListedTags = 40;
// Counted in characters, not bytes, and over the whole cleaned recipient, display name included.
constexpr size_t kMaxRecipientChars = 254;

// A value that is not an object, a missing key and a member that is not a string all give an empty
// string, so callers cannot tell these cases apart.
std::string string_member(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool splits_words(char32_t c) {
  switch (c) {
    case U'"':
    case U'(':
    case U')':
    case U':':
    case U'<':
    case U'=':
    case U'>':
    case U'[':
    case U']':
    case U'\\':
    case U'{':
    case U'}':
      return true;
    default:
      return unicode::is_white_space(c);
  }
}

// Quotes toggle as the text is read, so a space between them is ignored: "a b"c gives false, while
// a b gives true. If a quote is never closed, the rest of the text counts as quoted.
bool white_space_outside_quotes(std::string_view text) {
  bool quoted = false;
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = unicode::next(text, i);
    // A backslash inside quotes escapes the next character, which is skipped so that an escaped
    // quotation mark does not end the quoted part. The bounds check covers a backslash that ends
    // the text.
    if (quoted && c == U'\\') {
      if (i < text.size()) unicode::next(text, i);
    } else if (c == U'"') {
      quoted = !quoted;
    } else if (!quoted && unicode::is_white_space(c)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Json> attachment_rows(const std::vector<AttachmentToSave>& attachments) {
  std::vector<Json> rows;
  rows.reserve(attachments.size());
  for (const auto& a : attachments) {
    Json row = Json::object();
    // The name is cleaned under a limit of 200 first and cut to 80 for display second, so control
    // characters are gone before the visible length is decided.
    row["name"] = truncate_chars(fileguard::clean_control_chars(a.name, 200), 80);
    row["kind"] = std::string(fileguard::doc_kind_label(a.kind));
    row["size"] = attachment_size_text(a.size);
    row["from"] = a.from;
    row["subject"] = a.subject;
    rows.push_back(std::move(row));
  }
  return rows;
}

// A refused entry with no usable name or reason still gets a line, with that part empty.
std::vector<std::string> skipped_lines(const std::vector<Json>& refused) {
  std::vector<std::string> lines;
  lines.reserve(refused.size());
  for (const auto& value : refused)
    lines.push_back("- \"" + string_member(value, "name") +
                    "\": " + string_member(value, "reason"));
  return lines;
}

// Results keep the order of names, and a name given twice appears twice. Matching ignores case for
// ASCII letters only, and the first matching tag wins. With create_missing false, one unknown name
// fails the whole call, so a caller never gets a partial list.
Result<std::vector<OrganiseTag>, std::string> resolve_tag_names(
    const std::vector<std::string>& names, const std::vector<MailLabel>& tags,
    bool create_missing) {
  std::vector<OrganiseTag> out;
  for (const auto& name : names) {
    const MailLabel* found = nullptr;
    for (const auto& tag : tags) {
      if (ascii_iequals(tag.name, name)) {
        found = &tag;
        break;
      }
    }
    if (found) {
      // Takes the mailbox's own spelling: asking for "urgent" where the tag is "Urgent" returns
      // "Urgent".
      out.push_back(OrganiseTag{found->id, found->name});
      continue;
    }
    if (create_missing) {
      // The empty id marks a tag that does not exist yet; the name stays as the caller typed it.
      out.push_back(OrganiseTag{std::nullopt, name});
      continue;
    }
    return Err(no_label_named("tag", name, tags));
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

Json tool_object_schema(Json properties, std::vector<std::string> required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

// Returns a pointer into object, valid only while object lives unchanged. A key whose value is
// JSON null still gives a non-null pointer; nullptr means the key is absent or object is not an
// object.
const Json* arg_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string name_sample(const std::vector<MailLabel>& labels) {
  std::string listed;
  for (size_t i = 0; i < labels.size() && i < kListedTags; ++i) {
    if (i) listed += ", ";
    listed += labels[i].name;
  }
  // The ellipsis shows that names were left out: 40 labels are listed in full, 41 give 40 names
  // and the ellipsis.
  if (labels.size() > kListedTags) listed += ", \xE2\x80\xA6";
  return listed;
}

std::string no_label_named(std::string_view noun, std::string_view name,
                           const std::vector<MailLabel>& labels) {
  const std::string q = "\"" + std::string(name) + "\"";
  const std::string n(noun);
  return "this mailbox has no " + n + " named " + q + ". Its " + n +
         "s are: " + name_sample(labels) +
         ". Use one of them, or pass create_missing true to create " + q;
}

Result<core::ToolOutput, std::string> write_failed(const MailError& error, std::string_view service,
                                                   std::string_view asked,
                                                   std::string_view follow_up,
                                                   std::string_view hint) {
  // A definite failure becomes a plain error. When the outcome is unknown the change may have been
  // made, so the result is an output with ok false and follow-up advice, not an error that invites
  // a blind retry.
  if (!error.outcome_unknown) return Err(error.text());
  core::ToolOutput unknown;
  unknown.ok = false;
  unknown.content = core::unknown_outcome_result(
      "the " + std::string(service) + " was asked to " + std::string(asked) +
          " but did not confirm it (" + error.text() + ")",
      follow_up, hint);
  return unknown;
}

// Reduces text to plain words by cutting at white space and at the characters splits_words names.
// For example, from:"+Acme-Pty" gives from and Acme-Pty.
std::vector<std::string> query_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    size_t start = 0;
    // Only leading signs are dropped, so a hyphen inside a word survives. A word made of nothing
    // but signs is discarded, as is the empty word between two neighbouring separators.
    while (start < word.size() && (word[start] == '+' || word[start] == '-' || word[start] == '~'))
      ++start;
    if (start < word.size()) words.push_back(word.substr(start));
    word.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = unicode::next(text, i);
    if (splits_words(c)) {
      flush();
    } else {
      unicode::append(word, c);
    }
  }
  // The last word has no separator after it, so it has to be flushed here.
  flush();
  return words;
}

Result<std::string, std::string> check_recipient(std::string_view text) {
  const std::string cleaned = clean_field(text);
  if (cleaned.empty() || unicode::count_chars(cleaned) > kMaxRecipientChars)
    return Err(std::string("each recipient must be one email address"));
  auto mailbox = read_mailbox(cleaned);
  if (!mailbox.ok()) {
    switch (mailbox.error()) {
      case MailboxFault::list:
        return Err(std::string("list one recipient per array entry, not a comma-separated string"));
      case MailboxFault::unclosed_quote:
        return Err("\"" + cleaned +
                   "\" opens a quotation mark that is never closed; close the quotes around the "
                   "display name, or leave them out");
      case MailboxFault::malformed:
        return Err("\"" + cleaned + "\" is not a valid email address");
    }
  }
  // The address must be one RFC 5322 reads, and is written as a header
  // writes it (a local part quoted only when it must be). White space
  // outside its quotes is refused, though RFC 5322 allows it around the
  // dots and the "@": written by hand it is more often a slip than meant.
  // A domain name has a dot, which an address for mail across the
  // Internet needs, or is a literal address in brackets.
  auto canonical = canonical_address(mailbox->address);
  bool valid = canonical && !white_space_outside_quotes(mailbox->address);
  if (valid) {
    // Searches from the end because a quoted local part may itself contain an "@"; the last one
    // starts the domain.
    const std::string_view domain = std::string_view(*canonical).substr(canonical->rfind('@') + 1);
    valid = domain.front() == '[' || domain.find('.') != std::string_view::npos;
  }
  if (!valid) return Err("\"" + cleaned + "\" is not a valid email address");
  mailbox->address = std::move(*canonical);
  // Written as a header writes it, so the card shows what is sent.
  return mailbox_text(*mailbox);
}

std::string bare_address(std::string_view text) {
  // The last "<" is used because a quoted display name may hold one too. Without a "<" followed
  // later by a ">", the whole trimmed text is taken as the address.
  const size_t lt = text.rfind('<');
  const size_t gt = text.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt)
    return std::string(unicode::trim_white_space(text.substr(lt + 1, gt - lt - 1)));
  return std::string(unicode::trim_white_space(text));
}

// Stops at the first bad element and leaves the addresses read before it in the list, so callers
// must look at invalid before using addresses. An empty array is valid and gives an empty list;
// whether that is acceptable is for the caller to decide.
RecipientList recipient_list(const Json& array) {
  RecipientList list;
  if (!array.is_array()) {
    list.invalid = true;
    return list;
  }
  for (const auto& element : array) {
    if (!element.is_string()) {
      list.invalid = true;
      return list;
    }
    auto checked = check_recipient(element.get_ref<const std::string&>());
    if (!checked.ok()) {
      list.invalid = true;
      return list;
    }
    list.addresses.push_back(bare_address(*checked));
  }
  return list;
}

std::vector<std::string> pair_lines(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> lines;
  lines.reserve(pairs.size());
  for (const auto& [first, second] : pairs) lines.push_back(first + ": " + second);
  return lines;
}

std::vector<std::string> thread_reference_texts(const std::vector<ThreadReference>& hits) {
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) out.push_back(hit.account_part + "/" + hit.thread_id);
  return out;
}

}  // namespace qm::mail
