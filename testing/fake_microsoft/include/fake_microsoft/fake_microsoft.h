// A fake of the Microsoft identity platform and of Microsoft Graph over TLS
// on 127.0.0.1: the authorization page (/common/oauth2/v2.0/authorize), the
// token endpoint (/common/oauth2/v2.0/token), the profile (/v1.0/me) and
// Graph's calendar routes (the mailbox's settings, the calendar view in
// pages behind absolute next links, events with their transaction ids, the
// schedule, and `$batch`), all on one address, so both host settings of
// the connector point at base_url().
//
// Graph's routes take only access tokens this fake issued and has not
// expired; any other gets 401 InvalidAuthenticationToken, as Graph answers.
// The calendar view writes times as Graph does, seven fraction digits, in
// the zone the request's Prefer header names (when the fake knows it) or
// else as stored.
//
// The mailbox (messages, mail folders, categories) answers v1.0 JSON as
// Graph writes it: `$select`, `$top`, `$skip`, `$count`, `$orderby`
// (receivedDateTime desc only), the `$filter` forms the connector sends
// (a conversation; the received-date clause with read and flag clauses)
// and the KQL of its `$search`; anything else is a 400. Next links go by
// `$skip` or by an opaque `$skiptoken`. Ids are the immutable ones only when
// the Prefer header asks, and bodies are text only when it asks and the
// message has a text form. `$batch` serves each sub-request from the
// mailbox (or from a script by id) and writes its items in shuffled order.
//
// The mailbox also takes the writes of drafts and sends: a new message,
// `createReply`, PATCH, `/send` (202, the draft moved to Sent Items under
// the same id) and attachment deletion; upload sessions are only recorded.
//
// The authorization page checks the nine pairs of a request, keeps the
// PKCE challenge with the code it issues and answers a 302 to the request's
// redirect address, with the code and state or with an error and its
// description. A code is redeemed once, only with the verifier whose S256
// challenge came with it and the same redirect address. A refresh may
// rotate the refresh token, after which the replaced one is refused. Every
// token it issues carries kMarker, so a test can look for tokens where none
// may be.
//
// Thread-safe: tests change the behaviour and read the record while the
// server's threads serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_http/fake_http.h"

namespace qm::testing {

class FakeMicrosoft {
 public:
  static constexpr const char* kMarker = "qmSECRETmstok";
  static constexpr const char* kClientId = "00000000-fake-4d1c-9a70-000000000001";
  static constexpr const char* kAuthorizePath = "/common/oauth2/v2.0/authorize";
  static constexpr const char* kTokenPath = "/common/oauth2/v2.0/token";
  static constexpr const char* kProfilePath = "/v1.0/me";
  static constexpr const char* kMailboxSettingsPath = "/v1.0/me/mailboxSettings";
  static constexpr const char* kCalendarViewPath = "/v1.0/me/calendarView";
  static constexpr const char* kEventsPath = "/v1.0/me/events";
  static constexpr const char* kSchedulePath = "/v1.0/me/calendar/getSchedule";
  static constexpr const char* kBatchPath = "/v1.0/$batch";

  // Who signs in: each claim and profile member absent when none.
  struct Identity {
    std::optional<std::string> oid = "1D5B8E2C-0000-4000-8000-00000000AD01";
    std::optional<std::string> tid = "9188040D-6C67-4C5B-B112-36A304B66DAD";
    std::optional<std::string> preferred_username = "ada@contoso.example";
    std::string profile_id = "1d5b8e2c-0000-4000-8000-00000000ad01";
    std::optional<std::string> mail = "Ada.Lovelace@contoso.example";
    std::optional<std::string> user_principal_name = "ada@contoso.example";
  };

  // How the id_token is written.
  enum class IdTokenForm { normal, padded, one_dot, no_dot, trailing_bits, not_json, array };

  struct Behaviour {
    Identity identity;
    // Taken one by one by the next authorizations, before `identity`.
    std::vector<Identity> next_identities;
    // The authorization answers error= with this code and description.
    std::optional<std::string> decline_error;
    std::string decline_description;
    bool give_refresh_token = true;
    bool give_id_token = true;
    IdTokenForm id_token_form = IdTokenForm::normal;
    size_t refresh_token_length = 40;  // a long one is split in the keychain
    std::optional<std::string> scope;  // none: the reply has no scope member
    uint64_t expires_in = 3599;
    bool rotate = false;  // a refresh answers a new refresh token
    // The next token request gets this status with an HTML page instead.
    std::optional<int> token_html_status;
    // The profile answers this status instead.
    std::optional<int> profile_status;

    // The mailbox's `timeZone` member as sent; none: the member is missing.
    std::optional<Json> mailbox_time_zone = Json("UTC");
    // The origin of the calendar view's next links (empty: base_url()).
    std::string next_link_origin;
    // The page (from 1) whose next link leads to this origin instead.
    size_t off_graph_page = 0;
    std::string off_graph_origin = "https://graph.attacker.example";
    // The getSchedule reply; none: one schedule with every stored event as
    // a busy item.
    std::optional<Json> schedule_reply;
    // `$batch`: the reply's items by the request's place in the batch, the
    // request's id written into each; a request without one gets 200 {}.
    std::vector<Json> batch_answers;
    // Sub-request answers by id, one taken per batch POST that holds the
    // id, before the mailbox answers; a null answer leaves the item out.
    std::map<std::string, std::vector<Json>> batch_script;
    bool batch_shuffled = true;
    // The batch POST of this number (from 1) is answered 503 as a whole.
    size_t fail_batch_post = 0;
    // Next links of mailbox listings carry a `$skiptoken` of this length
    // (0: a `$skip`).
    size_t skiptoken_length = 0;
    // The origin of mailbox next links (empty: base_url()).
    std::string mail_next_origin;
    // Instead of the mailbox's answer to a path (sub-requests included):
    // this body text, as 200 (201 for a write).
    std::map<std::string, std::string> raw_replies;
    // `@odata.count` written as this instead (null: left out).
    std::optional<Json> count_override;
    // The Graph request of this number (from 1, over all Graph routes)
    // finds its token expired: it is refused, and so is every later use.
    size_t expire_token_at = 0;

    // Writes to the mailbox. `createReply` copies the answered message's
    // inline attachments onto the reply draft.
    bool reply_copies_inline = false;
    // PATCH and `/move` of these messages are refused with 403.
    std::set<std::string> refuse_changes_to;
    // Deleting an attachment is refused with 403.
    bool refuse_attachment_delete = false;
    // Merged into the stored draft after the answer to its next save (a
    // new message or a PATCH) was written, as another client changing it
    // before it is sent; the answer shows the draft as saved.
    std::optional<Json> alter_after_save;
  };

  FakeMicrosoft();
  FakeMicrosoft(const FakeMicrosoft&) = delete;
  FakeMicrosoft& operator=(const FakeMicrosoft&) = delete;

  FakeHttp& http() { return http_; }
  std::string base_url() const { return http_.base_url(); }
  const std::string& ca_pem() const { return http_.ca_pem(); }

  void set(Behaviour behaviour);
  Behaviour behaviour() const;
  // The eight scopes of a sign-in, joined.
  static std::string all_scopes();

  // A live refresh token of this fake for the identity's account.
  std::string mint_refresh_token(size_t length = 40);
  std::set<std::string> live_refresh_tokens() const;
  // Access tokens issued so far, in order.
  std::vector<std::string> access_tokens() const;
  // The profile id of the account an access token was issued for; none for
  // a token this fake never issued.
  std::optional<std::string> access_token_owner(const std::string& token) const;
  // Requests made to `path`.
  size_t count(const std::string& path) const;

  // A calendar event as Graph stores it (id, subject, start, end, ...);
  // start and end whose timeZone is "UTC" are answered in the Prefer zone.
  void add_event(Json event);
  // The stored events, those created through /me/events included.
  std::vector<Json> events() const;
  // A message as Graph keeps it: `id`, `conversationId`, `receivedDateTime`,
  // `parentFolderId` (a folder id), ...; `body` {contentType, content} with
  // an optional `textContent` served when text is asked for; an
  // `attachments` array served at its own route.
  void add_message(Json message);
  // A mail folder under `parent_id` ("" for the top level); its
  // `childFolderCount` is counted unless the item carries one (null: left
  // out). `well_known`: the name Graph also knows it by.
  void add_folder(Json folder, const std::string& parent_id = "",
                  const std::string& well_known = "");
  // The masterCategories answer's `value`.
  void set_categories(Json value);
  // The stored messages, drafts and sent ones included.
  std::vector<Json> messages() const;
  // The stored message of that id, when there is one.
  std::optional<Json> message(const std::string& id) const;
  // Every later Graph request with this access token is refused.
  void expire_access_token(const std::string& token);

 private:
  struct Consent {
    std::string challenge;
    std::string redirect_uri;
    Identity identity;
    bool used = false;
  };
  FakeReply authorize(const FakeRequest& request);
  FakeReply token(const FakeRequest& request);
  FakeReply profile(const FakeRequest& request);
  // The refusal of a Graph request whose token is not a live one.
  std::optional<FakeReply> graph_refusal_locked(const FakeRequest& request);
  FakeReply mailbox_settings(const FakeRequest& request);
  FakeReply calendar_view(const FakeRequest& request);
  FakeReply create_event(const FakeRequest& request);
  FakeReply schedule(const FakeRequest& request);
  FakeReply batch(const FakeRequest& request);
  FakeReply mailbox(const FakeRequest& request);
  FakeReply mailbox_locked(const FakeRequest& request);
  FakeReply mailbox_write(const FakeRequest& request);
  FakeReply mailbox_write_locked(const FakeRequest& request);
  FakeReply messages_locked(const FakeRequest& request, const std::string& folder);
  FakeReply folders_locked(const FakeRequest& request, const std::string& parent);
  FakeReply page_locked(const FakeRequest& request, std::vector<Json> items, bool messages,
                        bool immutable);
  const Json* folder_locked(const std::string& id_or_name) const;
  std::string mint_locked(const char* kind, size_t length);
  std::string id_token_locked(const Identity& identity) const;

  mutable std::mutex mu_;
  Behaviour behaviour_;
  std::map<std::string, Consent> codes_;
  std::map<std::string, Identity> refresh_owner_;  // live refresh tokens
  std::map<std::string, Identity> access_owner_;
  std::vector<std::string> access_order_;
  std::set<std::string> expired_;
  std::vector<Json> events_;
  struct Folder {
    Json item;
    std::string parent;
    std::string well_known;
  };
  std::vector<Json> messages_;
  std::vector<Folder> folders_;
  Json categories_ = Json::array();
  std::map<std::string, size_t> skiptokens_;
  size_t graph_requests_ = 0;
  size_t batch_posts_ = 0;
  uint64_t serial_ = 0;
  uint64_t drafts_ = 0;  // drafts are AAMkDraft1, AAMkDraft2, ...
  // Last, so it is the first to go: the server ends its connections
  // before the state a late request still reads is destroyed.
  FakeHttp http_;
};

}  // namespace qm::testing
