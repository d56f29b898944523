// The Microsoft connector: an account's access token (from the cache,
// else its refresh token redeemed at the token endpoint under the one
// Microsoft token lock, the rotated refresh token written back before the
// new access token is cached or used), the Graph client every request goes
// through, and on them the Outlook mail and calendar back end of a turn.
//
// A connector knows the enabled Microsoft accounts it was built with and
// refuses every other account before anything is sent. It holds no token;
// besides the cache of mailbox zones (one short lock per lookup or insert,
// never held across a request) it is immutable, and any number of threads
// may use it at once. Its calls block the calling task (on the runtime's
// long pool); the keychain is read and written on blocking workers while
// the task that holds the lock waits: the caller's own, or the holder's,
// which runs the refreshes queued behind it while their callers wait.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "connectors_microsoft/app.h"
#include "connectors_microsoft/graph.h"
#include "keys/keychain.h"
#include "mail/fan_out.h"
#include "mail/provider.h"
#include "store/accounts.h"

namespace qm::connectors::microsoft {

inline constexpr const char* kKeychainTaskFailed = "keychain task failed";
inline constexpr const char* kOutlookWebLink = "https://outlook.office.com/mail/";
inline constexpr const char* kOutlookOrganiseHint =
    "Outlook uses folders and categories, not labels: a thread is in one mail folder, so moving "
    "it to a folder in email_organise takes it out of the one it was in, and a tag is an Outlook "
    "category.";
inline constexpr size_t kMaxOutlookId = 512;
// How long a send whose answer was lost waits before it looks for the
// message.
inline constexpr std::chrono::milliseconds kSendLookPause{2000};

// The clients a connector's Graph requests go over: a test's own, with
// limits of its own (none: the connectors').
struct GraphClients {
  router::HttpClient* api = nullptr;
  const TransferClient* transfer = nullptr;
};

struct ApprovedMessage;
struct ChangeSet;
struct BatchRequest;
struct BatchOutcome;
struct MailboxFolders;
class FolderPages;

class MicrosoftConnector final : public mail::MailProvider, public mail::CalendarProvider {
 public:
  // A connector for no account: its tokens alone.
  MicrosoftConnector(MicrosoftSettings settings, std::shared_ptr<keys::Keychain> keychain,
                     Runtime& runtime)
      : MicrosoftConnector(std::move(settings), std::move(keychain), runtime, {}, {}) {}
  // A connector for the enabled accounts of `accounts` whose provider is
  // exactly "microsoft".
  // `timer`: where a batch waits before its second pass (none: the
  // runtime's timers).
  MicrosoftConnector(MicrosoftSettings settings, std::shared_ptr<keys::Keychain> keychain,
                     Runtime& runtime, const std::vector<store::ConnectedAccount>& accounts,
                     GraphClients clients, mail::MailTimer timer = {});
  MicrosoftConnector(const MicrosoftConnector&) = delete;
  MicrosoftConnector& operator=(const MicrosoftConnector&) = delete;

  const MicrosoftSettings& settings() const { return settings_; }
  const GraphClient& graph() const { return graph_; }
  // The lower-cased ids of the accounts this connector serves.
  const std::set<std::string>& account_ids() const { return account_ids_; }

  // The account's access token, with an app made for this call.
  Result<std::string, MicrosoftError> access_token(std::string_view account_id,
                                                   const CancellationToken& stop = {}) const;
  // The account's access token. The keychain entry is addressed with the
  // id as given; the cache and the disconnected record with it lower-cased.
  Result<std::string, MicrosoftError> refresh(const MicrosoftApp& app, std::string_view account_id,
                                              const CancellationToken& stop = {}) const;

  // The account's id as it carries it, when the account is one this
  // connector serves; else "the Microsoft account <title> is not
  // connected. ...". Makes no request.
  Result<std::string, MicrosoftError> connected_account(
      const store::ConnectedAccount& account) const;

  // The mail forms of a Graph request, for a served account only: the
  // mail `Prefer` header, an empty reply read as null.
  Result<Json, MicrosoftError> graph_request(const store::ConnectedAccount& account,
                                             router::HttpMethod method, std::string_view path,
                                             const QueryPairs& query,
                                             const std::optional<Json>& body,
                                             const CancellationToken& stop = {}) const;
  // A next-page link, only when it lies under Graph's root.
  Result<Json, MicrosoftError> graph_send_guarded(const store::ConnectedAccount& account,
                                                  const std::string& address,
                                                  const CancellationToken& stop = {}) const;

  // Many requests through `$batch`, 20 at a time one chunk after another,
  // the ones Graph answered 429 or 503 once more after a wait; an outcome
  // per request in their order, or the first failed POST's error.
  Result<std::vector<BatchOutcome>, MicrosoftError> graph_batch(
      const store::ConnectedAccount& account, const std::vector<BatchRequest>& requests,
      const CancellationToken& stop = {}) const;
  // The messages of one conversation (at most 250, oldest first).
  Result<std::vector<Json>, MicrosoftError> list_thread_messages(
      const store::ConnectedAccount& account, const std::string& conversation_id,
      const char* select, mail::ListingCompleteness& completeness,
      const CancellationToken& stop) const;
  // The well-known folders, the categories and the folder tree.
  Result<MailboxFolders, MicrosoftError> mailbox_folders(const store::ConnectedAccount& account,
                                                         const CancellationToken& stop) const;

  // ---- Outlook mail ----
  mail::MailProviderInfo info() const override;
  Result<void, std::string> check_id(mail::IdKind kind, const std::string& id) const override;
  Result<void, std::string> organise_permission(
      const mail::ConnectedAccount& account) const override;
  Result<void, std::string> check_organise(const mail::OrganiseRequest& request) const override;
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

  // ---- Outlook calendar ----
  std::string id() const override { return "outlook"; }
  // The mailbox's IANA zone, asked of Graph once per account.
  mail::MailResult<std::string> time_zone(const mail::ConnectedAccount& account,
                                          const CancellationToken& stop) override;
  // One calendar-view page of at most `max_events`; `more` when Graph has
  // a next page.
  mail::MailResult<mail::EventList> list_events(const mail::ConnectedAccount& account,
                                                mail::Instant start, mail::Instant end,
                                                uint32_t max_events,
                                                const CancellationToken& stop) override;
  // From the schedule for an organisation's account; from at most 20
  // calendar-view pages for a personal one.
  mail::MailResult<std::vector<mail::BusyInterval>> busy_times(
      const mail::ConnectedAccount& account, mail::Instant start, mail::Instant end,
      const CancellationToken& stop) override;
  // The new event's id ("unknown" when Graph names none); a POST that may
  // have made the event without saying so is an outcome-unknown error.
  mail::MailResult<std::string> create_event(const mail::ConnectedAccount& account,
                                             const mail::NewEvent& event,
                                             const CancellationToken& stop) override;
  // Outlook names a zone only by a Windows name: an event of a zone whose
  // clock no Windows zone keeps is written in UTC, and this says so.
  std::optional<std::string> event_zone_note(const mail::NewEvent& event) const override;

 private:
  // A mail write on a connection of its own, for a served account only.
  GraphOutcome graph_write(const store::ConnectedAccount& account, router::HttpMethod method,
                           std::string_view path, const std::optional<Json>& body,
                           const CancellationToken& stop) const;
  // The reply draft made and filled; Graph's JSON of it.
  mail::MailResult<Json> create_reply(const store::ConnectedAccount& account,
                                      const mail::ReplyDraft& reply, const std::string& body,
                                      const std::optional<std::string>& message_id,
                                      const CancellationToken& stop) const;
  // The saved draft read back and held to what was approved (the copied
  // attachments of a reply deleted first when `drop_copies`), then sent;
  // a send whose answer was lost is looked for once.
  mail::MailResult<mail::SentMessage> send_saved_draft(const store::ConnectedAccount& account,
                                                       const std::string& id,
                                                       const ApprovedMessage& approved,
                                                       bool drop_copies,
                                                       const CancellationToken& stop) const;
  // The saved draft, held to what was approved.
  mail::MailResult<void> check_draft_before_send(const store::ConnectedAccount& account,
                                                 const std::string& id,
                                                 const ApprovedMessage& approved, bool drop_copies,
                                                 const CancellationToken& stop) const;
  // One thread organised: its error, when it has one.
  std::optional<std::string> organise_thread(const store::ConnectedAccount& account,
                                             const std::string& thread_id, const ChangeSet& changes,
                                             const CancellationToken& stop) const;
  // The destination path walked, its missing folders created.
  Result<std::string, MicrosoftError> destination_folder(const store::ConnectedAccount& account,
                                                         const MailboxFolders& map,
                                                         const std::string& path,
                                                         const CancellationToken& stop) const;
  // The same connector again, for a task that may outlive a call given up
  // on.
  std::shared_ptr<const MicrosoftConnector> twin() const;
  // One paged folder listing.
  Result<FolderPages, MicrosoftError> folder_listing(const store::ConnectedAccount& account,
                                                     const std::string& path,
                                                     const CancellationToken& stop) const;

  MicrosoftSettings settings_;
  std::shared_ptr<keys::Keychain> keychain_;
  Runtime& runtime_;
  GraphClients clients_;
  mail::MailTimer timer_;
  GraphClient graph_;
  std::set<std::string> account_ids_;
  mutable std::mutex zone_mutex_;
  std::map<std::string, std::string> zone_cache_;  // lower-cased account id: IANA name
};

// The connector's error as a mail back end's failure.
mail::MailError mail_error(const MicrosoftError& error);

// Whether `id` has the shape of an Outlook id of that kind: 1 to 512
// bytes of ASCII letters, digits, "+", "-", "=" and "_" ("/" too in a
// thread id).
Result<void, std::string> check_outlook_id(mail::IdKind kind, std::string_view id);
// The text of a Graph id member when it has a message id's shape.
std::optional<std::string> outlook_id(const Json& value);

}  // namespace qm::connectors::microsoft
