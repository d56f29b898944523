/*
 * Implements the scripted operations of the mail and calendar doubles, and builds the account and
 * provider descriptors that tests start from. An operation first writes its line to the log, then
 * calls its hook if the test set one, and otherwise returns a fixed default. Since recording comes
 * first, a call leaves its line even when the answer is an error. No operation looks at its
 * cancellation token, so a test that needs a cancelled call has to script that answer.
 */
#include "testing/fake_mail/scripted_backends.h"

namespace qm::testing {

using mail::MailResult;

// Accepts any id that isn't empty and has no slash: "a-1" passes, while "" and "a/b" are refused.
// The kind goes into the log but doesn't affect the answer.
Result<void, std::string> ScriptedMailProvider::check_id(mail::IdKind kind,
                                                         const std::string& id) const {
  // The kind is written as its enumerator's number, so reordering mail::IdKind changes the lines
  // that tests compare against.
  calls.add("check_id " + std::to_string(static_cast<int>(kind)) + " " + id);
  if (id.empty() || id.find('/') != std::string::npos)
    return Err(std::string("\"" + id + "\" is not an id of this mailbox"));
  return {};
}

// Grants permission to every account. There is no hook here, so a refusal can't be scripted.
Result<void, std::string> ScriptedMailProvider::organise_permission(
    const mail::ConnectedAccount& account) const {
  calls.add("organise_permission " + account.account_id);
  return {};
}

// Accepts every request and logs the bare name, as it gets no account to write.
Result<void, std::string> ScriptedMailProvider::check_organise(const mail::OrganiseRequest&) const {
  calls.add("check_organise");
  return {};
}

MailResult<mail::SearchPage> ScriptedMailProvider::search(
    const mail::ConnectedAccount& account, const mail::SearchCriteria& criteria,
    uint32_t max_results, const std::optional<std::string>& page_token, const CancellationToken&) {
  {
    // The inner scope releases this lock before the log and the hook are reached, so an on_search
    // hook may call searched() without hanging.
    std::lock_guard lock(searched_mu_);
    searched_.push_back(criteria);
  }
  // For account "a-1" and a limit of 25 this gives "search a-1 25", and with the page token "p2"
  // it gives "search a-1 25 p2". Without a token there is no trailing space.
  calls.add("search " + account.account_id + " " + std::to_string(max_results) +
            (page_token ? " " + *page_token : ""));
  // No lock is held while a hook runs, here or in the other operations, so hooks can read the log
  // or call the provider again.
  if (on_search) return on_search(account);
  return mail::SearchPage{};
}

MailResult<mail::MailThread> ScriptedMailProvider::read_thread(
    const mail::ConnectedAccount& account, const std::string& thread_id, const CancellationToken&) {
  calls.add("read_thread " + account.account_id + " " + thread_id);
  if (on_read_thread) return on_read_thread(account, thread_id);
  return mail::MailThread{};
}

MailResult<mail::ReplyContext> ScriptedMailProvider::reply_context(
    const mail::ConnectedAccount& account, const std::string& thread_id, const CancellationToken&) {
  calls.add("reply_context " + account.account_id + " " + thread_id);
  if (on_reply_context) return on_reply_context(thread_id);
  return mail::ReplyContext{};
}

MailResult<std::string> ScriptedMailProvider::create_draft(const mail::ConnectedAccount& account,
                                                           const mail::OutgoingMessage& message,
                                                           const CancellationToken&) {
  // The message isn't written to the log. A test that checks its content does so in
  // on_create_draft.
  calls.add("create_draft " + account.account_id);
  if (on_create_draft) return on_create_draft(message);
  return std::string("draft-1");
}

MailResult<std::string> ScriptedMailProvider::create_reply_draft(
    const mail::ConnectedAccount& account, const std::string& thread, const mail::ReplyDraft& reply,
    const std::string& body, const CancellationToken&) {
  calls.add("create_reply_draft " + account.account_id + " " + thread);
  if (on_create_reply_draft) return on_create_reply_draft(thread, reply, body);
  return std::string("draft-1");
}

MailResult<mail::SentMessage> ScriptedMailProvider::send(
    const mail::ConnectedAccount& account, const mail::OutgoingMessage& message,
    const std::optional<std::string>& message_id, const CancellationToken&) {
  // The message id is added only when one was given: "send a-1" without it, "send a-1 m-1" with
  // the id "m-1".
  calls.add("send " + account.account_id + (message_id ? " " + *message_id : ""));
  if (on_send) return on_send(message, message_id);
  return mail::SentMessage{"sent-1", "thread-1"};
}

MailResult<std::string> ScriptedMailProvider::send_reply(
    const mail::ConnectedAccount& account, const std::string& thread, const mail::ReplyDraft& reply,
    const std::string& body, const std::optional<std::string>& message_id,
    const CancellationToken&) {
  // The order is account, thread, then the optional message id, so a reply with the id "m-1" reads
  // "send_reply a-1 t-1 m-1".
  calls.add("send_reply " + account.account_id + " " + thread +
            (message_id ? " " + *message_id : ""));
  if (on_send_reply) return on_send_reply(thread, reply, body, message_id);
  return std::string("sent-1");
}

MailResult<mail::FolderListing> ScriptedMailProvider::list_folders(
    const mail::ConnectedAccount& account, const CancellationToken&) {
  calls.add("list_folders " + account.account_id);
  if (on_list_folders) return on_list_folders(account);
  return mail::FolderListing{};
}

MailResult<mail::OrganiseResult> ScriptedMailProvider::organise(
    const mail::ConnectedAccount& account, const std::vector<std::string>& thread_ids,
    const mail::OrganiseRequest& request, const CancellationToken&) {
  // Neither the thread ids nor the request appear in the line; on_organise receives both.
  calls.add("organise " + account.account_id);
  if (on_organise) return on_organise(thread_ids, request);
  mail::OrganiseResult result;
  // One outcome per id, in the order given and with its second member empty. An id listed twice
  // gets two outcomes, and an empty list gives an empty result.
  for (const auto& id : thread_ids) result.outcomes.push_back({id, std::nullopt});
  return result;
}

MailResult<mail::AttachmentInfo> ScriptedMailProvider::attachment_info(
    const mail::ConnectedAccount& account, const std::string& message_id,
    const std::string& attachment_id, const CancellationToken&) {
  calls.add("attachment_info " + account.account_id + " " + message_id + " " + attachment_id);
  if (on_attachment_info) return on_attachment_info(message_id, attachment_id);
  mail::AttachmentInfo info;
  // Puts the requested attachment id in the handle, so a download that follows this lookup carries
  // the same id into on_download. The other fields keep their defaults.
  info.handle.form = mail::AttachmentHandle::ById{attachment_id};
  return info;
}

MailResult<std::string> ScriptedMailProvider::download_attachment(
    const mail::ConnectedAccount& account, const std::string& message_id,
    const mail::AttachmentHandle& handle, const CancellationToken&) {
  calls.add("download_attachment " + account.account_id + " " + message_id);
  if (on_download) return on_download(message_id, handle);
  // The default download is an empty body that counts as a success, not an error.
  return std::string();
}

MailResult<std::string> ScriptedCalendarProvider::time_zone(const mail::ConnectedAccount& account,
                                                            const CancellationToken&) {
  calls.add("time_zone " + account.account_id);
  if (on_time_zone) return on_time_zone(account);
  return std::string("UTC");
}

MailResult<mail::EventList> ScriptedCalendarProvider::list_events(
    const mail::ConnectedAccount& account, mail::Instant start, mail::Instant end,
    uint32_t max_events, const CancellationToken&) {
  // The line has the limit but leaves out start and end, which keeps it stable when a test works
  // with the current time. The hook receives both instants.
  calls.add("list_events " + account.account_id + " " + std::to_string(max_events));
  if (on_list_events) return on_list_events(account, start, end, max_events);
  return mail::EventList{};
}

MailResult<std::vector<mail::BusyInterval>> ScriptedCalendarProvider::busy_times(
    const mail::ConnectedAccount& account, mail::Instant start, mail::Instant end,
    const CancellationToken&) {
  calls.add("busy_times " + account.account_id);
  if (on_busy_times) return on_busy_times(account, start, end);
  return std::vector<mail::BusyInterval>{};
}

MailResult<std::string> ScriptedCalendarProvider::create_event(
    const mail::ConnectedAccount& account, const mail::NewEvent& event, const CancellationToken&) {
  // With the key in the line, a test can see whether a repeated attempt used the same idempotency
  // key as the first one.
  calls.add("create_event " + account.account_id + " " + event.idempotency_key);
  if (on_create_event) return on_create_event(account, event);
  return std::string("event-1");
}

// Builds the record in memory and stores it nowhere; the caller passes it on.
store::ConnectedAccount connected_account(std::string provider, std::string account_id,
                                          std::string email, std::optional<std::string> label,
                                          bool enabled) {
  store::ConnectedAccount a;
  a.provider = std::move(provider);
  a.account_id = std::move(account_id);
  a.email = std::move(email);
  a.label = std::move(label);
  a.enabled = enabled;
  // A fixed time, so that records built here compare equal from one run to the next.
  a.connected_at = "2026-01-02T03:04:05Z";
  return a;
}

// The members are filled by position, so their order has to match the fields of
// mail::MailProviderInfo. The last one is the text on how this provider treats labels and folders.
mail::MailProviderInfo gmail_info() {
  return {"gmail", "Gmail", "https://mail.google.com/mail/u/0/",
          "Gmail uses labels, not folders: email_list_folders lists its labels, and both a folder "
          "and a tag in email_organise are a Gmail label."};
}

// Filled by position like the Gmail descriptor, with the text that describes folders and
// categories instead.
mail::MailProviderInfo outlook_info() {
  return {"outlook", "Outlook", "https://outlook.office.com/mail/",
          "Outlook uses folders and categories, not labels: a thread is in one mail folder, so "
          "moving it to a folder in email_organise takes it out of the one it was in, and a tag "
          "is an Outlook category."};
}

}  // namespace qm::testing
