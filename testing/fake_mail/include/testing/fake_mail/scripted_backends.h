// Scripted mail and calendar back ends: every operation records one line
// ("search a-1", "create_event a-1 <key>") and answers what the test set
// for it, or a fixed default. Safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mail/provider.h"

namespace qm::testing {

// Holds the recorded lines behind a mutex of its own, so the back ends can append while a test
// reads. Each member locks for its own call alone: a line that another thread adds between a
// lines() and a following clear() is dropped without having been seen.
class CallLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // The copy is made under the lock, so the caller can walk it while other threads go on adding.
  // It is a snapshot: lines recorded later show up in the next call, not in the vector already
  // returned.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Asks through lines(), which takes the lock itself. Locking mu_ here as well would hang,
  // because std::mutex can't be taken twice by one thread.
  bool empty() const { return lines().empty(); }

 private:
  // Mutable because lines() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each scripted operation follows one pattern: record the call, then answer from its on_ hook if
// one is set, or else from a default. The hooks are plain public fields read without a lock, so
// assign them before other threads start calling the provider.
class ScriptedMailProvider final : public mail::MailProvider {
 public:
  explicit ScriptedMailProvider(mail::MailProviderInfo info) : info_(std::move(info)) {}

  // Answers of the operations a test scripts; unset ones answer a default
  // (an empty page, thread or listing; "draft-1", "sent-1").
  std::function<mail::MailResult<mail::SearchPage>(const mail::ConnectedAccount&)> on_search;
  // The criteria of every search, in the order they were asked.
  std::vector<mail::SearchCriteria> searched() const {
    // Guards searched_ alone and returns a copy, so a test can look at the criteria while searches
    // are still running.
    std::lock_guard lock(searched_mu_);
    return searched_;
  }
  // Gets the account and the thread id, so one hook can answer differently for each account or
  // thread.
  std::function<mail::MailResult<mail::MailThread>(const mail::ConnectedAccount&,
                                                   const std::string&)>
      on_read_thread;
  std::function<mail::MailResult<mail::FolderListing>(const mail::ConnectedAccount&)>
      on_list_folders;
  // Gets the thread id without the account. A test that cares about the account finds it in the
  // line that reply_context() records.
  std::function<mail::MailResult<mail::ReplyContext>(const std::string&)> on_reply_context;
  // The writes: (the message or reply with its body, the Message-ID when
  // one was given).
  std::function<mail::MailResult<std::string>(const mail::OutgoingMessage&)> on_create_draft;
  // The second argument is nullopt when the caller of send() gave no message id, which lets a test
  // tell that apart from an empty one.
  std::function<mail::MailResult<mail::SentMessage>(const mail::OutgoingMessage&,
                                                    const std::optional<std::string>&)>
      on_send;
  // The arguments are the thread id, the reply and the body text, in that order. The two strings
  // have the same type, so a swapped pair would still compile.
  std::function<mail::MailResult<std::string>(const std::string&, const mail::ReplyDraft&,
                                              const std::string&)>
      on_create_reply_draft;
  std::function<mail::MailResult<std::string>(const std::string&, const mail::ReplyDraft&,
                                              const std::string&,
                                              const std::optional<std::string>&)>
      on_send_reply;
  // Gets the whole list of thread ids in one call, so a hook can report success for some threads
  // and failure for others in the same result.
  std::function<mail::MailResult<mail::OrganiseResult>(const std::vector<std::string>&,
                                                       const mail::OrganiseRequest&)>
      on_organise;
  // (message id, part) and (message id, the looked-up info's handle).
  std::function<mail::MailResult<mail::AttachmentInfo>(const std::string&, const std::string&)>
      on_attachment_info;
  // The handle is passed on as the caller of download_attachment() gave it. If it came from the
  // default attachment_info(), it carries the attachment id that was asked for.
  std::function<mail::MailResult<std::string>(const std::string&, const mail::AttachmentHandle&)>
      on_download;

  // Answers from the stored descriptor and adds no line to the log, so a test that compares the
  // whole log need not expect one.
  mail::MailProviderInfo info() const override { return info_; }
  // Const like the two checks after it, yet it records its call, which is why the log below is
  // mutable.
  Result<void, std::string> check_id(mail::IdKind kind, const std::string& id) const override;
  Result<void, std::string> organise_permission(
      const mail::ConnectedAccount& account) const override;
  Result<void, std::string> check_organise(const mail::OrganiseRequest&) const override;
  // The arguments end up in three places: the criteria in searched(), the result limit and page
  // token in the recorded line, and the account in both that line and the hook. A hook that pages
  // by token therefore has to count its own calls.
  mail::MailResult<mail::SearchPage> search(const mail::ConnectedAccount& account,
                                            const mail::SearchCriteria& criteria,
                                            uint32_t max_results,
                                            const std::optional<std::string>& page_token,
                                            const CancellationToken& stop) override;
  mail::MailResult<mail::MailThread> read_thread(const mail::ConnectedAccount& account,
                                                 const std::string& thread_id,
                                                 const CancellationToken& stop) override;
  mail::MailResult<mail::ReplyContext> reply_context(const mail::ConnectedAccount& account,
                                                     const std::string& thread_id,
                                                     const CancellationToken& stop) override;
  mail::MailResult<std::string> create_draft(const mail::ConnectedAccount& account,
                                             const mail::OutgoingMessage& message,
                                             const CancellationToken& stop) override;
  mail::MailResult<std::string> create_reply_draft(const mail::ConnectedAccount& account,
                                                   const std::string& thread,
                                                   const mail::ReplyDraft& reply,
                                                   const std::string& body,
                                                   const CancellationToken& stop) override;
  mail::MailResult<mail::SentMessage> send(const mail::ConnectedAccount& account,
                                           const mail::OutgoingMessage& message,
                                           const std::optional<std::string>& message_id,
                                           const CancellationToken& stop) override;
  mail::MailResult<std::string> send_reply(const mail::ConnectedAccount& account,
                                           const std::string& thread, const mail::ReplyDraft& reply,
                                           const std::string& body,
                                           const std::optional<std::string>& message_id,
                                           const CancellationToken& stop) override;
  mail::MailResult<mail::FolderListing> list_folders(const mail::ConnectedAccount& account,
                                                     const CancellationToken& stop) override;
  // Without a hook, it reports one outcome for each thread id it was given.
  mail::MailResult<mail::OrganiseResult> organise(const mail::ConnectedAccount& account,
                                                  const std::vector<std::string>& thread_ids,
                                                  const mail::OrganiseRequest& request,
                                                  const CancellationToken& stop) override;
  mail::MailResult<mail::AttachmentInfo> attachment_info(const mail::ConnectedAccount& account,
                                                         const std::string& message_id,
                                                         const std::string& attachment_id,
                                                         const CancellationToken& stop) override;
  mail::MailResult<std::string> download_attachment(const mail::ConnectedAccount& account,
                                                    const std::string& message_id,
                                                    const mail::AttachmentHandle& handle,
                                                    const CancellationToken& stop) override;

  // Every operation asked, in order, the answered-at-once ones included.
  mutable CallLog calls;

 private:
  mail::MailProviderInfo info_;
  // Separate from the lock inside the log, so search() updates the two lists in two steps. When
  // searches run at the same time, the order of searched() may differ from the order of the
  // "search" lines.
  mutable std::mutex searched_mu_;
  std::vector<mail::SearchCriteria> searched_;
};

// Works like the mail provider above, with the same rule for its hooks: set them before other
// threads call in. Here every hook receives the account except the zone note, which depends on the
// event alone.
class ScriptedCalendarProvider final : public mail::CalendarProvider {
 public:
  explicit ScriptedCalendarProvider(std::string id) : id_(std::move(id)) {}

  // Unset: the zone "UTC", no events, no busy times, the id "event-1".
  std::function<mail::MailResult<std::string>(const mail::ConnectedAccount&)> on_time_zone;
  // The arguments are the account, the start, the end and the most events wanted. The hook has to
  // keep to that limit itself, as its answer is returned unchanged.
  std::function<mail::MailResult<mail::EventList>(const mail::ConnectedAccount&, mail::Instant,
                                                  mail::Instant, uint32_t)>
      on_list_events;
  std::function<mail::MailResult<std::vector<mail::BusyInterval>>(const mail::ConnectedAccount&,
                                                                  mail::Instant, mail::Instant)>
      on_busy_times;
  // Receives the whole event, while the recorded line shows just the account and the idempotency
  // key. Check titles, times and the like in here.
  std::function<mail::MailResult<std::string>(const mail::ConnectedAccount&, const mail::NewEvent&)>
      on_create_event;
  // Unset: no note on how an event's zone was written.
  std::function<std::optional<std::string>(const mail::NewEvent&)> on_event_zone_note;

  std::string id() const override { return id_; }
  mail::MailResult<std::string> time_zone(const mail::ConnectedAccount& account,
                                          const CancellationToken& stop) override;
  mail::MailResult<mail::EventList> list_events(const mail::ConnectedAccount& account,
                                                mail::Instant start, mail::Instant end,
                                                uint32_t max_events,
                                                const CancellationToken& stop) override;
  mail::MailResult<std::vector<mail::BusyInterval>> busy_times(
      const mail::ConnectedAccount& account, mail::Instant start, mail::Instant end,
      const CancellationToken& stop) override;
  mail::MailResult<std::string> create_event(const mail::ConnectedAccount& account,
                                             const mail::NewEvent& event,
                                             const CancellationToken& stop) override;
  // A const query that records nothing, so asking for the note doesn't disturb a comparison of the
  // call log.
  std::optional<std::string> event_zone_note(const mail::NewEvent& event) const override {
    return on_event_zone_note ? on_event_zone_note(event) : std::nullopt;
  }

  // Not mutable, unlike the mail provider's log: the const members of this class don't record.
  CallLog calls;

 private:
  std::string id_;
};

// A connected account as the store keeps it.
store::ConnectedAccount connected_account(std::string provider, std::string account_id,
                                          std::string email,
                                          std::optional<std::string> label = std::nullopt,
                                          bool enabled = true);

// The Gmail and Outlook descriptors as the real back ends give them.
mail::MailProviderInfo gmail_info();
mail::MailProviderInfo outlook_info();

}  // namespace qm::testing
