// The Google connector's requests: the access token of one account (from
// the cache, else redeemed with the refresh token the Secret Service keeps)
// and the two authorised requests every Gmail and Calendar call goes
// through, which send the token as a bearer token and repeat a request once
// with a fresh token when Google answers 401. On them the connector is the
// Gmail mail back end and the Google Calendar back end of a turn.
//
// A connector holds no account data and no token; it is immutable and may
// be used from any number of threads at once. Its calls block the calling
// thread; the keychain is read on a blocking worker, and the per-thread
// requests of a search or an organise call run on the runtime's long pool,
// a bounded number at a time, with their results taken in order. Pauses
// before a second try run on the connector's timer and hold no thread.
// No lock is held across a request; a call that is stopped stops the
// requests it started before it returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "connectors_google/client_config.h"
#include "connectors_google/errors.h"
#include "keys/keychain.h"
#include "mail/fan_out.h"
#include "mail/provider.h"
#include "router-client/http_client.h"

namespace qm::connectors::google {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The most of an API reply that is read.
inline constexpr size_t kMaxApiReply = 16 * 1024 * 1024;
// The most characters of an API error body put into its sentence.
inline constexpr size_t kApiErrorChars = 300;

// Runs `fn` once `delay` has passed, without holding a thread meanwhile
// (the runtime's timers by default; tests fire at once).
using GoogleTimer = mail::MailTimer;

// The pause before a rate-limited label change is tried again, and before a
// send whose answer was lost looks for the message it sent.
inline constexpr std::chrono::milliseconds kRateLimitPause{1500};
inline constexpr std::chrono::milliseconds kSendLookPause{2000};
// How many thread reads of a search, and label changes of an organise
// call, are under way or waiting to be taken at once.
inline constexpr size_t kSearchReads = 8;
inline constexpr size_t kOrganiseChanges = 4;
// An attachment reply and the `data` text in it (the 20 MB file limit).
inline constexpr size_t kMaxAttachmentReply = 27963056;
// The bodies held apart from a thread's messages that one read fetches.
inline constexpr size_t kMaxBodiesHeldApart = 10;
inline constexpr size_t kMaxAttachmentData = 27962032;
inline constexpr size_t kMaxAttachmentBytes = 20971520;

inline constexpr const char* kGmailModifyScope = "https://www.googleapis.com/auth/gmail.modify";
inline constexpr const char* kGmailWebLink = "https://mail.google.com/";

// Whether a request may have reached Google: only then can a write have
// happened although no readable answer says so.
enum class Delivery { not_sent, maybe_sent };

template <class T>
struct Delivered {
  Result<T, GoogleError> result;
  Delivery delivery = Delivery::not_sent;
  int status = 0;  // the last answer's status; 0 when none came
};

class GoogleConnector final : public mail::MailProvider, public mail::CalendarProvider {
 public:
  // `api`: the client of Gmail's and Calendar's requests (none: the
  // connectors' API client); a test's own, with limits of its own.
  GoogleConnector(GoogleHosts hosts, std::shared_ptr<keys::Keychain> keychain, Runtime& runtime,
                  GoogleTimer timer = {}, router::HttpClient* api = nullptr);

  const GoogleHosts& hosts() const { return hosts_; }
  std::string gmail_base() const { return hosts_.gmail_base(); }
  std::string calendar_base() const { return hosts_.calendar_base(); }

  // The account's access token. A disconnected account is refused before
  // the cache is read; a cache miss reads the keychain with the address as
  // given and redeems the stored refresh token, caching what Google gives.
  Result<std::string, GoogleError> refresh(std::string_view account,
                                           const CancellationToken& stop = {}) const;
  // GET with the query pairs appended in order, or POST of a JSON body.
  Result<Json, GoogleError> get_json(std::string_view account, const std::string& url,
                                     const QueryPairs& query,
                                     const CancellationToken& stop = {}) const;
  // A GET whose reply is read to `depth` levels of nesting, what lies
  // deeper read as null (see prune_deep_values): for a reply whose reader
  // stops at a depth of its own and says what it left out.
  Result<Json, GoogleError> get_json_to_depth(std::string_view account, const std::string& url,
                                              const QueryPairs& query, size_t depth,
                                              const CancellationToken& stop = {}) const;
  Result<Json, GoogleError> post_json(std::string_view account, const std::string& url,
                                      const Json& body, const CancellationToken& stop = {}) const;
  // A POST on a connection of its own, never repeated by the client, that
  // also says whether it may have reached Google.
  Delivered<Json> post_json_once(std::string_view account, const std::string& url, const Json& body,
                                 const CancellationToken& stop = {}) const;

  // ---- Gmail ----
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

  // ---- Google Calendar ----
  std::string id() const override { return "gcal"; }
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

  // The Gmail labels of the mailbox, as listed.
  Result<std::vector<mail::MailLabel>, GoogleError> list_gmail_labels(
      std::string_view account, const CancellationToken& stop) const;

 private:
  // The bodies of a thread's messages that Gmail holds apart (see
  // bodies_held_apart), fetched into the reply; at most a few a thread.
  void fetch_bodies_held_apart(const mail::ConnectedAccount& account, Json& reply,
                               const CancellationToken& stop);
  Delivered<Json> authorised(std::string_view account, router::HttpRequest request,
                             const CancellationToken& stop, size_t prune_depth = 0) const;
  // Waits `delay` on the timer, or less when `stop` comes first.
  void pause(std::chrono::milliseconds delay, const CancellationToken& stop) const;
  // Where a write whose answer was lost is looked for by its Message-ID,
  // and what the caller is told when it cannot be.
  struct LostLookup {
    const char* path;     // under the Gmail base: "/drafts"
    const char* member;   // the reply's list: "drafts"
    QueryPairs extra;     // query pairs after the Message-ID's
    const char* what;     // "the draft", in "... could not be looked for"
    const char* unknown;  // why the outcome is unknown, and what to check
  };
  // The first entry with an id in the list under `message_id`, looked for
  // once after the pause; when the pause is stopped, the look-up fails or
  // finds nothing, an unknown outcome that carries `failure`.
  mail::MailResult<Json> find_lost(std::string_view account, const LostLookup& lookup,
                                   const std::string& message_id, const GoogleError& failure,
                                   const CancellationToken& stop) const;
  // A draft is made once, on a connection of its own, under a Message-ID
  // of its own; when Google may have made it without saying so, it is
  // looked for once under that Message-ID.
  mail::MailResult<std::string> make_draft(std::string_view account, const std::string& raw,
                                           const std::optional<std::string>& thread,
                                           const std::string& message_id,
                                           const CancellationToken& stop) const;
  mail::MailResult<mail::SentMessage> send_raw(std::string_view account, const std::string& raw,
                                               const std::optional<std::string>& thread,
                                               const std::optional<std::string>& message_id,
                                               const CancellationToken& stop) const;

  GoogleHosts hosts_;
  std::shared_ptr<keys::Keychain> keychain_;
  Runtime& runtime_;
  GoogleTimer timer_;
  router::HttpClient* api_ = nullptr;
};

// The Google error as a mail back end's failure.
mail::MailError mail_error(const GoogleError& error);

// "Google API returned <status>: " and the body's first 300 characters.
GoogleError google_api_error(int status, std::string_view body);
// The reply as JSON: the API error outside 2xx, "invalid API response"
// when a 2xx body cannot be read or is not JSON. With a `prune_depth`,
// arrays and objects deeper than it are read as null; without, a reply
// nested deeper than the JSON limit is refused.
Result<Json, GoogleError> google_json(router::HttpResponse& reply,
                                      const CancellationToken& stop = {}, size_t prune_depth = 0);

}  // namespace qm::connectors::google
