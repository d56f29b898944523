// A fake of Google over TLS on 127.0.0.1: the consent page
// (/o/oauth2/v2/auth), the token endpoint (/token), revocation (/revoke),
// the Gmail profile and one Gmail mailbox (/gmail/v1/users/me/: threads,
// messages with their attachments, sends, drafts and labels) and one
// primary calendar (/calendar/v3/: the calendar, its events, inserts and
// free/busy), all on one address, so every host setting of the connector
// points at base_url(). The Gmail and Calendar routes answer only tokens
// this fake issued, in Google's JSON with Google's error objects; each can
// be refused on demand and given the core's faults.
//
// The consent page checks the nine pairs of an authorization request, keeps
// the PKCE challenge with the code it issues and answers a 302 to the
// request's redirect address, with the code and state or with an error. A
// code is redeemed once, only with the verifier whose S256 challenge came
// with it and with the same redirect address; anything else is
// `invalid_grant`. Every token it issues carries kMarker, so a test can look
// for tokens where none may be.
//
// Thread-safe: tests change the behaviour and read the record while the
// server's threads serve.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_http/fake_http.h"
#include "fake_http/oauth.h"

namespace qm::testing {

class FakeGoogle {
 public:
  // In every token this fake issues.
  static constexpr const char* kMarker = "qmSECRETtok";
  static constexpr const char* kClientId = "fake-client.apps.example";
  static constexpr const char* kClientSecret = "fake-client-secret";

  // What the next consent and token replies do; change between calls.
  struct Behaviour {
    std::string email = "ada@example.com";  // the profile's address
    // Taken one by one by the next consents, before `email`: sign-ins at once.
    std::vector<std::string> next_emails;
    bool decline = false;  // consent answers error=access_denied
    bool give_refresh_token = true;
    size_t refresh_token_length = 40;  // a long one is split in the keychain
    std::optional<std::string> scope;  // none: the reply has no scope member
    uint64_t expires_in = 3599;
    // The next token request gets this status with an HTML page instead.
    std::optional<int> token_html_status;
    // The profile answers this status instead of the address.
    std::optional<int> profile_status;
    bool profile_without_email = false;
  };

  FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  FakeHttp& http() { return http_; }
  std::string base_url() const { return http_.base_url(); }
  const std::string& ca_pem() const { return http_.ca_pem(); }

  void set(Behaviour behaviour);
  Behaviour behaviour() const;
  // The granted scopes when a test asks for them (all five, joined).
  static std::string all_scopes();

  // The refresh tokens Google knows and has not revoked.
  void add_refresh_token(const std::string& token);
  std::set<std::string> live_refresh_tokens() const;
  std::vector<std::string> revoked() const;
  // Access tokens issued so far, in order.
  std::vector<std::string> access_tokens() const;
  // A refresh token never seen before, carrying the marker.
  std::string mint_refresh_token(size_t length);
  // Requests made to `path`.
  size_t count(const std::string& path) const;

  // ---- the Gmail mailbox ----
  static constexpr const char* kGmail = "/gmail/v1/users/me";
  static constexpr const char* kCalendar = "/calendar/v3";
  // A message in full form: the headers in order, a plain body, and more
  // parts when given (the body then is the first part).
  static Json message(const std::string& id, const Pairs& headers, const std::string& plain,
                      const std::vector<Json>& more_parts = {});
  // URL-safe base64 without padding, written by the fake itself.
  static std::string base64url(const std::string& bytes);
  void put_thread(const std::string& id, std::vector<Json> messages,
                  std::vector<std::string> labels = {"INBOX"}, std::string snippet = "");
  // The label ids of each message of the thread (empty when unknown).
  std::vector<std::string> thread_labels(const std::string& id) const;
  // A label as Gmail lists it ({"id", "name", "type"}).
  void put_label(const std::string& id, const std::string& name, const std::string& type = "user");
  std::vector<Json> labels() const;
  // The `data` text served for an attachment id of a message.
  void put_attachment(const std::string& message_id, const std::string& attachment_id,
                      std::string data);
  // The next `times` requests of `method` `path` get Google's error object
  // with this status and reason.
  void refuse(const std::string& method, const std::string& path, int status,
              const std::string& reason, int times = 1);
  // The longest a thread read or a label change waits before answering (a
  // random time up to it, so answers come back out of order).
  void set_random_delay(Millis most);
  // The most thread reads, and label changes, served at once so far.
  size_t most_concurrent_reads() const;
  size_t most_concurrent_changes() const;

  // A message sent or a draft made: the raw text decoded, read back.
  struct Outgoing {
    std::string id;
    std::optional<std::string> thread_id;
    std::string raw;          // as decoded from `raw`
    Pairs headers;            // the header lines in order
    std::string body;         // the body, decoded from base64
    bool raw_padded = false;  // `raw` carried "=", "+" or "/"
  };
  std::vector<Outgoing> sent() const;
  // The next send or draft keeps the message and then answers this status
  // with Google's error object, or (0) sends a success head and stalls its
  // body. Drafts are found by their Message-ID (GET drafts?q=rfc822msgid:).
  void keep_then_fail(int status);
  std::vector<Outgoing> drafts() const;

  // ---- the primary calendar ----
  // The calendar's `timeZone` member; none leaves it out.
  void set_calendar_zone(std::optional<Json> zone);
  void put_event(Json event);
  std::vector<Json> events() const;
  // The `primary` member of the free/busy reply.
  void set_busy(Json primary);
  // Events per page of a list (Google's own page size), before maxResults.
  void set_event_page_size(size_t size);

 private:
  FakeReply consent(const FakeRequest& request);
  FakeReply token(const FakeRequest& request);
  FakeReply revoke(const FakeRequest& request);
  FakeReply profile(const FakeRequest& request);
  std::string mint_locked(const char* kind, size_t length);
  // Gmail's and Calendar's routes: the token check and the refusals first.
  FakeHandler guarded(std::string method, FakeHandler handler);
  FakeReply gmail(const FakeRequest& request);
  FakeReply calendar(const FakeRequest& request);
  FakeReply thread_get(const std::string& id, const FakeRequest& request);
  FakeReply thread_modify(const std::string& id, const FakeRequest& request);
  FakeReply outgoing(const FakeRequest& request, bool draft);
  FakeReply event_insert(const FakeRequest& request);
  void random_pause() const;

  struct Thread {
    std::string id;
    std::string snippet;
    std::vector<Json> messages;
    std::vector<std::string> labels;
  };
  struct Refusal {
    int status;
    std::string reason;
    int times;
  };

  mutable std::mutex mu_;
  Behaviour behaviour_;
  IssuedCodes<std::string> codes_;  // given for an address
  std::set<std::string> refresh_tokens_;
  std::map<std::string, std::string> access_owner_;   // access token -> email
  std::map<std::string, std::string> refresh_owner_;  // refresh token -> email
  std::vector<std::string> access_order_;
  std::vector<std::string> revoked_;
  uint64_t serial_ = 0;
  std::vector<Thread> threads_;
  std::vector<Json> labels_;
  std::map<std::string, std::string> attachments_;  // "message/attachment" -> data
  std::map<std::string, Refusal> refusals_;         // "METHOD path"
  std::vector<Outgoing> sent_;
  std::vector<Outgoing> drafts_;
  Millis random_delay_{0};
  size_t reads_now_ = 0, reads_most_ = 0, changes_now_ = 0, changes_most_ = 0;
  std::optional<Json> calendar_zone_ = Json("Europe/Berlin");
  std::vector<Json> events_;
  Json busy_ = Json{{"busy", Json::array()}};
  size_t event_page_size_ = 250;
  std::optional<int> keep_then_fail_;
  // Last, so it is the first to go: the server ends its connections
  // before the state a late request still reads is destroyed.
  FakeHttp http_;
};

}  // namespace qm::testing
