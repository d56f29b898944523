// The account service's HTTPS interface on 127.0.0.1 over TLS, under a path
// prefix: v1 resources for the caller's own account, one organisation with
// its members and invitations, and the billing pages. It accepts only the
// pool's live access tokens in X-Quenmoor-Authorization (else 401 with an
// error body), checks the client header and the body's digest, and refuses
// as the real service does (last_admin, forbidden, invite_exists, ...).
// Replies can be replaced for the next requests of a route, for hostile
// bodies; the core records every request and carries the transport faults.
//
// Thread-safe: tests change its state while its threads serve.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fake_account/fake_cognito.h"
#include "fake_http/fake_http.h"

namespace qm::testing {

class FakeAccountApi {
 public:
  // `pool` outlives this fake.
  explicit FakeAccountApi(FakeCognito& pool, std::string prefix = "/api");

  FakeHttp& http() { return http_; }
  // The base address clients are configured with ("https://127.0.0.1:<port>/api/").
  std::string base_url() const { return http_.base_url() + prefix_ + "/"; }
  // The path of a resource below v1 as the server sees it ("/api/v1/me").
  std::string path(const std::string& below) const { return prefix_ + "/v1/" + below; }

  // The caller's spend this period, in micros.
  void set_spend(const std::string& email, int64_t micros);
  // An organisation named `name` whose admin is `admin` (a pool user).
  void make_org(const std::string& admin, const std::string& name);
  // A member of the organisation.
  void add_member(const std::string& email, const std::string& sub, const std::string& role);
  // An invitation of `email` to the organisation, from its first admin.
  void add_invite(const std::string& email);
  // Every call answers 403 suspended (true) or as usual.
  void set_suspended(bool on);
  // Billing says a payment is needed; billing-page calls still answer.
  void set_payment_required(bool on);
  // The billing status Me reports in place of the one payment_required
  // implies ("cancelled", say); empty for that one again.
  void set_billing_status(std::string status);
  // The checkout answers 400 bad_request (an existing subscription).
  void set_checkout_refused(bool on);
  void set_billing_urls(std::string checkout, std::string portal);
  // The next `times` requests of `method` `below` (a path below v1) get
  // this reply instead of the resource's; a `below` ending in '*' takes
  // every path that starts with what comes before it (a model's calls).
  void reply_next(const std::string& method, const std::string& below, FakeReply reply,
                  int times = 1);

  // The organisation's members as the service keeps them, by sub.
  Json members() const;
  // The monthly limit (micros) last set on the caller's own account or the
  // organisation, or on a member; none for no limit.
  std::optional<int64_t> org_limit() const;
  std::optional<int64_t> member_limit(const std::string& sub) const;
  std::string org_name() const;
  // The requests below the prefix, in order, as "METHOD path".
  std::vector<std::string> calls() const;

 private:
  struct Person {
    std::string sub;
    std::string email;
    std::string role = "member";
    std::string status = "active";
    std::optional<int64_t> limit;
  };
  struct PendingReply {
    FakeReply reply;
    int times = 1;
  };
  FakeReply handle(const FakeRequest& request);
  FakeReply handle_locked(const std::string& method, const std::vector<std::string>& segments,
                          const Json& body, const std::string& email);
  Json me_locked(const std::string& email) const;
  Json member_locked(const Person& person) const;
  Json members_view_locked() const;
  std::string sub_of(const std::string& email) const;
  const Person* person_locked(const std::string& email) const;
  bool admin_locked(const std::string& email) const;
  size_t active_admins_locked() const;

  FakeCognito& pool_;
  std::string prefix_;
  mutable std::mutex mutex_;
  std::map<std::string, int64_t> spend_;
  std::map<std::string, std::optional<int64_t>> own_limits_;  // individual accounts
  bool has_org_ = false;
  std::string org_id_ = "org-1";
  std::string org_name_;
  std::optional<int64_t> org_limit_;
  std::vector<Person> people_;     // members in joining order
  std::vector<Json> invites_;      // outstanding, in order
  std::vector<std::string> left_;  // addresses that left and went back to their own
  bool suspended_ = false;
  bool payment_required_ = false;
  bool checkout_refused_ = false;
  std::string billing_status_;
  std::string checkout_url_ = "https://checkout.stripe.com/c/pay/cs_test_1";
  std::string portal_url_ = "https://billing.stripe.com/p/session/test_1";
  std::map<std::string, PendingReply> replies_;
  FakeHttp http_;  // last: its threads stop before the state above goes
};

}  // namespace qm::testing
