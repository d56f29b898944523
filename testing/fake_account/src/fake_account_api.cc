/*
 * Answers account, organisation, invitation and billing requests over HTTP from state held in
 * memory, so a client can be run against it in a test. A request enters at handle, which resolves
 * its bearer token to an email through the FakeCognito pool, checks headers and body, gives way to
 * a scripted reply or a suspension, and then passes the decoded path to handle_locked for routing.
 * Tests arrange the state with the setters and inspect it through the accessors. One mutex guards
 * that state, and methods whose names end in _locked expect the caller to hold it.
 */
#include "fake_account/fake_account_api.h"

#include <openssl/evp.h>

#include <algorithm>

namespace qm::testing {

namespace {

constexpr int64_t kCeiling = 5'000'000'000;  // A$5,000
// In micros like the ceiling above, so 30'000'000 is A$30.
constexpr int64_t kSeatPrice = 30'000'000;

Json money(int64_t micros) { return Json{{"micros", micros}, {"currency", "AUD"}}; }
// An absent limit goes out as JSON null, which keeps "no limit" apart from a limit of zero.
Json optional_money(const std::optional<int64_t>& micros) {
  return micros ? money(*micros) : Json(nullptr);
}

FakeReply refusal(int status, const std::string& code, const std::string& message) {
  return FakeReply::json(Json{{"error", {{"code", code}, {"message", message}}}}, status);
}

// Lower-case hex, high half of each byte first, so 0xA3 becomes "a3". SHA-256 gives 32 bytes and
// thus 64 characters. The case matters because handle compares the text exactly.
std::string hex_sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Returns -1 for a character that is not a hex digit, which percent_decoded uses to tell a real
// escape from a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist and be hex, otherwise the percent sign is copied as it stands: "%40"
    // becomes 4 * 16 + 0 = 64, an at sign, while "%4" at the end stays "%4".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The path's pieces after the prefix, decoded; an empty piece kept.
std::vector<std::string> pieces(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that a trailing slash yields a last empty piece: "v1/org/" gives
  // "v1", "org" and "". An empty path gives one empty piece, so the result has at least one
  // element.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    // Decoding comes after the split, so an escaped slash (%2F) stays inside its piece and does
    // not start a new one.
    out.push_back(percent_decoded(path.substr(start, end - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// The handlers capture this, so the object must stay at its address while the server can call
// them, and the pool must outlive it. Routes are registered with the slash after the prefix, which
// handle relies on when it cuts the prefix off.
FakeAccountApi::FakeAccountApi(FakeCognito& pool, std::string prefix)
    : pool_(pool), prefix_(std::move(prefix)) {
  for (const char* method : {"GET", "POST", "PATCH", "DELETE", "PUT"})
    http_.route_prefix(method, prefix_ + "/",
                       [this](const FakeRequest& request) { return handle(request); });
}

// Spend is keyed by email and not tied to a person, so it can be set before someone joins and is
// still there after they leave.
void FakeAccountApi::set_spend(const std::string& email, int64_t micros) {
  std::lock_guard lock(mutex_);
  spend_[email] = micros;
}

// The admin should already be in the pool, since sub_of gives an empty sub for an unknown email. A
// further call renames the organisation and appends another person; it does not start afresh.
void FakeAccountApi::make_org(const std::string& admin, const std::string& name) {
  std::lock_guard lock(mutex_);
  has_org_ = true;
  org_name_ = name;
  people_.push_back(Person{pool_.sub_of(admin), admin, "admin", "active", std::nullopt});
}

// The sub comes from the caller and need not exist in the pool. This does not create an
// organisation: until has_org_ is set, me_locked still shows the person as an individual account.
void FakeAccountApi::add_member(const std::string& email, const std::string& sub,
                                const std::string& role) {
  std::lock_guard lock(mutex_);
  people_.push_back(Person{sub, email, role, "active", std::nullopt});
}

void FakeAccountApi::add_invite(const std::string& email) {
  std::lock_guard lock(mutex_);
  // The inviter is the first person held. The fallback address avoids indexing an empty list when
  // no organisation has been made yet.
  const std::string by = people_.empty() ? std::string("admin@example.com") : people_[0].email;
  invites_.push_back(Json{{"email", email},
                          {"invited_by", by},
                          {"created_at", "2026-12-01T09:00:00Z"},
                          {"expires_at", "2026-12-31T09:00:00Z"}});
}

// While on, handle answers 403 to requests that pass its header and body checks, unless a scripted
// reply matches first.
void FakeAccountApi::set_suspended(bool on) {
  std::lock_guard lock(mutex_);
  suspended_ = on;
}
// Changes what the billing block of the "me" reply says; no route is refused because of it.
void FakeAccountApi::set_payment_required(bool on) {
  std::lock_guard lock(mutex_);
  payment_required_ = on;
}
void FakeAccountApi::set_checkout_refused(bool on) {
  std::lock_guard lock(mutex_);
  checkout_refused_ = on;
}
void FakeAccountApi::set_billing_urls(std::string checkout, std::string portal) {
  std::lock_guard lock(mutex_);
  checkout_url_ = std::move(checkout);
  portal_url_ = std::move(portal);
}

// A non-empty text replaces the status derived from payment_required_, though the payment_required
// flag itself is still reported as set. An empty text goes back to the derived "unpaid" or
// "active".
void FakeAccountApi::set_billing_status(std::string status) {
  std::lock_guard lock(mutex_);
  billing_status_ = std::move(status);
}

// Scripts a reply for a method and path; a key ending in an asterisk matches by what precedes it.
// The same key set again replaces the earlier reply and its count. The count is lowered after a
// reply is served, so a value of zero or less still serves once.
void FakeAccountApi::reply_next(const std::string& method, const std::string& below,
                                FakeReply reply, int times) {
  std::lock_guard lock(mutex_);
  replies_[method + " " + path(below)] = PendingReply{std::move(reply), times};
}

// Keyed by sub, and people marked "removed" are included with that status.
Json FakeAccountApi::members() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  for (const Person& p : people_) out[p.sub] = member_locked(p);
  return out;
}

// With no organisation this gives the first individual limit held, so it is meaningful when a
// single individual has set one. An empty result can mean that nothing was set or that the limit
// was cleared.
std::optional<int64_t> FakeAccountApi::org_limit() const {
  std::lock_guard lock(mutex_);
  if (has_org_) return org_limit_;
  for (const auto& [email, limit] : own_limits_) return limit;
  return std::nullopt;
}

// Empty both for an unknown sub and for a person without a limit.
std::optional<int64_t> FakeAccountApi::member_limit(const std::string& sub) const {
  std::lock_guard lock(mutex_);
  for (const Person& p : people_)
    if (p.sub == sub) return p.limit;
  return std::nullopt;
}

std::string FakeAccountApi::org_name() const {
  std::lock_guard lock(mutex_);
  return org_name_;
}

// Reads just the server's request log and the prefix, so mutex_ is not needed here.
std::vector<std::string> FakeAccountApi::calls() const {
  std::vector<std::string> out;
  for (const FakeRequest& r : http_.requests())
    if (r.path.starts_with(prefix_ + "/")) out.push_back(r.method + " " + r.path);
  return out;
}

// The pointer refers into people_, so it holds only until that list changes or the lock is
// released.
const FakeAccountApi::Person* FakeAccountApi::person_locked(const std::string& email) const {
  for (const Person& p : people_)
    if (p.email == email) return &p;
  return nullptr;
}

// The status is tested as well because a removed admin keeps the "admin" role in the record.
bool FakeAccountApi::admin_locked(const std::string& email) const {
  const Person* p = person_locked(email);
  return p != nullptr && p->role == "admin" && p->status == "active";
}

size_t FakeAccountApi::active_admins_locked() const {
  return static_cast<size_t>(std::count_if(people_.begin(), people_.end(), [](const Person& p) {
    return p.role == "admin" && p.status == "active";
  }));
}

// Takes the pool's lock, not mutex_. It is called with mutex_ held, so the order is this lock
// first and the pool's second; pool code that called back in here while locked could deadlock.
std::string FakeAccountApi::sub_of(const std::string& email) const { return pool_.sub_of(email); }

Json FakeAccountApi::member_locked(const Person& p) const {
  const auto spent = spend_.find(p.email);
  return Json{{"sub", p.sub},
              {"email", p.email},
              {"role", p.role},
              {"status", p.status},
              {"spend", money(spent != spend_.end() ? spent->second : 0)},
              {"monthly_limit", optional_money(p.limit)}};
}

Json FakeAccountApi::members_view_locked() const {
  Json members = Json::array();
  for (const Person& p : people_) members.push_back(member_locked(p));
  return Json{{"period", "2026-12"}, {"members", members}, {"invites", invites_}};
}

// Builds the caller's view of their account. Someone marked "removed" is still in people_ and so
// still gets the organisation view, with that status; a person without a record is shown as the
// sole admin of an individual account.
Json FakeAccountApi::me_locked(const std::string& email) const {
  const Person* p = person_locked(email);
  const bool in_org = has_org_ && p != nullptr;
  const auto spent = spend_.find(email);
  const int64_t spend = spent != spend_.end() ? spent->second : 0;
  int64_t account_spend = spend;
  Json admins = Json::array();
  if (in_org) {
    // Starts again from zero because the loop adds the caller's own spend along with the others'.
    // Spends of 20 and 30 give an account spend of 50, and people marked "removed" still count.
    account_spend = 0;
    for (const Person& other : people_) {
      const auto s = spend_.find(other.email);
      account_spend += s != spend_.end() ? s->second : 0;
      if (other.role == "admin" && other.status == "active")
        admins.push_back(Json{{"email", other.email}});
    }
  } else {
    admins.push_back(Json{{"email", email}});
  }
  std::optional<int64_t> account_limit;
  if (in_org) {
    account_limit = org_limit_;
  } else if (const auto own = own_limits_.find(email); own != own_limits_.end()) {
    account_limit = own->second;
  }
  // in_org implies that p is not null, which is what lets it be read here and below.
  const std::optional<int64_t> member_limit = in_org ? p->limit : std::nullopt;
  Json effective = nullptr;
  // The smaller of the two limits is the effective one, and a tie goes to the member's. With a
  // member limit of 40, an account limit of 100 and own spend of 25, the scope is "member" and 15
  // remains. Remaining is not clamped, so spend of 45 would show -5. With neither limit set the
  // value stays null.
  if (member_limit && (!account_limit || *member_limit <= *account_limit))
    effective = Json{{"scope", "member"},
                     {"limit", money(*member_limit)},
                     {"remaining", money(*member_limit - spend)}};
  else if (account_limit)
    effective = Json{{"scope", "account"},
                     {"limit", money(*account_limit)},
                     {"remaining", money(*account_limit - account_spend)}};
  Json invites = Json::array();
  // Invitations are shown to outsiders and to removed people, who may be asked back; an active
  // member sees none.
  if (has_org_ && (!in_org || p->status == "removed"))
    for (const Json& invite : invites_)
      if (invite["email"] == email)
        invites.push_back(Json{{"account_id", org_id_},
                               {"organisation", org_name_},
                               {"invited_by", invite["invited_by"]},
                               {"expires_at", invite["expires_at"]}});
  const bool admin = in_org ? p->role == "admin" : true;
  return Json{{"sub", sub_of(email)},
              {"email", email},
              {"account_id", in_org ? org_id_ : "acct-" + sub_of(email)},
              {"account_kind", in_org ? "organisation" : "individual"},
              {"account_name", in_org ? org_name_ : email},
              {"account_status", suspended_ ? "suspended" : "active"},
              {"role", in_org ? p->role : "admin"},
              {"status", in_org ? p->status : "active"},
              {"period", "2026-12"},
              {"spend", money(spend)},
              {"account_spend", money(account_spend)},
              {"account_limit", optional_money(account_limit)},
              {"member_limit", optional_money(member_limit)},
              {"limit_ceiling", money(kCeiling)},
              {"effective_limit", effective},
              {"admins", admins},
              {"invites", invites},
              {"billing",
               {{"status", !billing_status_.empty() ? billing_status_
                           : payment_required_      ? "unpaid"
                                                    : "active"},
                {"payment_required", payment_required_},
                {"cancel_at", nullptr},
                {"can_manage", admin},
                {"seats", in_org ? people_.size() : 1},
                {"seat_price", money(kSeatPrice)}}}};
}

// The checks run in a fixed order that decides which error a faulty request gets: token, client
// header, digest, content type, then JSON. They need none of the guarded state, so the lock is
// taken after them.
FakeReply FakeAccountApi::handle(const FakeRequest& request) {
  const std::string* auth = request.header("X-Quenmoor-Authorization");
  // A missing header or another scheme leaves the token empty. The pool mints no empty token, so
  // the answer is 401.
  const std::string token =
      auth != nullptr && auth->starts_with("Bearer ") ? auth->substr(7) : std::string();
  const auto email = pool_.email_of_access_token(token);
  if (!email) return refusal(401, "unauthenticated", "Sign in again.");
  const std::string* client = request.header("x-quenmoor-client");
  const std::string* digest = request.header("x-amz-content-sha256");
  if (client == nullptr || client->empty())
    return refusal(400, "bad_request", "The client header is missing.");
  // The digest covers the raw body bytes and is required without a body too, in which case it must
  // be the SHA-256 of the empty string.
  if (digest == nullptr || *digest != hex_sha256(request.body))
    return refusal(400, "bad_request", "The body's digest does not match.");
  if (!request.body.empty()) {
    const std::string* type = request.header("Content-Type");
    // An exact comparison, so a value with a charset parameter is refused.
    if (type == nullptr || *type != "application/json")
      return refusal(400, "bad_request", "A body must be JSON.");
  }
  Json body = nullptr;
  if (!request.body.empty()) {
    // The last argument turns parse exceptions off; bad input comes back as a discarded value.
    // With no body at all the value stays null, which is why handle_locked tests is_object before
    // reading fields.
    body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return refusal(400, "bad_request", "The body is not a JSON object.");
  }
  std::lock_guard lock(mutex_);
  auto pending = replies_.find(request.method + " " + request.path);
  for (auto it = replies_.begin(); pending == replies_.end() && it != replies_.end(); ++it) {
    const std::string& key = it->first;
    if (key.ends_with('*') &&
        (request.method + " " + request.path).starts_with(key.substr(0, key.size() - 1)))
      pending = it;
  }
  if (pending != replies_.end()) {
    // Copied before the count is lowered, because erasing the entry destroys the stored reply.
    FakeReply reply = pending->second.reply;
    if (--pending->second.times <= 0) replies_.erase(pending);
    return reply;
  }
  if (suspended_) return refusal(403, "suspended", "This account is suspended.");
  // The extra one skips the slash after the prefix. Once "v1" is dropped, handle_locked sees
  // pieces such as "org", "members".
  std::vector<std::string> segments = pieces(request.path.substr(prefix_.size() + 1));
  if (segments.empty() || segments[0] != "v1") return refusal(404, "not_found", "No such thing.");
  segments.erase(segments.begin());
  return handle_locked(request.method, segments, body, *email);
}

// Tries the routes from top to bottom, and the order carries meaning: those open to people who are
// not admins stand before the admin check on "org" paths. The caller holds mutex_.
FakeReply FakeAccountApi::handle_locked(const std::string& method,
                                        const std::vector<std::string>& s, const Json& body,
                                        const std::string& email) {
  // The number of pieces must agree, and an asterisk stands for exactly one piece of any text.
  const auto is = [&](std::initializer_list<std::string_view> want) {
    if (s.size() != want.size()) return false;
    size_t i = 0;
    for (const std::string_view w : want) {
      if (w != "*" && s[i] != w) return false;
      ++i;
    }
    return true;
  };
  // Null means "no limit". Any other value must be an object with "micros", since at throws
  // without it; the currency is not read.
  const auto limit_of = [](const Json& value) -> std::optional<int64_t> {
    if (value.is_null()) return std::nullopt;
    return value.at("micros").get<int64_t>();
  };
  // Builds the view at the time of the call, so a route that changed something answers with the
  // new state.
  const auto ok_me = [&] { return FakeReply::json(me_locked(email)); };
  // Points into people_ and is stale once a route erases or appends; the routes below therefore
  // use in_org instead.
  Person* me = nullptr;
  for (Person& p : people_)
    if (p.email == email) me = &p;
  const bool in_org = has_org_ && me != nullptr;

  if (method == "GET" && is({"me"})) return ok_me();
  if (method == "POST" && is({"me", "leave"})) {
    if (!in_org) return refusal(400, "bad_request", "You are not in an organisation.");
    // Leaving deletes the record, unlike removal by an admin, so the reply already shows an
    // individual account.
    people_.erase(std::remove_if(people_.begin(), people_.end(),
                                 [&](const Person& p) { return p.email == email; }),
                  people_.end());
    return ok_me();
  }
  if (method == "POST" && is({"me", "invites", "*", "accept"})) {
    if (s[2] != org_id_ || !has_org_) return refusal(404, "not_found", "No such invitation.");
    const auto it = std::find_if(invites_.begin(), invites_.end(),
                                 [&](const Json& i) { return i["email"] == email; });
    if (it == invites_.end()) return refusal(404, "not_found", "No such invitation.");
    invites_.erase(it);
    // Drops the old record of someone removed earlier, so that the email does not appear twice.
    // The person returns as a plain member without a limit, whatever they had before.
    people_.erase(std::remove_if(people_.begin(), people_.end(),
                                 [&](const Person& p) { return p.email == email; }),
                  people_.end());
    people_.push_back(Person{sub_of(email), email, "member", "active", std::nullopt});
    return ok_me();
  }
  if (method == "POST" && is({"me", "invites", "*", "decline"})) {
    const auto it = std::find_if(invites_.begin(), invites_.end(),
                                 [&](const Json& i) { return i["email"] == email; });
    if (s[2] != org_id_ || it == invites_.end())
      return refusal(404, "not_found", "No such invitation.");
    invites_.erase(it);
    return ok_me();
  }
  if (method == "POST" && is({"org"})) {
    if (in_org) return refusal(409, "already_organisation", "Already an organisation.");
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return refusal(400, "bad_request", "A name is needed.");
    has_org_ = true;
    org_name_ = body["name"].get<std::string>();
    // The founder's individual limit is not carried over; from here on the account limit is
    // org_limit_.
    people_.push_back(Person{sub_of(email), email, "admin", "active", std::nullopt});
    return ok_me();
  }
  if (method == "PATCH" && is({"org"})) {
    if (!body.is_object()) return refusal(400, "bad_request", "A body is needed.");
    if (!in_org) {
      // contains separates a missing field, which leaves the limit alone, from an explicit null,
      // which clears it.
      if (body.contains("monthly_limit")) own_limits_[email] = limit_of(body["monthly_limit"]);
      return ok_me();
    }
    if (!admin_locked(email))
      return refusal(403, "forbidden", "Only the organisation's admins can do that.");
    if (body.contains("name")) org_name_ = body["name"].get<std::string>();
    if (body.contains("monthly_limit")) org_limit_ = limit_of(body["monthly_limit"]);
    return ok_me();
  }
  const bool org_call = !s.empty() && s[0] == "org";
  // Stands before the remaining "org" routes, so a person who is not an active admin gets 403 even
  // for an "org" path that does not exist.
  if (org_call && !admin_locked(email))
    return refusal(403, "forbidden", "Only the organisation's admins can do that.");
  if (method == "GET" && is({"org", "members"})) return FakeReply::json(members_view_locked());
  if (is({"org", "members", "*"})) {
    const auto person = std::find_if(people_.begin(), people_.end(),
                                     [&](const Person& p) { return p.sub == s[2]; });
    if (person == people_.end()) return refusal(404, "not_found", "No such member.");
    if (method == "DELETE") {
      // Stops the organisation from losing its last active admin: with two the removal goes
      // through, with one it is refused with 409.
      if (person->role == "admin" && active_admins_locked() == 1)
        return refusal(409, "last_admin", "An organisation needs an admin.");
      // The record is kept and marked, so the person's spend still counts towards the account and
      // a new invitation can reach them.
      person->status = "removed";
      return FakeReply::text(204, "");
    }
    if (method == "PATCH") {
      if (!body.is_object()) return refusal(400, "bad_request", "A body is needed.");
      if (body.contains("role")) {
        const std::string role = body["role"].get<std::string>();
        // The same guard for a demotion. It returns before the limit below is touched, so a
        // refused request changes nothing.
        if (person->role == "admin" && role == "member" && active_admins_locked() == 1)
          return refusal(409, "last_admin", "An organisation needs an admin.");
        person->role = role;
      }
      if (body.contains("monthly_limit")) person->limit = limit_of(body["monthly_limit"]);
      return FakeReply::json(member_locked(*person));
    }
  }
  if (method == "POST" && is({"org", "invites"})) {
    if (!body.is_object() || !body.contains("email") || !body["email"].is_string())
      return refusal(400, "bad_request", "An address is needed.");
    const std::string invited = body["email"].get<std::string>();
    for (const Json& i : invites_)
      if (i["email"] == invited)
        return refusal(409, "invite_exists", "That address already has an invitation.");
    // Only an active person blocks an invitation; someone marked "removed" can be invited again.
    for (const Person& p : people_)
      if (p.email == invited && p.status == "active")
        return refusal(409, "already_member", "Already a member.");
    invites_.push_back(Json{{"email", invited},
                            {"invited_by", email},
                            {"created_at", "2026-12-17T09:00:00Z"},
                            {"expires_at", "2026-12-31T09:00:00Z"}});
    return FakeReply::json(invites_.back());
  }
  if (method == "DELETE" && is({"org", "invites", "*"})) {
    const auto it = std::find_if(invites_.begin(), invites_.end(),
                                 [&](const Json& i) { return i["email"] == s[2]; });
    if (it == invites_.end()) return refusal(404, "not_found", "No such invitation.");
    invites_.erase(it);
    return FakeReply::text(204, "");
  }
  if (method == "POST" && is({"billing", "checkout"})) {
    if (checkout_refused_) return refusal(400, "bad_request", "Already subscribed.");
    return FakeReply::json(Json{{"url", checkout_url_}});
  }
  if (method == "POST" && is({"billing", "portal"}))
    return FakeReply::json(Json{{"url", portal_url_}});
  // Also reached by a known path with a method it does not serve, which gives 404 and not 405.
  return refusal(404, "not_found", "No such resource.");
}

}  // namespace qm::testing
