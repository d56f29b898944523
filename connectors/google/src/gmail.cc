// The Gmail mail back end: search and thread reads, drafts and sends,
// labels and organising, attachments.
#include "base/json_limits.h"
#include "base/random.h"
#include "connectors_common/http.h"
#include "connectors_google/connector.h"
#include "connectors_google/gmail_labels.h"
#include "connectors_google/gmail_message.h"
#include "connectors_google/records.h"
#include "connectors_google/tokens.h"
#include "mail/accounts.h"
#include "mail/fan_out.h"
#include "mail/json_members.h"

namespace qm::connectors::google {
namespace {

using mail::MailError;
using mail::MailResult;

using mail::Task;

constexpr const char* kOrganiseHint =
    "Gmail uses labels, not folders: email_list_folders lists its labels, and both a folder and a "
    "tag in email_organise are a Gmail label.";

// One path segment: everything but letters, digits, "-", "_" and "~"
// percent-encoded, so an id can never add a segment or climb one.
std::string segment(std::string_view id) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : id) {
    // Made unsigned first, because a negative char would be shifted to a negative index into kHex.
    // A dot is 0x2E, so its high half 2 and low half 14 give "%2E", and an id of ".." becomes
    // "%2E%2E".
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

using mail::json_members::member_or_null;
using mail::json_members::text_member;

MailError within(const GoogleError& error, std::string context) {
  return mail_error(error).within(std::move(context));
}

// Works on the message text, into which google_api_error writes the status and the start of the
// body. Both are searched because Gmail may report a rate limit as a 403 whose body names
// rateLimitExceeded, as well as with a 429.
bool rate_limited(const GoogleError& error) {
  return error.message.find("429") != std::string::npos ||
         error.message.find("rateLimitExceeded") != std::string::npos;
}

MailError stopped() { return MailError::failure("the request was stopped"); }

using mail::ordered_window;
using mail::run_on_long;

// For a task that ended without a result of its own, as opposed to one that came back with an
// error from Google.
std::string outcome_failure(const char* what) {
  return std::string(what) + " did not finish (the work was stopped or failed)";
}

}  // namespace

mail::MailProviderInfo GoogleConnector::info() const {
  return {"gmail", "Gmail", kGmailWebLink, kOrganiseHint};
}

Result<void, std::string> GoogleConnector::check_id(mail::IdKind kind,
                                                    const std::string& id) const {
  return check_gmail_id(kind, id);
}

Result<void, std::string> GoogleConnector::organise_permission(
    const mail::ConnectedAccount& account) const {
  if (mail::has_scope(account, kGmailModifyScope)) return {};
  return Err(account.email +
             " has not given Quenmoor permission to organise email (it was connected before "
             "organising was added, or that permission was unticked). Ask the user to open "
             "Connections and reconnect this account, then try again. Nothing was changed");
}

Result<void, std::string> GoogleConnector::check_organise(
    const mail::OrganiseRequest& request) const {
  // The same plan that organise builds, made here only for its error, so a request that cannot be
  // planned is refused before a label is created or a thread is changed.
  auto plan = label_change_plan(request);
  if (!plan.ok()) return Err(std::move(plan).error());
  return {};
}

Result<std::vector<mail::MailLabel>, GoogleError> GoogleConnector::list_gmail_labels(
    std::string_view account, const CancellationToken& stop) const {
  auto reply = get_json(account, gmail_base() + "/labels", {}, stop);
  if (!reply.ok()) return Err(std::move(reply).error());
  return parse_label_list(*reply);
}

// Lists the matching threads first and then reads the headers of each, because the summaries are
// made from both. One failed read fails the whole search, so a returned page has no silent gaps.
MailResult<mail::SearchPage> GoogleConnector::search(const mail::ConnectedAccount& account,
                                                     const mail::SearchCriteria& criteria,
                                                     uint32_t max_results,
                                                     const std::optional<std::string>& page_token,
                                                     const CancellationToken& stop) {
  QueryPairs pairs = {{"q", gmail_search_query(criteria)},
                      {"maxResults", std::to_string(max_results)}};
  // The thread list filters by label id, not by name, so a named folder costs one more request to
  // look its id up. An unknown name ends the search here instead of widening it to all mail.
  if (criteria.folder && criteria.folder->name()) {
    auto labels = list_gmail_labels(account.email, stop);
    if (!labels.ok()) return Err(mail_error(labels.error()));
    auto id = label_id_by_name(*labels, *criteria.folder->name());
    if (!id.ok()) return Err(MailError::failure(std::move(id).error()));
    pairs.emplace_back("labelIds", std::move(*id));
  }
  if (page_token) pairs.emplace_back("pageToken", *page_token);
  auto reply = get_json(account.email, gmail_base() + "/threads", pairs, stop);
  if (!reply.ok()) return Err(mail_error(reply.error()));
  mail::SearchPage page;
  // An empty token counts as no token, so the caller is not sent after a further page that does
  // not exist.
  if (auto next = text_member(*reply, "nextPageToken"); next && !next->empty())
    page.next_page_token = next;
  const auto items = thread_list_items(member_or_null(*reply, "threads"), max_results);

  // Each read runs on a copy of this connector, so a read left behind by a
  // stopped search never reaches back into a connector that is gone.
  auto self = std::make_shared<GoogleConnector>(hosts_, keychain_, runtime_, timer_, api_);
  const std::string address = account.email;
  std::optional<MailError> failed;
  using Read = Result<Json, GoogleError>;
  const bool whole = ordered_window<Read>(
      items.size(), kSearchReads,
      [&](size_t i) {
        // Built before the task starts, so that the task captures only copies. items is a local of
        // this call, and a read left behind by a stop must not touch it.
        const std::string url = gmail_base() + "/threads/" + segment(items[i].id);
        return runtime_.long_task([self, address, url](const CancellationToken& token) {
          return self->get_json(address, url,
                                {{"format", "metadata"},
                                 {"metadataHeaders", "Subject"},
                                 {"metadataHeaders", "From"},
                                 {"metadataHeaders", "Date"}},
                                token);
        });
      },
      [&](size_t i, StepOutcome<Read>&& outcome) {
        // Each path that returns false sets failed first. That is how the code after the window
        // tells the two endings apart: a window that is not whole with no failure recorded is
        // reported as stopped.
        if (!outcome.ok()) {
          failed = MailError::failure(outcome_failure("a thread read"));
          return false;
        }
        Read& read = outcome.value();
        if (!read.ok()) {
          failed = mail_error(read.error());
          return false;
        }
        page.threads.push_back(thread_summary(items[i], *read));
        return true;
      },
      stop);
  if (failed) return Err(std::move(*failed));
  if (!whole) return Err(stopped());
  return page;
}

MailResult<mail::MailThread> GoogleConnector::read_thread(const mail::ConnectedAccount& account,
                                                          const std::string& thread_id,
                                                          const CancellationToken& stop) {
  // Gmail's full form nests two levels for each MIME level, and anyone can
  // send a message nested deeper than the JSON limit: the reply is read to
  // the MIME reader's own depth, and a message says what lay below it.
  auto reply = get_json_to_depth(account.email, gmail_base() + "/threads/" + segment(thread_id),
                                 {{"format", "full"}}, kThreadReplyDepth, stop);
  if (!reply.ok()) return Err(mail_error(reply.error()));
  // Has to run before the reply is turned into a thread: it writes the fetched bodies into the
  // reply itself, where the reader then finds them like bodies that came with the first answer.
  fetch_bodies_held_apart(account, *reply, stop);
  auto thread = thread_from_reply(*reply);
  if (!thread.ok()) return Err(MailError::failure("invalid API response", {thread.error()}));
  return std::move(thread).value();
}

void GoogleConnector::fetch_bodies_held_apart(const mail::ConnectedAccount& account, Json& reply,
                                              const CancellationToken& stop) {
  // contains is asked first because indexing a missing member of a non-const Json would add it as
  // null, and indexing something that is not an object would throw.
  if (!reply.is_object() || !reply.contains("messages") || !reply["messages"].is_array()) return;
  // Each is one more request: a thread of many such messages fetches the
  // first few, and the others show no body.
  size_t fetched = 0;
  for (Json& message : reply["messages"]) {
    const auto id = text_member(message, "id");
    if (!id) continue;
    for (Json* part : bodies_held_apart(message)) {
      // The count runs over the whole thread, not over one message, and a failed fetch uses up a
      // place too. Returning here keeps the bodies already written, so a stop leaves a thread that
      // can still be shown.
      if (fetched >= kMaxBodiesHeldApart || stop.cancelled()) return;
      ++fetched;
      // Dereferenced without a check, so bodies_held_apart must hand back only parts whose body
      // has a text attachmentId.
      const std::string attachment = *text_member((*part)["body"], "attachmentId");
      auto got = get_json(
          account.email,
          gmail_base() + "/messages/" + segment(*id) + "/attachments/" + segment(attachment), {},
          stop);
      // A body that cannot be fetched is left out, as one that never came.
      if (!got.ok()) continue;
      // part points into the reply, so this fills the original and not a copy. The loop may add
      // members to a body but must not add or remove messages or parts, which could leave the
      // remaining pointers dangling.
      if (auto data = text_member(*got, "data")) (*part)["body"]["data"] = std::move(*data);
    }
  }
}

MailResult<mail::ReplyContext> GoogleConnector::reply_context(const mail::ConnectedAccount& account,
                                                              const std::string& thread_id,
                                                              const CancellationToken& stop) {
  auto reply = get_json(account.email, gmail_base() + "/threads/" + segment(thread_id),
                        {{"format", "metadata"},
                         {"metadataHeaders", "Subject"},
                         {"metadataHeaders", "From"},
                         {"metadataHeaders", "To"},
                         {"metadataHeaders", "Reply-To"},
                         {"metadataHeaders", "Message-ID"}},
                        stop);
  if (!reply.ok()) return Err(mail_error(reply.error()));
  const Json& messages = member_or_null(*reply, "messages");
  if (!messages.is_array() || messages.empty())
    return Err(MailError::failure("thread has no messages"));
  // The last message in the list is the one being answered, so its subject, sender and identifiers
  // shape the reply. A missing payload or header list is passed on as null for reply_headers to
  // deal with.
  return reply_headers(member_or_null(member_or_null(messages.back(), "payload"), "headers"));
}

namespace {

const char* const kDraftUnknown =
    "Gmail may have made the draft although it did not confirm it; check the Drafts folder "
    "before asking for it again";
const char* const kSentUnknown =
    "Gmail may have sent the message although it did not confirm it; check the Sent folder "
    "before sending it again";

// Gmail's search takes an identifier without its angle brackets.
std::string bare_message_id(const std::string& id) {
  // The size check keeps front and back off an empty string. "<a@b>" has five characters, so
  // substr(1, 3) gives "a@b"; an id without both brackets goes back unchanged.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') return id.substr(1, id.size() - 2);
  return id;
}

// A Message-ID for a draft, under the account's own domain: what finds the
// draft again when Google's answer to it is lost.
std::string draft_message_id(std::string_view account) {
  // The domain is what follows the last "@". If there is none, or it holds anything but ASCII
  // letters, digits, "-" and ".", the fixed name is used instead, so no stray character from the
  // address gets into the header.
  const size_t at = account.rfind('@');
  std::string domain = at == std::string_view::npos ? "" : std::string(account.substr(at + 1));
  bool usable = !domain.empty();
  for (char c : domain)
    usable = usable && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.');
  return "<qm.draft." + random_hex(16) + "@" + (usable ? domain : "quenmoor.invalid") + ">";
}

}  // namespace

// Settles a write whose outcome is in doubt by searching for its Message-ID. An entry found shows
// that the write took effect, and it is returned in place of the lost answer. Finding nothing does
// not show the opposite, as the search may lag behind the write, so every other way out is an
// unknown outcome that keeps the text of the first failure.
MailResult<Json> GoogleConnector::find_lost(std::string_view account, const LostLookup& lookup,
                                            const std::string& message_id,
                                            const GoogleError& failure,
                                            const CancellationToken& stop) const {
  pause(kSendLookPause, stop);
  // A stop during the pause is also reported as unknown, not as stopped: the write had already
  // gone out, and a plain stop would read as if nothing had happened.
  if (stop.cancelled()) return Err(MailError::unknown_outcome(lookup.unknown, {failure.text()}));
  QueryPairs query = {{"q", "rfc822msgid:" + bare_message_id(message_id)}};
  query.insert(query.end(), lookup.extra.begin(), lookup.extra.end());
  auto found = get_json(account, gmail_base() + lookup.path, query, stop);
  if (!found.ok()) {
    // Keeps both errors, that of the write and that of the lookup, since either may explain what
    // the user sees.
    return Err(MailError::unknown_outcome(
        lookup.unknown, {failure.text(), std::string(lookup.what) +
                                             " could not be looked for: " + found.error().text()}));
  }
  const Json& list = member_or_null(*found, lookup.member);
  if (list.is_array()) {
    // Entries without a text id are passed over, so callers can rely on the id of what they get
    // back.
    for (const Json& entry : list)
      if (text_member(entry, "id")) return entry;
  }
  return Err(MailError::unknown_outcome(lookup.unknown, {failure.text()}));
}

// Ends in one of three ways: the draft's id, a plain error when Gmail surely did nothing, or an
// unknown outcome when it may have. message_id must be the one already written into raw, or the
// lookup would search for a message that does not exist.
MailResult<std::string> GoogleConnector::make_draft(std::string_view account,
                                                    const std::string& raw,
                                                    const std::optional<std::string>& thread,
                                                    const std::string& message_id,
                                                    const CancellationToken& stop) const {
  Json message = {{"raw", base64url_unpadded(raw)}};
  if (thread) message["threadId"] = *thread;
  auto made = post_json_once(account, gmail_base() + "/drafts", {{"message", message}}, stop);
  // A confirmed draft whose answer lacks an id still counts as made. An error here could lead the
  // caller to make a second one.
  if (made.result.ok()) return text_member(*made.result, "id").value_or("unknown");
  // Only a failure marked maybe_sent goes on to the lookup; after a 400, for example, there is no
  // draft to look for.
  if (made.delivery == Delivery::not_sent) return Err(mail_error(made.result.error()));
  auto found = find_lost(account, {"/drafts", "drafts", {}, "the draft", kDraftUnknown}, message_id,
                         made.result.error(), stop);
  if (!found.ok()) return Err(std::move(found).error());
  return text_member(*found, "id").value_or("unknown");
}

MailResult<std::string> GoogleConnector::create_draft(const mail::ConnectedAccount& account,
                                                      const mail::OutgoingMessage& message,
                                                      const CancellationToken& stop) {
  // Made once and used twice, in the message's header and as the search key for make_draft. Two
  // separate calls would give two different random ids, and a lost draft would not be found.
  const std::string id = draft_message_id(account.email);
  const std::string raw =
      build_mime_message(message.to, message.cc, message.subject, std::nullopt, id, message.body);
  return make_draft(account.email, raw, std::nullopt, id, stop);
}

MailResult<std::string> GoogleConnector::create_reply_draft(const mail::ConnectedAccount& account,
                                                            const std::string& thread,
                                                            const mail::ReplyDraft& reply,
                                                            const std::string& body,
                                                            const CancellationToken& stop) {
  const std::string id = draft_message_id(account.email);
  // The reply is tied to its thread in two ways: in_reply_to goes into the message itself, while
  // the thread id travels beside it as threadId for Gmail. The empty list means that a reply draft
  // has no cc.
  const std::string raw =
      build_mime_message(reply.to, {}, reply.subject, reply.in_reply_to, id, body);
  return make_draft(account.email, raw, thread, id, stop);
}

void GoogleConnector::pause(std::chrono::milliseconds delay, const CancellationToken& stop) const {
  mail::pause_on(timer_, delay, stop);
}

// The sending counterpart of make_draft, with the same three endings. It makes no id of its own:
// message_id comes from the caller, may be absent, and must match the header already in raw.
MailResult<mail::SentMessage> GoogleConnector::send_raw(
    std::string_view account, const std::string& raw, const std::optional<std::string>& thread,
    const std::optional<std::string>& message_id, const CancellationToken& stop) const {
  Json body = {{"raw", base64url_unpadded(raw)}};
  if (thread) body["threadId"] = *thread;
  auto sent = post_json_once(account, gmail_base() + "/messages/send", body, stop);
  if (sent.result.ok()) {
    return mail::SentMessage{text_member(*sent.result, "id").value_or("unknown"),
                             text_member(*sent.result, "threadId").value_or("unknown")};
  }
  const GoogleError& failure = sent.result.error();
  if (sent.delivery == Delivery::not_sent) return Err(mail_error(failure));
  // Without an id there is nothing to search by, so a doubtful send is reported as unknown at
  // once, without the pause or the lookup.
  if (!message_id) return Err(MailError::unknown_outcome(kSentUnknown, {failure.text()}));
  // Spam and trash are included because Gmail leaves them out of a message list by default. A
  // message that was sent and then landed there would otherwise look as if it had never gone out.
  auto found = find_lost(
      account,
      {"/messages", "messages", {{"includeSpamTrash", "true"}}, "the sent message", kSentUnknown},
      *message_id, failure, stop);
  if (!found.ok()) return Err(std::move(found).error());
  return mail::SentMessage{text_member(*found, "id").value_or("unknown"),
                           text_member(*found, "threadId").value_or("unknown")};
}

MailResult<mail::SentMessage> GoogleConnector::send(const mail::ConnectedAccount& account,
                                                    const mail::OutgoingMessage& message,
                                                    const std::optional<std::string>& message_id,
                                                    const CancellationToken& stop) {
  const std::string raw = build_mime_message(message.to, message.cc, message.subject, std::nullopt,
                                             message_id, message.body);
  return send_raw(account.email, raw, std::nullopt, message_id, stop);
}

MailResult<std::string> GoogleConnector::send_reply(const mail::ConnectedAccount& account,
                                                    const std::string& thread,
                                                    const mail::ReplyDraft& reply,
                                                    const std::string& body,
                                                    const std::optional<std::string>& message_id,
                                                    const CancellationToken& stop) {
  // The caller's message_id goes into the header here and again to send_raw below; the two must
  // stay the same for the lookup to work.
  const std::string raw =
      build_mime_message(reply.to, {}, reply.subject, reply.in_reply_to, message_id, body);
  auto sent = send_raw(account.email, raw, thread, message_id, stop);
  if (!sent.ok()) return Err(std::move(sent).error());
  return std::move(sent->message_id);
}

MailResult<mail::FolderListing> GoogleConnector::list_folders(const mail::ConnectedAccount& account,
                                                              const CancellationToken& stop) {
  auto labels = list_gmail_labels(account.email, stop);
  if (!labels.ok()) return Err(mail_error(labels.error()));
  mail::FolderListing listing;
  for (auto& label : *labels) {
    // These two are marks on a message and not places to put it, so they are offered neither as
    // folder nor as tag.
    if (label.id == "UNREAD" || label.id == "STARRED") continue;
    // Each remaining label is listed twice, as a folder and as a tag, because Gmail has only the
    // one kind. The copy has to come before the move on the next line, which empties label.
    listing.folders.push_back(label);
    listing.tags.push_back(std::move(label));
  }
  listing.special_folder_names = gmail_mark_labels();
  return listing;
}

// Works in three stages: plan the change, create the labels it lacks, then apply one and the same
// change to each thread. A failed creation ends the call before any thread is touched, though
// labels created earlier in the loop remain. From the third stage on, a failure belongs to its
// thread and is reported in outcomes, while the call itself succeeds.
MailResult<mail::OrganiseResult> GoogleConnector::organise(
    const mail::ConnectedAccount& account, const std::vector<std::string>& thread_ids,
    const mail::OrganiseRequest& request, const CancellationToken& stop) {
  auto plan = label_change_plan(request);
  if (!plan.ok()) return Err(MailError::failure(std::move(plan).error()));
  mail::OrganiseResult result;
  // One after another, so that a later creation sees the earlier ones.
  for (const auto& name : plan->create) {
    if (stop.cancelled()) return Err(stopped());
    auto made = post_json(
        account.email, gmail_base() + "/labels",
        {{"name", name}, {"labelListVisibility", "labelShow"}, {"messageListVisibility", "show"}},
        stop);
    if (!made.ok())
      return Err(
          within(made.error(), "could not create the label \"" + name + "\"; nothing was moved"));
    auto id = text_member(*made, "id");
    if (!id) return Err(MailError::failure("Gmail created a label without an id"));
    // Gmail changes threads by label id, while the plan holds only names for labels still to be
    // made. Each new id joins those already known, so the change below can be built only after
    // this loop: one existing label and two new ones give three ids in add.
    plan->add.push_back(std::move(*id));
    result.created.push_back(name);
  }
  const Json change = {{"addLabelIds", plan->add}, {"removeLabelIds", plan->remove}};

  // The tasks and the timer callback share this copy, as either may still run after a stop has
  // ended this call.
  auto self = std::make_shared<GoogleConnector>(hosts_, keychain_, runtime_, timer_, api_);
  const std::string address = account.email;
  // Captured by reference, unlike the rest, so the Runtime has to outlive the tasks and any second
  // try still waiting on the timer.
  Runtime& runtime = runtime_;
  using Change = std::optional<GoogleError>;
  // A Change is an optional error, so an empty one means that the thread was changed.
  result.outcomes = mail::thread_outcomes<Change>(
      thread_ids, kOrganiseChanges,
      [&](size_t i) {
        // Every path through the two tries settles this once. The first try leaves it open in one
        // case only, when it hands over to the second, which then settles it whatever the result.
        auto task = std::make_shared<Pending<Change>>();
        const std::string url = gmail_base() + "/threads/" + segment(thread_ids[i]) + "/modify";
        run_on_long<Change>(
            runtime, task,
            [self, address, url, change, task, &runtime](const CancellationToken& token) {
              auto first = self->post_json(address, url, change, token);
              if (first.ok()) {
                task->settle(StepOutcome<Change>::of(std::nullopt));
                return;
              }
              // Only a rate limit earns a second try; other errors are final at once, and so is a
              // rate limit once the task is cancelled. Repeating is harmless, because adding a
              // label that is there or removing one that is not changes nothing.
              if (!rate_limited(first.error()) || token.cancelled()) {
                task->settle(StepOutcome<Change>::of(std::move(first).error()));
                return;
              }
              // The pause holds no thread: the second try is a task of its own.
              self->timer_(kRateLimitPause, [self, address, url, change, task, &runtime] {
                run_on_long<Change>(
                    runtime, task, [self, address, url, change, task](const CancellationToken& t) {
                      auto second = self->post_json(address, url, change, t);
                      // Final even if it is another rate limit, so a thread costs at most two
                      // calls to post_json. Change() is spelled out to give both arms of the
                      // conditional the same type.
                      task->settle(StepOutcome<Change>::of(
                          second.ok() ? Change() : Change(std::move(second).error())));
                    });
              });
            });
        return task;
      },
      [](StepOutcome<Change>&& outcome) -> std::optional<std::string> {
        // Two layers: an outcome that is not ok means the task never finished, while a value
        // inside a good outcome is the error the request came back with. Success is the case with
        // no text.
        if (!outcome.ok()) return outcome_failure("the label change");
        if (outcome.value()) return outcome.value()->text();
        return std::nullopt;
      },
      "stopped before this thread's change was confirmed; it may or may not have been made", stop);
  return result;
}

MailResult<mail::AttachmentInfo> GoogleConnector::attachment_info(
    const mail::ConnectedAccount& account, const std::string& message_id,
    const std::string& attachment_id, const CancellationToken& stop) {
  // The full form is asked for because the attachment is found by searching the message's parts,
  // which the metadata form leaves out.
  auto reply = get_json(account.email, gmail_base() + "/messages/" + segment(message_id),
                        {{"format", "full"}}, stop);
  if (!reply.ok()) return Err(mail_error(reply.error()));
  auto info = attachment_lookup(*reply, attachment_id);
  if (!info.ok()) return Err(MailError::failure(std::move(info).error()));
  return std::move(*info);
}

namespace {

MailError too_large() { return MailError::failure(file_too_large_error().message); }

MailError from_failure(const HttpFailure& failure) {
  return MailError::failure(failure.message, failure.causes);
}

// Checks the size twice. The encoded text is measured first, so an oversized one is refused
// without being decoded; the bytes are measured after, because they are what the file limit
// counts. Base64 spends 4 characters on 3 bytes, so a file of 3,000 bytes arrives as 4,000
// characters.
MailResult<std::string> decode_attachment(std::string_view data) {
  if (data.size() > kMaxAttachmentData) return Err(too_large());
  auto bytes = decode_base64url(data, true);
  // The two tries cover text with and without padding. The data is refused only when neither form
  // can be read.
  if (!bytes) bytes = decode_base64url(data, false);
  if (!bytes) {
    return Err(MailError::failure("Gmail returned an attachment that is not valid base64",
                                  {"the text is not URL-safe base64, with or without padding"}));
  }
  if (bytes->size() > kMaxAttachmentBytes) return Err(too_large());
  return std::move(*bytes);
}

}  // namespace

MailResult<std::string> GoogleConnector::download_attachment(const mail::ConnectedAccount& account,
                                                             const std::string& message_id,
                                                             const mail::AttachmentHandle& handle,
                                                             const CancellationToken& stop) {
  // The content came with the handle, so no token or request is needed. It is still base64 text
  // and goes through the same decoding and limits as a download.
  if (const auto* carried = std::get_if<mail::AttachmentHandle::Inline>(&handle.form))
    return decode_attachment(carried->bytes);
  const auto& by_id = std::get<mail::AttachmentHandle::ById>(handle.form);
  router::HttpRequest request;
  request.url =
      gmail_base() + "/messages/" + segment(message_id) + "/attachments/" + segment(by_id.id);
  const TransferClient& transfer = transfer_client();
  // Follows the same rule as authorised, one new token after a first 401, but in a loop of its
  // own: the file goes through the transfer client, with that client's read timeout and a separate
  // reply limit.
  for (int attempt = 1;; ++attempt) {
    auto token = refresh(account.email, stop);
    if (!token.ok()) return Err(mail_error(token.error()));
    if (stop.cancelled()) return Err(stopped());
    router::HttpRequest sent = request;
    sent.headers.push_back({"Authorization", "Bearer " + *token});
    auto reply = transfer.client.send(sent, stop);
    // No delivery is tracked here, as a download changes nothing at Google and can simply be asked
    // for again.
    if (!reply.ok()) return Err(from_failure(download_error(reply.error())));
    const int status = (*reply)->status();
    if (status == 401 && attempt == 1) {
      forget_google_token(account.email);
      continue;
    }
    if (status < 200 || status > 299) {
      return Err(mail_error(
          google_api_error(status, read_error_text(**reply, transfer.read_timeout, stop))));
    }
    // This limit is on the whole JSON reply, which holds the file as base64 text.
    // decode_attachment then applies its own limits to that text and to the decoded bytes.
    auto body = read_limited_body(**reply, kMaxAttachmentReply, file_too_large_error(), stop);
    if (!body.ok()) return Err(from_failure(body.error()));
    auto parsed = parse_json_bounded(*body);
    if (!parsed.ok())
      return Err(MailError::failure("invalid API response", {parsed.error().message}));
    auto data = text_member(*parsed, "data");
    if (!data) return Err(MailError::failure("Gmail returned no data for the attachment"));
    return decode_attachment(*data);
  }
}

}  // namespace qm::connectors::google
