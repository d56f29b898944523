// Whole Outlook conversations: the listing pages of one conversation up to
// the 250-message cap, each message as plain text with its attachments
// (listed in one batch), and what a reply needs of the newest message.
#include <algorithm>

#include "base/ascii.h"
#include "base/unicode.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/outlook_mail.h"
#include "file-guard/text.h"
#include "mail/json_members.h"
#include "mail/rendering.h"
#include "mail/text.h"
#include "store/schedule.h"

namespace qm::connectors::microsoft {
namespace {

namespace jm = mail::json_members;

// The one attachment type offered as a file; thread_message turns the others into notes in the
// body.
constexpr const char* kFileAttachment = "#microsoft.graph.fileAttachment";

// A missing or non-boolean member counts as false.
bool is_true(const Json& object, const char* key) {
  const Json* value = jm::member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

// Compared as text, like the search page's dates; a message without a date sorts as the oldest.
std::string listing_date_key(const Json& message) {
  return jm::text_member(message, "receivedDateTime").value_or("");
}

// Accepts a non-negative integer in either of the JSON library's integer forms; -1, 2.5 or a
// string gives nothing.
std::optional<uint64_t> whole_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0)
    return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view end) {
  // The length test runs first, so the subtraction cannot wrap round when the text is shorter than
  // the ending.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// Doubles each apostrophe, as OData requires inside a quoted string: a'b is sent as 'a''b'. It
// asks for no order, so a caller that needs one must sort the messages itself.
QueryPairs thread_query(std::string_view conversation_id, std::string_view select) {
  std::string quoted;
  for (char c : conversation_id) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return {{"$filter", "conversationId eq '" + quoted + "'"},
          {"$select", std::string(select)},
          {"$top", "50"}};
}

// Gives the bare address when there is no name or the name only repeats the address, ignoring
// case, and otherwise the quoted name with the address in angle brackets. A recipient without an
// address gives nothing.
std::optional<std::string> format_address(const Json& recipient) {
  const Json& address = jm::member_or_null(recipient, "emailAddress");
  auto text = jm::text_member(address, "address");
  if (!text) return std::nullopt;
  const std::string bare(unicode::trim_white_space(*text));
  if (bare.empty()) return std::nullopt;
  std::string name;
  const std::string given = jm::text_member(address, "name").value_or("");
  for (size_t i = 0; i < given.size();) {
    const char32_t c = unicode::next(given, i);
    // Quotes, backslashes and control characters are left out because the name is put between
    // quotes below, where they could end it early or break the line. Ann "A" Lee becomes "Ann A
    // Lee".
    if (c == '"' || c == '\\' || unicode::is_control(c)) continue;
    unicode::append(name, c);
  }
  name = std::string(unicode::trim_white_space(name));
  if (name.empty() || ascii_iequals(name, bare)) return bare;
  return "\"" + name + "\" <" + bare + ">";
}

// Recipients without a usable address are passed over; if none remain the result is absent, not an
// empty string.
std::optional<std::string> join_addresses(const Json& recipients) {
  if (!recipients.is_array()) return std::nullopt;
  std::string out;
  for (const Json& recipient : recipients) {
    auto one = format_address(recipient);
    if (!one) continue;
    if (!out.empty()) out += ", ";
    out += *one;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A date that cannot be parsed is still shown as Graph wrote it, cut to 40 characters.
std::optional<std::string> received_date_text(const Json& message, const mail::Zone& zone) {
  auto text = jm::text_member(message, "receivedDateTime");
  if (!text) return std::nullopt;
  if (auto at = mail::parse_rfc3339(*text)) return mail::format_date_time(*at, zone);
  return mail::truncate_chars(*text, 40);
}

const mail::Zone& computer_zone() { return store::local_zone(); }

// Takes the message and, if one was fetched, the answer listing its attachments; a null answer
// simply means none are shown. File attachments become entries with their ids, and other kinds
// become notes at the end of the body.
mail::ThreadMessage thread_message(const Json& message, const Json* attachments,
                                   const mail::Zone& zone) {
  mail::ThreadMessage out;
  std::vector<std::string> notes;
  const Json* listed = attachments ? jm::member(*attachments, "value") : nullptr;
  if (listed && listed->is_array()) {
    for (const Json& item : *listed) {
      const auto type = jm::text_member(item, "@odata.type");
      if (type && *type == kFileAttachment) {
        auto id = jm::text_member(item, "id");
        if (!id) continue;
        out.attachments.push_back({std::move(*id), jm::text_member(item, "name").value_or(""),
                                   whole_count(jm::member_or_null(item, "size")).value_or(0)});
        continue;
      }
      // The name ends up in the message body, so control characters are cleaned out before it is
      // cut to 80 characters.
      const std::string name = mail::truncate_chars(
          fileguard::clean_control_chars(jm::text_member(item, "name").value_or(""), 200), 80);
      const char* what = type && ends_with(*type, "referenceAttachment")
                             ? "a link to a file in OneDrive or SharePoint, not a file in the email"
                             : "an attached email or calendar item, not a file";
      notes.push_back("[attachment, skipped: " + name + " (" + what + ")]");
    }
  }
  const Json& body = jm::member_or_null(message, "body");
  out.body = jm::text_member(body, "content").value_or("");
  const auto type = jm::text_member(body, "contentType");
  // Only HTML is converted; other content is kept as it came.
  if (type && type->size() == 4 && ascii_iequals(*type, "html"))
    out.body = mail::html_to_text(out.body);
  // Added after the conversion, so an attachment name holding markup is not parsed as HTML.
  for (const auto& note : notes) out.body += "\n" + note;
  out.id = jm::text_member(message, "id").value_or("");
  out.from = format_address(jm::member_or_null(message, "from"));
  out.to = join_addresses(jm::member_or_null(message, "toRecipients"));
  out.cc = join_addresses(jm::member_or_null(message, "ccRecipients"));
  out.date = received_date_text(message, zone);
  out.subject = jm::text_member(message, "subject");
  return out;
}

mail::ReplyContext reply_context_from_message(const Json& message) {
  mail::ReplyContext out;
  out.from = format_address(jm::member_or_null(message, "from"));
  out.to = join_addresses(jm::member_or_null(message, "toRecipients"));
  out.reply_to = join_addresses(jm::member_or_null(message, "replyTo"));
  out.subject = jm::text_member(message, "subject");
  // This is Graph's id of the message, not the Message-ID header of the email.
  out.in_reply_to = jm::text_member(message, "id");
  return out;
}

// Takes the pages in the order they were fetched. The total is read from the first page only,
// while the next link is replaced every time, so a last page without one ends the listing. A page
// without a list marks the whole thread malformed for good.
void ThreadPages::add(const Json& page) {
  if (first_) {
    total_ = whole_count(jm::member_or_null(page, "@odata.count"));
    first_ = false;
  }
  ++pages_;
  const Json& value = jm::member_or_null(page, "value");
  if (value.is_array()) {
    for (const Json& message : value) messages_.push_back(message);
  } else {
    malformed_ = true;
  }
  next_ = jm::text_member(page, "@odata.nextLink");
}

// Gives a link only while another page is wanted: none after a malformed page, once the message
// cap is reached, or at the page limit.
std::optional<std::string> ThreadPages::next_link() const {
  if (next_ && !malformed_ && messages_.size() < kThreadCap && pages_ < kThreadMostPages)
    return next_;
  return std::nullopt;
}

std::optional<std::string> ThreadPages::fault() const {
  if (malformed_)
    return std::string(
        "Microsoft Graph answered a page of this thread's messages that holds no list of "
        "messages, so the thread could not be read; try again later");
  // The page limit is a fault only if the cap was not reached, as when Graph keeps sending short
  // or empty pages. Stopping at the cap is an ordinary cut, which finish reports.
  if (next_ && messages_.size() < kThreadCap && pages_ >= kThreadMostPages)
    return "Microsoft Graph still named another page of this thread's messages after " +
           std::to_string(pages_) + " pages (" + std::to_string(messages_.size()) +
           " messages), so Quenmoor stopped asking and the thread could not be read; try again "
           "later";
  return std::nullopt;
}

// Moves the collected messages out, so it is called once and after next_link and fault, which both
// count them.
std::vector<Json> ThreadPages::finish(mail::ListingCompleteness& completeness) {
  std::vector<Json> out = std::move(messages_);
  // Exactly 250 messages with no next link is a complete thread; the same 250 with a next link is
  // a cut one.
  if (!next_ && out.size() <= kThreadCap) {
    completeness = mail::ListingCompleteness::complete();
  } else {
    // The cut comes before the sort, so it keeps the first messages Graph listed, which need not
    // be the oldest or the newest.
    if (out.size() > kThreadCap) out.resize(kThreadCap);
    // Graph's total is passed on only when it exceeds the cap: 312 is reported, while 250 beside a
    // next link would contradict the cut and is left out.
    completeness = mail::ListingCompleteness::cut_at(
        kThreadCap, total_ && *total_ > kThreadCap ? total_ : std::nullopt);
  }
  // Oldest first, in the order a thread is read; reply_context depends on it to find the newest
  // message at the end.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return listing_date_key(a) < listing_date_key(b);
  });
  return out;
}

Result<std::vector<Json>, MicrosoftError> MicrosoftConnector::list_thread_messages(
    const store::ConnectedAccount& account, const std::string& conversation_id, const char* select,
    mail::ListingCompleteness& completeness, const CancellationToken& stop) const {
  QueryPairs query = thread_query(conversation_id, select);
  // Asks Graph for the total that ThreadPages::add reads from the first page.
  query.emplace_back("$count", "true");
  auto page =
      graph_request(account, router::HttpMethod::get, "/me/messages", query, std::nullopt, stop);
  if (!page.ok()) return Err(std::move(page).error());
  ThreadPages pages;
  pages.add(*page);
  while (auto next = pages.next_link()) {
    auto more = graph_send_guarded(account, *next, stop);
    if (!more.ok()) return Err(std::move(more).error());
    pages.add(*more);
  }
  // The loop also ends on a malformed page or at the page limit, so this must come before finish,
  // or a partial thread could pass for a whole one.
  if (auto fault = pages.fault()) return Err(MicrosoftError(std::move(*fault)));
  return pages.finish(completeness);
}

mail::MailResult<mail::MailThread> MicrosoftConnector::read_thread(
    const mail::ConnectedAccount& account, const std::string& thread_id,
    const CancellationToken& stop) {
  mail::MailThread thread;
  auto messages =
      list_thread_messages(account, thread_id, kThreadSelect, thread.completeness, stop);
  if (!messages.ok()) return Err(mail_error(messages.error()));
  if (messages->empty()) return Err(mail::MailError::failure("this mailbox has no such thread"));
  std::vector<BatchRequest> requests;
  // Keeps the message index behind each request, since messages without attachments make none. If
  // messages 1 and 3 of four have attachments, owners is {1, 3} and the second answer goes to
  // message 3.
  std::vector<size_t> owners;
  for (size_t i = 0; i < messages->size(); ++i) {
    const Json& message = (*messages)[i];
    if (!is_true(message, "hasAttachments")) continue;
    auto id = jm::text_member(message, "id");
    if (!id) return Err(mail::MailError::failure("Outlook listed a message without an id"));
    // The id goes into the request path below, so an unfit one fails the read before the batch is
    // sent.
    if (auto checked = check_outlook_id(mail::IdKind::message, *id); !checked.ok())
      return Err(mail::MailError::failure(checked.error()));
    requests.push_back(
        {"/me/messages/" + *id + "/attachments?$select=id,name,size", std::nullopt, "GET"});
    owners.push_back(i);
  }
  std::vector<const Json*> listings(messages->size(), nullptr);
  // Declared outside the block because listings points into these bodies; it must outlive the last
  // loop and not change once the pointers are taken.
  std::vector<BatchOutcome> outcomes;
  if (!requests.empty()) {
    auto batch = graph_batch(account, requests, stop);
    if (!batch.ok()) return Err(mail_error(batch.error()));
    outcomes = std::move(*batch);
    for (size_t k = 0; k < outcomes.size(); ++k) {
      // One failed listing fails the whole read, so a message is never shown as if it had no
      // attachments.
      if (!outcomes[k].ok())
        return Err(mail::MailError::failure("could not list a message's attachments",
                                            {outcomes[k].error.text()}));
      listings[owners[k]] = &outcomes[k].body;
    }
  }
  const mail::Zone& zone = computer_zone();
  for (size_t i = 0; i < messages->size(); ++i)
    thread.messages.push_back(thread_message((*messages)[i], listings[i], zone));
  return thread;
}

mail::MailResult<mail::ReplyContext> MicrosoftConnector::reply_context(
    const mail::ConnectedAccount& account, const std::string& thread_id,
    const CancellationToken& stop) {
  mail::ListingCompleteness completeness;
  auto messages = list_thread_messages(account, thread_id, kReplySelect, completeness, stop);
  if (!messages.ok()) return Err(mail_error(messages.error()));
  // A cut thread keeps only the messages Graph listed first, so its newest may be absent; refusing
  // avoids a reply to the wrong message.
  if (completeness.cut) {
    return Err(mail::MailError::failure(
        "this thread is too long to read in full (" +
        mail::partial_count(completeness, "messages") +
        "), so its latest message could not be found to reply to; reply in Outlook"));
  }
  // The list runs oldest first, so the walk starts at the back. Drafts have not been sent and are
  // passed over; a thread that is empty or holds only drafts falls through to the error.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (is_true(*it, "isDraft")) continue;
    return reply_context_from_message(*it);
  }
  return Err(mail::MailError::failure("thread has no messages"));
}

}  // namespace qm::connectors::microsoft
