// The two interfaces a mail and calendar back end implements (the Gmail and
// Google Calendar connector, the Outlook connector), registered in a turn's
// ProviderRegistry under their provider id ("google", "microsoft").
//
// Thread safety: back ends are shared by reference counting, and every
// operation may be called from any thread, several at once. The operations
// that reach the network block the calling thread (callers run them on the
// runtime's blocking workers and fan out there), check `stop` right before
// anything with an effect starts, and answer a value or a MailError whose
// text, causes included, reaches the model through the calling tool. None
// throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"
#include "mail/error.h"
#include "mail/records.h"
#include "store/accounts.h"

namespace qm::mail {

using store::ConnectedAccount;

template <class T>
using MailResult = Result<T, MailError>;

class MailProvider {
 public:
  virtual ~MailProvider() = default;

  // ---- answered at once ----
  virtual MailProviderInfo info() const = 0;
  // Nothing when `id` has the shape of this back end's id of that kind,
  // else the refusal.
  virtual Result<void, std::string> check_id(IdKind kind, const std::string& id) const = 0;
  // Nothing when the account may organise mail, else the refusal.
  virtual Result<void, std::string> organise_permission(const ConnectedAccount& account) const = 0;
  // Nothing when this back end can carry out `request`, else why not.
  virtual Result<void, std::string> check_organise(const OrganiseRequest& request) const = 0;

  // ---- blocking, over the network ----
  // At most `max_results` (1 to 50) threads, newest first; `page_token` is
  // one an earlier page gave as its next_page_token.
  virtual MailResult<SearchPage> search(const ConnectedAccount& account,
                                        const SearchCriteria& criteria, uint32_t max_results,
                                        const std::optional<std::string>& page_token,
                                        const CancellationToken& stop) = 0;
  virtual MailResult<MailThread> read_thread(const ConnectedAccount& account,
                                             const std::string& thread_id,
                                             const CancellationToken& stop) = 0;
  virtual MailResult<ReplyContext> reply_context(const ConnectedAccount& account,
                                                 const std::string& thread_id,
                                                 const CancellationToken& stop) = 0;
  // The new draft's id.
  virtual MailResult<std::string> create_draft(const ConnectedAccount& account,
                                               const OutgoingMessage& message,
                                               const CancellationToken& stop) = 0;
  // The reply draft's id, a draft in the thread `thread`.
  virtual MailResult<std::string> create_reply_draft(const ConnectedAccount& account,
                                                     const std::string& thread,
                                                     const ReplyDraft& reply,
                                                     const std::string& body,
                                                     const CancellationToken& stop) = 0;
  // `message_id` is the Message-ID the message goes out with, when given.
  virtual MailResult<SentMessage> send(const ConnectedAccount& account,
                                       const OutgoingMessage& message,
                                       const std::optional<std::string>& message_id,
                                       const CancellationToken& stop) = 0;
  // The sent reply's id.
  virtual MailResult<std::string> send_reply(const ConnectedAccount& account,
                                             const std::string& thread, const ReplyDraft& reply,
                                             const std::string& body,
                                             const std::optional<std::string>& message_id,
                                             const CancellationToken& stop) = 0;
  virtual MailResult<FolderListing> list_folders(const ConnectedAccount& account,
                                                 const CancellationToken& stop) = 0;
  virtual MailResult<OrganiseResult> organise(const ConnectedAccount& account,
                                              const std::vector<std::string>& thread_ids,
                                              const OrganiseRequest& request,
                                              const CancellationToken& stop) = 0;
  virtual MailResult<AttachmentInfo> attachment_info(const ConnectedAccount& account,
                                                     const std::string& message_id,
                                                     const std::string& attachment_id,
                                                     const CancellationToken& stop) = 0;
  // The attachment's bytes.
  virtual MailResult<std::string> download_attachment(const ConnectedAccount& account,
                                                      const std::string& message_id,
                                                      const AttachmentHandle& handle,
                                                      const CancellationToken& stop) = 0;
};

class CalendarProvider {
 public:
  virtual ~CalendarProvider() = default;

  // The back end's own short id ("gcal", "outlook"), used in provenance.
  virtual std::string id() const = 0;

  // The calendar's zone: its IANA name ("Europe/Berlin").
  virtual MailResult<std::string> time_zone(const ConnectedAccount& account,
                                            const CancellationToken& stop) = 0;
  // The events overlapping [start, end), each occurrence of a recurring
  // event on its own, at most `max_events`; `more` when the service had
  // further events.
  virtual MailResult<EventList> list_events(const ConnectedAccount& account, Instant start,
                                            Instant end, uint32_t max_events,
                                            const CancellationToken& stop) = 0;
  // The calendar's busy intervals within [start, end), in any order.
  virtual MailResult<std::vector<BusyInterval>> busy_times(const ConnectedAccount& account,
                                                           Instant start, Instant end,
                                                           const CancellationToken& stop) = 0;
  // Creates the event, handing its idempotency key to the service; answers
  // the new event's id. A lost answer is an outcome-unknown error.
  virtual MailResult<std::string> create_event(const ConnectedAccount& account,
                                               const NewEvent& event,
                                               const CancellationToken& stop) = 0;
  // A sentence on how the service writes an event of this zone that the
  // user should know of (it keeps the instants but not the zone, say);
  // none when it writes the zone as it is.
  virtual std::optional<std::string> event_zone_note(const NewEvent&) const { return std::nullopt; }
};

}  // namespace qm::mail
