// Outlook drafts, replies and sends. A message goes out only as the draft
// Outlook saved, read back just before `/send` and held to what the user
// approved; every write goes on a connection of its own and is never sent
// twice, and a `/send` whose answer was lost is looked for once instead of
// being called failed.
#include <algorithm>

#include "base/ascii.h"
#include "base/unicode.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/outlook_mail.h"
#include "mail/addresses.h"
#include "mail/json_members.h"

namespace qm::connectors::microsoft {
namespace {

namespace jm = mail::json_members;
using mail::MailError;
using router::HttpMethod;

// Strips each leading and trailing quotation mark, matched or not: `""Ann"` gives `Ann`, and text
// made of nothing but quotes ends empty. The result is a view into the caller's text, so that text
// has to outlive it.
std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Turns CRLF and a lone CR into LF, so that bodies differing in nothing but their line endings
// compare equal in check_saved_draft: "a\r\nb\rc" becomes "a\nb\nc". A line break added or lost at
// the end still counts as a difference.
std::string lf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Steps over the LF of a CRLF pair, which would otherwise turn one line break into two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The id is joined into the path unescaped, so it must already have passed outlook_id or
// check_outlook_id.
std::string message_path(const std::string& id) { return "/me/messages/" + id; }

}  // namespace

// Tries the mailbox parser first and splits by hand at the angle brackets where that refuses the
// text. It has no failure result: text without a usable `<...>` at its end goes out whole as the
// address, for Graph to accept or refuse.
Json recipient_json(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  // The tools hand recipients on as RFC 5322 mailboxes: a quoted name may
  // hold commas and escaped quotation marks, which Graph takes unquoted.
  if (auto mailbox = mail::read_mailbox(trimmed); mailbox.ok()) {
    Json email{{"address", mailbox->address}};
    if (!mailbox->display_name.empty()) email["name"] = mailbox->display_name;
    return Json{{"emailAddress", std::move(email)}};
  }
  const size_t open = trimmed.rfind('<');
  if (open == std::string_view::npos || open + 1 == trimmed.size() || trimmed.back() != '>')
    return Json{{"emailAddress", {{"address", std::string(trimmed)}}}};
  const std::string name(
      unicode::trim_white_space(trim_quotes(unicode::trim_white_space(trimmed.substr(0, open)))));
  std::string_view address = trimmed.substr(open + 1);
  while (!address.empty() && address.back() == '>') address.remove_suffix(1);
  Json email{{"address", std::string(unicode::trim_white_space(address))}};
  if (!name.empty()) email["name"] = name;
  return Json{{"emailAddress", std::move(email)}};
}

Json recipients_json(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& text : texts) out.push_back(recipient_json(text));
  return out;
}

// The blind copies are written as an explicit empty list and the body as plain text, the two
// things the later checks demand of the saved draft.
Json new_message_json(const mail::OutgoingMessage& message) {
  return Json{{"subject", message.subject},
              {"body", {{"contentType", "Text"}, {"content", message.body}}},
              {"toRecipients", recipients_json(message.to)},
              {"ccRecipients", recipients_json(message.cc)},
              {"bccRecipients", Json::array()}};
}

// The empty cc and bcc lists matter here: Graph leaves a property missing from a PATCH as it was,
// so leaving them out would keep whatever createReply had filled in.
Json reply_update_json(const mail::ReplyDraft& reply, const std::string& body) {
  return Json{{"subject", reply.subject},
              {"body", {{"contentType", "Text"}, {"content", body}}},
              {"toRecipients", recipients_json(reply.to)},
              {"ccRecipients", Json::array()},
              {"bccRecipients", Json::array()}};
}

// Without a value the member is left out rather than sent as null. Callers set it before the write
// that carries the JSON.
void set_internet_message_id(Json& message, const std::optional<std::string>& message_id) {
  if (message_id) message["internetMessageId"] = *message_id;
}

// Reduces Graph's recipient objects to bare addresses, trimmed and in lower case, so that display
// names play no part in the comparison. Order and repeats are kept; callers sort. Anything but an
// array gives an empty list.
std::vector<std::string> recipient_addresses(const Json& recipients) {
  std::vector<std::string> out;
  if (!recipients.is_array()) return out;
  for (const Json& recipient : recipients) {
    if (!recipient.is_object()) continue;
    const Json& email = jm::member_or_null(recipient, "emailAddress");
    if (!email.is_object()) continue;
    auto address = jm::text_member(email, "address");
    if (!address) continue;
    std::string normal(unicode::trim_white_space(*address));
    for (char& c : normal) c = ascii_lower(c);
    out.push_back(std::move(normal));
  }
  return out;
}

std::vector<std::string> approved_addresses(const std::vector<std::string>& texts) {
  auto out = recipient_addresses(recipients_json(texts));
  std::sort(out.begin(), out.end());
  return out;
}

// Compares sorted lists, not sets: order is ignored, so [a, b] matches [b, a], but [a, a] does not
// match [a], and an address that went from to into cc is refused. A saved blind copy fails the
// check, since an approval has no place for one.
Result<void, std::string> check_saved_recipients(const Json& saved,
                                                 const std::vector<std::string>& to,
                                                 const std::vector<std::string>& cc) {
  const auto saved_sorted = [&saved](const char* key) {
    auto out = recipient_addresses(saved.is_object() ? jm::member_or_null(saved, key) : Json());
    std::sort(out.begin(), out.end());
    return out;
  };
  if (saved_sorted("toRecipients") != approved_addresses(to) ||
      saved_sorted("ccRecipients") != approved_addresses(cc) ||
      !saved_sorted("bccRecipients").empty())
    return Err(std::string(kRecipientsNotApproved));
  return {};
}

// Holds a saved message to the approval: recipients first, then subject, body type and text. It
// runs on the answer to the write and again on the draft read back before sending. A missing
// subject counts as an empty one, but a body without content or type is refused.
Result<void, std::string> check_saved_draft(const Json& saved, const ApprovedMessage& approved) {
  if (auto recipients = check_saved_recipients(saved, approved.to, approved.cc); !recipients.ok())
    return recipients;
  const auto subject = saved.is_object() ? jm::text_member(saved, "subject") : std::nullopt;
  // When `saved` is no object, `body` refers to `saved` itself; the next two lines then find no
  // object either, and the check fails without reading a member.
  const Json& body = saved.is_object() ? jm::member_or_null(saved, "body") : saved;
  const auto content = body.is_object() ? jm::text_member(body, "content") : std::nullopt;
  const auto type = body.is_object() ? jm::text_member(body, "contentType") : std::nullopt;
  // The type is compared without regard to case because "Text" is what was sent and Graph may
  // answer "text". An HTML body is refused even if its content happened to match.
  if (subject.value_or("") != approved.subject || !content || !type ||
      !ascii_iequals(*type, "text") || lf_lines(*content) != lf_lines(approved.body))
    return Err(std::string(kDraftNotApproved));
  return {};
}

// Sends one write through mail_write_once and passes on whether its outcome is known. With no
// connected account no request goes out, so that failure is marked as certain.
GraphOutcome MicrosoftConnector::graph_write(const store::ConnectedAccount& account,
                                             HttpMethod method, std::string_view path,
                                             const std::optional<Json>& body,
                                             const CancellationToken& stop) const {
  auto id = connected_account(account);
  if (!id.ok()) return {Err(std::move(id).error()), false};
  return graph_.mail_write_once(*id, method, graph_.base() + std::string(path), body, stop);
}

// Once the write has succeeded a draft exists, so an answer without a usable id is still a
// success, reported as "unknown"; an error would wrongly suggest that nothing was saved.
mail::MailResult<std::string> MicrosoftConnector::create_draft(
    const mail::ConnectedAccount& account, const mail::OutgoingMessage& message,
    const CancellationToken& stop) {
  auto saved =
      graph_write(account, HttpMethod::post, "/me/messages", new_message_json(message), stop);
  if (!saved.result.ok()) return Err(mail_error(saved.result.error()));
  return outlook_id(jm::member_or_null(*saved.result, "id")).value_or("unknown");
}

// Makes a reply in two writes: createReply lets Outlook build a draft tied to the answered
// message, then a PATCH replaces its subject, text and recipients. The result is the JSON the
// PATCH answered, which callers check or take the id from. If the PATCH fails, the first draft
// stays in the mailbox, as nothing here deletes it.
mail::MailResult<Json> MicrosoftConnector::create_reply(
    const store::ConnectedAccount& account, const mail::ReplyDraft& reply, const std::string& body,
    const std::optional<std::string>& message_id, const CancellationToken& stop) const {
  if (!reply.in_reply_to)
    return Err(MailError::failure("the thread's latest message has no id to reply to"));
  // Checked before any request, because the id becomes part of the path.
  if (auto checked = check_outlook_id(mail::IdKind::message, *reply.in_reply_to); !checked.ok())
    return Err(MailError::failure(checked.error()));
  auto made = graph_write(account, HttpMethod::post,
                          message_path(*reply.in_reply_to) + "/createReply", std::nullopt, stop);
  if (!made.result.ok()) return Err(mail_error(made.result.error()));
  const Json& id_member = jm::member_or_null(*made.result, "id");
  // A missing id and a string that outlook_id refuses give different errors. Either ends the reply
  // here, since the PATCH has no path without the id.
  if (!id_member.is_string())
    return Err(MailError::failure("Outlook created a reply without an id"));
  auto id = outlook_id(id_member);
  if (!id) return Err(MailError::failure("not an Outlook id"));
  Json update = reply_update_json(reply, body);
  set_internet_message_id(update, message_id);
  auto patched = graph_write(account, HttpMethod::patch, message_path(*id), update, stop);
  if (!patched.result.ok()) return Err(mail_error(patched.result.error()));
  return std::move(*patched.result);
}

// Stops after the two writes of create_reply and passes no internet message id. Nothing is sent,
// so there is no check against an approval, and an unusable id becomes "unknown" as in
// create_draft.
mail::MailResult<std::string> MicrosoftConnector::create_reply_draft(
    const mail::ConnectedAccount& account, const std::string&, const mail::ReplyDraft& reply,
    const std::string& body, const CancellationToken& stop) {
  auto updated = create_reply(account, reply, body, std::nullopt, stop);
  if (!updated.ok()) return Err(std::move(updated).error());
  return outlook_id(jm::member_or_null(*updated, "id")).value_or("unknown");
}

// Runs at most twice. The first pass reads the draft and its attachments and succeeds if there are
// none. With drop_copies it may instead delete inline ones, and the second pass then reads draft
// and listing afresh and refuses if anything is still attached. Success therefore rests on a
// listing that came back empty, not on the deletions having been accepted.
mail::MailResult<void> MicrosoftConnector::check_draft_before_send(
    const store::ConnectedAccount& account, const std::string& id, const ApprovedMessage& approved,
    bool drop_copies, const CancellationToken& stop) const {
  for (int pass = 0;; ++pass) {
    auto draft = graph_request(account, HttpMethod::get, message_path(id),
                               {{"$select", kDraftSelect}}, std::nullopt, stop);
    if (!draft.ok())
      return Err(mail_error(draft.error())
                     .within("could not read the draft back before sending, "
                             "so nothing was sent; the draft is in Drafts"));
    if (auto checked = check_saved_draft(*draft, approved); !checked.ok())
      return Err(MailError::failure(checked.error()));
    // Compared with an exact true, so a missing or null member refuses the send just as false
    // does.
    if (jm::member_or_null(*draft, "isDraft") != Json(true))
      return Err(MailError::failure(kDraftNotApproved));
    auto listing =
        graph_request(account, HttpMethod::get, message_path(id) + "/attachments",
                      {{"$select", "id,isInline"}, {"$top", std::to_string(kDraftAttachmentsCap)}},
                      std::nullopt, stop);
    if (!listing.ok())
      return Err(mail_error(listing.error())
                     .within("could not read the draft back before sending, "
                             "so nothing was sent; the draft is in Drafts"));
    const Json& value = jm::member_or_null(*listing, "value");
    // A next link means the page does not show every attachment. The unseen ones can't be judged,
    // so the send is refused instead of paging on.
    if (!value.is_array() || jm::member(*listing, "@odata.nextLink"))
      return Err(MailError::failure(kDraftNotApproved));
    if (value.empty()) return {};
    // Outlook copies the answered message's inline parts onto a reply;
    // the user approved the text alone. Any other file is not Outlook's
    // doing, and refuses the send.
    if (!drop_copies || pass > 0) return Err(MailError::failure(kDraftNotApproved));
    // Attachments are checked and deleted one at a time, in listing order. If the second of two is
    // an ordinary file, the first is already gone from the draft when the send is refused.
    for (const Json& attachment : value) {
      auto attachment_id =
          attachment.is_object() ? outlook_id(jm::member_or_null(attachment, "id")) : std::nullopt;
      if (!attachment_id || jm::member_or_null(attachment, "isInline") != Json(true))
        return Err(MailError::failure(kDraftNotApproved));
      if (stop.cancelled()) return Err(MailError::failure("the tool call was stopped"));
      auto dropped =
          graph_write(account, HttpMethod::delete_,
                      message_path(id) + "/attachments/" + *attachment_id, std::nullopt, stop);
      // A deletion that failed, or whose answer was lost, refuses the send; its error text goes
      // along as detail.
      if (!dropped.result.ok())
        return Err(MailError::failure(kDraftNotApproved, {dropped.result.error().text()}));
    }
  }
}

// Sends a draft that already exists, in a fixed order: id shape, read-back, stop check, one
// `/send`, and a single look if the answer was lost. An ordinary failure means the send did not go
// through, while unknown_outcome means that it may have; callers must not treat the two alike.
mail::MailResult<mail::SentMessage> MicrosoftConnector::send_saved_draft(
    const store::ConnectedAccount& account, const std::string& id, const ApprovedMessage& approved,
    bool drop_copies, const CancellationToken& stop) const {
  if (auto checked = check_outlook_id(mail::IdKind::message, id); !checked.ok())
    return Err(MailError::failure(checked.error()));
  if (auto held = check_draft_before_send(account, id, approved, drop_copies, stop); !held.ok())
    return Err(std::move(held).error());
  if (stop.cancelled())
    return Err(
        MailError::failure("the tool call was stopped; nothing was sent, the draft is in "
                           "Drafts"));
  auto sent =
      graph_write(account, HttpMethod::post, message_path(id) + "/send", std::nullopt, stop);
  // No thread id is taken from the answer to `/send`, hence "unknown"; `send` fills it in from the
  // message it saved earlier.
  if (sent.result.ok()) return mail::SentMessage{id, "unknown"};
  const MicrosoftError& failure = sent.result.error();
  // A failure whose outcome is known needs no look, so it goes back as an ordinary error.
  if (!sent.outcome_unknown) return Err(mail_error(failure));
  // The request may have gone out: a second send would be a duplicate, so
  // the message is looked for once under its id, which a send keeps.
  mail::pause_on(timer_, kSendLookPause, stop);
  // A stop during the pause is reported as an unknown outcome and not as stopped, because the
  // message may already have gone out.
  if (stop.cancelled()) return Err(MailError::unknown_outcome(kSendUnknown, {failure.text()}));
  auto found = graph_request(account, HttpMethod::get, message_path(id),
                             {{"$select", "id,isDraft,conversationId"}}, std::nullopt, stop);
  // Failing to find the message proves neither that it went nor that it stayed, so the outcome
  // remains unknown and both errors are kept.
  if (!found.ok()) {
    return Err(MailError::unknown_outcome(
        kSendUnknown,
        {failure.text(), "the message could not be looked for: " + found.error().text()}));
  }
  // An explicit false is the one answer taken as proof of sending. True or a missing member leaves
  // the outcome unknown, as the send may still be under way.
  if (jm::member_or_null(*found, "isDraft") == Json(false))
    return mail::SentMessage{
        id, outlook_id(jm::member_or_null(*found, "conversationId")).value_or("unknown")};
  return Err(MailError::unknown_outcome(kSendUnknown, {failure.text()}));
}

// Saves the message as a draft, checks the answer, then hands the id to send_saved_draft, which
// reads the draft again. drop_copies is false because a new message has no answered message to
// inherit parts from, so any attachment found refuses the send.
mail::MailResult<mail::SentMessage> MicrosoftConnector::send(
    const mail::ConnectedAccount& account, const mail::OutgoingMessage& message,
    const std::optional<std::string>& message_id, const CancellationToken& stop) {
  Json json = new_message_json(message);
  set_internet_message_id(json, message_id);
  auto saved = graph_write(account, HttpMethod::post, "/me/messages", json, stop);
  if (!saved.result.ok()) return Err(mail_error(saved.result.error()));
  auto id = outlook_id(jm::member_or_null(*saved.result, "id"));
  if (!id)
    return Err(MailError::failure("Outlook saved the message without an id; nothing was sent"));
  const ApprovedMessage approved{message.to, message.cc, message.subject, message.body};
  // Checks the answer to the save itself, so a mismatch shows before any further request is made.
  if (auto checked = check_saved_draft(*saved.result, approved); !checked.ok())
    return Err(MailError::failure(checked.error()));
  auto sent = send_saved_draft(account, *id, approved, false, stop);
  if (!sent.ok()) return sent;
  // The conversation id from the saved draft replaces the "unknown" of an ordinary send; without a
  // usable one, the value from send_saved_draft stays.
  if (auto thread = outlook_id(jm::member_or_null(*saved.result, "conversationId")))
    sent->thread_id = *thread;
  return sent;
}

// Follows the same path as `send`, with two differences: the approved cc list is empty, matching
// what reply_update_json writes, and drop_copies is true because createReply can bring inline
// parts along. The thread id is not returned, just the message id.
mail::MailResult<std::string> MicrosoftConnector::send_reply(
    const mail::ConnectedAccount& account, const std::string&, const mail::ReplyDraft& reply,
    const std::string& body, const std::optional<std::string>& message_id,
    const CancellationToken& stop) {
  auto updated = create_reply(account, reply, body, message_id, stop);
  if (!updated.ok()) return Err(std::move(updated).error());
  auto id = outlook_id(jm::member_or_null(*updated, "id"));
  if (!id)
    return Err(MailError::failure("Outlook saved the reply without an id; nothing was sent"));
  const ApprovedMessage approved{reply.to, {}, reply.subject, body};
  if (auto checked = check_saved_draft(*updated, approved); !checked.ok())
    return Err(MailError::failure(checked.error()));
  auto sent = send_saved_draft(account, *id, approved, true, stop);
  if (!sent.ok()) return Err(std::move(sent).error());
  return std::move(sent->message_id);
}

}  // namespace qm::connectors::microsoft
