/*
 * Puts search criteria, partial listings, dates, sizes and attachments into short English phrases.
 * describe_criteria joins the phrases of the date, folder and quoting helpers with commas.
 * attachment_line either offers an attachment, writing out the account/message/part reference that
 * the saving tool parses again, or says why it cannot be saved, with the reason taken from its
 * name or its size. No state is kept between calls.
 */
#include "mail/rendering.h"

#include <cstdio>
#include <vector>

#include "base/ascii.h"
#include "file-guard/kinds.h"
#include "file-guard/text.h"
#include "mail/text.h"

namespace qm::mail {
namespace {

// "Report.PDF" gives "pdf". A name without a dot and a name ending in one both give an empty
// string, which matches none of the lists in save_refusal_reason.
std::string lowered_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  return ext;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (w == word) return true;
  return false;
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string folder_part(const SearchFolder& folder) {
  if (const auto* known = folder.known()) {
    switch (*known) {
      case SearchFolder::Known::inbox:
        return "in the inbox";
      case SearchFolder::Known::sent:
        return "in sent mail";
      case SearchFolder::Known::drafts:
        return "in drafts";
      case SearchFolder::Known::archive:
        return "archived";
    }
  }
  // Reached when the folder is not a known one, so the name is taken as present without a test;
  // parse sets one or the other.
  return "in " + in_quotes(*folder.name());
}

}  // namespace

SearchFolder SearchFolder::parse(std::string_view name) {
  if (ascii_iequals(name, "inbox")) return Known::inbox;
  if (ascii_iequals(name, "sent")) return Known::sent;
  if (ascii_iequals(name, "drafts")) return Known::drafts;
  if (ascii_iequals(name, "archive")) return Known::archive;
  return named(std::string(name));
}

std::string date_text(std::chrono::year_month_day day) {
  char buf[32];
  // Zero padding gives 5 March 2024 as "2024-03-05", the form the search dates are asked for in.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buf;
}

std::string describe_criteria(const SearchCriteria& c) {
  std::vector<std::string> parts;
  if (c.text) parts.push_back(in_quotes(*c.text));
  if (c.from) parts.push_back("from " + *c.from);
  if (c.to) parts.push_back("to " + *c.to);
  if (c.subject) parts.push_back("subject " + in_quotes(*c.subject));
  if (c.after) parts.push_back("on or after " + date_text(*c.after));
  if (c.before) parts.push_back("before " + date_text(*c.before));
  if (c.folder) parts.push_back(folder_part(*c.folder));
  // Unset and false differ: an unset flag adds no phrase, while false adds "read".
  if (c.unread) parts.push_back(*c.unread ? "unread" : "read");
  if (c.has_attachment)
    parts.push_back(*c.has_attachment ? "with attachments" : "without attachments");
  if (c.starred) parts.push_back(*c.starred ? "starred" : "not starred");
  if (parts.empty()) return "all email";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

// With 20 shown, a total of 57 reads "first 20 of 57 messages"; without a total it reads "first 20
// messages, more exist".
std::string partial_count(const ListingCompleteness& completeness, std::string_view noun) {
  const std::string shown = std::to_string(completeness.shown);
  if (completeness.total)
    return "first " + shown + " of " + std::to_string(*completeness.total) + " " +
           std::string(noun);
  return "first " + shown + " " + std::string(noun) + ", more exist";
}

std::string attachment_size_text(uint64_t bytes) {
  constexpr uint64_t kMiB = 1'048'576;
  if (bytes < kMiB) {
    // Rounds up, so 1,025 bytes read as 2 KB, and the floor of 1 below makes an empty file 1 KB
    // rather than 0.
    const uint64_t kib = bytes / 1024 + (bytes % 1024 ? 1 : 0);
    return std::to_string(kib < 1 ? 1 : kib) + " KB";
  }
  // Tenths of a MiB, rounded half up, in integers: a printf of a double
  // would follow the process locale's decimal mark.
  const auto tenths =
      static_cast<uint64_t>((static_cast<unsigned __int128>(bytes) * 10 + kMiB / 2) / kMiB);
  // 1,572,864 bytes come to 15 tenths, hence "1.5 MB". The 128-bit product above keeps the
  // multiplication by ten from wrapping for a huge count.
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// Chooses the sentence by extension alone and does not test whether the name could be saved after
// all: "a.pdf" would get the last sentence. Call it once file_kind_for_name has found no kind.
std::string save_refusal_reason(std::string_view file_name) {
  const std::string ext = lowered_extension(file_name);
  if (one_of(ext, {"doc", "dot", "xls", "xlt", "ppt", "pot", "pps", "rtf"}))
    return "older Office formats can carry macros and exploits and are never saved; a .docx, "
           ".xlsx, .pptx or PDF copy can be";
  if (one_of(ext, {"docm", "dotm", "xlsm", "xltm", "xlsb", "xlam", "pptm", "potm", "ppsm"}))
    return "macro-enabled Office files are never saved; a .docx, .xlsx, .pptx or PDF copy can be";
  if (one_of(ext, {"gif", "tif", "bmp", "heic", "heif", "webp", "tiff"}))
    return "only PNG and JPEG images can be saved; a JPEG copy can be";
  return "only PDF, PNG, JPEG, Word (.docx), Excel (.xlsx), PowerPoint (.pptx), CSV and text "
         "(.txt) files can be saved";
}

std::string attachment_line(const ThreadAttachment& attachment, std::string_view account_reference,
                            std::string_view message_id) {
  const std::string name = truncate_chars(fileguard::clean_control_chars(attachment.name, 200), 80);
  // The kind is read from the name as it came, since the display name may have been cut at 80
  // characters and lost its extension.
  const auto kind = fileguard::file_kind_for_name(attachment.name);
  if (!kind)
    return "[attachment, cannot be saved: " + name + " (" + save_refusal_reason(attachment.name) +
           ")]";
  if (attachment.size > kMaxAttachmentBytes)
    return "[attachment, cannot be saved: " + name + " (larger than the " +
           std::to_string(kMaxAttachmentBytes / 1'048'576) + " MB limit)]";
  // parse_attachment_ref splits this at the first and the last slash, so a message id may hold
  // slashes but the account and the attachment id may not.
  std::string reference(account_reference);
  reference += '/';
  reference += message_id;
  reference += '/';
  reference += attachment.id;
  return "[attachment: " + name + " (" + std::string(fileguard::doc_kind_label(*kind)) + ", " +
         attachment_size_text(attachment.size) + ") \xE2\x80\x94 to save it, pass " +
         in_quotes(reference) + " to email_save_attachments]";
}

}  // namespace qm::mail
