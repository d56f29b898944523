/*
 * Reads the account API's JSON replies into typed records and writes records and request bodies
 * back as JSON. Each read_record specialisation hands the body to read_object, which parses it
 * strictly and passes the object to that record's reader; the reader fills its fields one by one
 * and stops at the first fault, which travels up as text. Writing appends to one string through
 * the put_ helpers. Both directions share the word tables, where an enum's numeric value is its
 * index.
 */
#include "account/records.h"

#include <array>
#include <limits>

#include "base/json_string.h"
#include "base/strict_json.h"

namespace qm::account {

// Named rather than anonymous: batched with its neighbours, its helpers
// keep names of their own.
namespace record_io {

using Fault = std::string;

// A listed member: absent, null, or its value.
const Json* member_of(const Json& object, const char* key) {
  // Absent and null come out alike as nullptr, so a required field sent as null is reported as
  // missing. The pointer reaches into `object` and is good only while that lives.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Fault missing(const char* key) { return std::string("`") + key + "` is missing"; }
Fault wrong(const char* key) { return std::string("`") + key + "` has the wrong type"; }

// An empty string passes; only absence, null or another type is a fault.
Result<std::string, Fault> text(const Json& object, const char* key) {
  const Json* v = member_of(object, key);
  if (v == nullptr) return Err(missing(key));
  if (!v->is_string()) return Err(wrong(key));
  return v->get_ref<const std::string&>();
}

// Absence isn't a fault here, but a value of the wrong type still is: a number must not pass for
// "not given".
Result<std::optional<std::string>, Fault> optional_text(const Json& object, const char* key) {
  const Json* v = member_of(object, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return Err(wrong(key));
  return std::optional<std::string>(v->get_ref<const std::string&>());
}

// A missing flag is a fault rather than false, so a reply that leaves it out can't be mistaken for
// a "no".
Result<bool, Fault> boolean(const Json& object, const char* key) {
  const Json* v = member_of(object, key);
  if (v == nullptr) return Err(missing(key));
  if (!v->is_boolean()) return Err(wrong(key));
  return v->get<bool>();
}

// A word, or {"word":null}; its index in `words`, or none.
template <size_t N>
Result<std::optional<size_t>, Fault> word_index(const Json& value, const char* key,
                                                const std::array<std::string_view, N>& words) {
  // Points into `value` rather than copying the word, which is enough because it is used only for
  // the comparisons below.
  const std::string* word = nullptr;
  if (value.is_string()) {
    word = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    word = &value.begin().key();
  } else {
    return Err(wrong(key));
  }
  for (size_t i = 0; i < N; ++i)
    if (words[i] == *word) return std::optional<size_t>(i);
  // An unlisted word is a success holding nothing, kept apart from the wrong-type fault above so
  // that each caller can choose: word() refuses it, while billing() accepts it.
  return std::optional<size_t>();
}

// The position of a word in these tables is cast to its enum and back, so the order must match the
// enumerators. "member" at index 1 of kRoles is read as the Role with value 1, and that Role is
// written as "member".
constexpr std::array<std::string_view, 1> kCurrencies = {"AUD"};
constexpr std::array<std::string_view, 2> kKinds = {"individual", "organisation"};
constexpr std::array<std::string_view, 2> kAccountStatuses = {"active", "suspended"};
constexpr std::array<std::string_view, 2> kMemberStatuses = {"active", "removed"};
constexpr std::array<std::string_view, 2> kRoles = {"admin", "member"};
constexpr std::array<std::string_view, 2> kScopes = {"account", "member"};
// The closing "unknown" also gives record_json a word to write for the status billing() falls back
// on.
constexpr std::array<std::string_view, 5> kBillingStatuses = {"active", "past_due", "unpaid",
                                                              "cancelled", "unknown"};

// The strict reading of a word: "owner" for `role` fails with "`role` is not a word this version
// knows", and with it the whole record.
template <class E, size_t N>
Result<E, Fault> word(const Json& object, const char* key,
                      const std::array<std::string_view, N>& words) {
  const Json* v = member_of(object, key);
  if (v == nullptr) return Err(missing(key));
  auto index = word_index(*v, key, words);
  if (!index) return Err(index.error());
  if (!*index) return Err(std::string("`") + key + "` is not a word this version knows");
  return static_cast<E>(**index);
}

// `key` names the member that holds the amount and appears only in the wrong-type fault; faults
// inside the amount name `micros` or `currency` instead.
Result<Money, Fault> money_value(const Json& value, const char* key) {
  if (!value.is_object()) return Err(wrong(key));
  const Json* micros = member_of(value, "micros");
  if (micros == nullptr) return Err(missing("micros"));
  Money money;
  // The JSON type counts unsigned numbers as integers too, so this branch takes just the signed
  // ones, such as -5. A value of 5 takes the next branch, where 9223372036854775808 is one too
  // many for int64_t and ends in the fault, as does 1.5.
  if (micros->is_number_integer() && !micros->is_number_unsigned()) {
    money.micros = micros->get<int64_t>();
  } else if (micros->is_number_unsigned() &&
             micros->get<uint64_t>() <=
                 static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    money.micros = static_cast<int64_t>(micros->get<uint64_t>());
  } else {
    return Err(std::string("`micros` is not a whole number in range"));
  }
  auto currency = word<Currency>(value, "currency", kCurrencies);
  if (!currency) return Err(currency.error());
  money.currency = *currency;
  return money;
}

Result<Money, Fault> money(const Json& object, const char* key) {
  const Json* v = member_of(object, key);
  if (v == nullptr) return Err(missing(key));
  return money_value(*v, key);
}

// Null and absent both mean no amount, but an amount that is present must be complete:
// {"micros":5} without a currency fails.
Result<std::optional<Money>, Fault> optional_money(const Json& object, const char* key) {
  const Json* v = member_of(object, key);
  if (v == nullptr) return std::optional<Money>();
  auto m = money_value(*v, key);
  if (!m) return Err(m.error());
  return std::optional<Money>(*m);
}

// Stores the value in `target`, or returns the fault from the function that uses the macro, which
// must therefore return a Result with a Fault. The expression is evaluated once, and the do/while
// makes the whole a single statement that can stand under an if.
#define QM_READ(target, expr)                          \
  do {                                                 \
    auto read_value_ = (expr);                         \
    if (!read_value_) return Err(read_value_.error()); \
    target = std::move(read_value_).value();           \
  } while (false)

// Scope, limit and remaining are all required: there is no partly filled limit.
Result<EffectiveLimit, Fault> effective_limit(const Json& value) {
  if (!value.is_object()) return Err(wrong("effective_limit"));
  EffectiveLimit limit;
  QM_READ(limit.scope, (word<LimitScope>(value, "scope", kScopes)));
  QM_READ(limit.limit, money(value, "limit"));
  QM_READ(limit.remaining, money(value, "remaining"));
  return limit;
}

Result<Billing, Fault> billing(const Json& value) {
  if (!value.is_object()) return Err(wrong("billing"));
  Billing b;
  const Json* status = member_of(value, "status");
  if (status == nullptr) return Err(missing("status"));
  auto index = word_index(*status, "status", kBillingStatuses);
  if (!index) return Err(index.error());
  // A status that isn't in the table becomes unknown instead of failing, so a new word such as
  // "trialing" doesn't cost the caller the rest of the record. A status that isn't a word at all
  // has already been refused.
  b.status = *index ? static_cast<BillingStatus>(**index) : BillingStatus::unknown;
  QM_READ(b.payment_required, boolean(value, "payment_required"));
  QM_READ(b.cancel_at, optional_text(value, "cancel_at"));
  QM_READ(b.can_manage, boolean(value, "can_manage"));
  if (const Json* seats = member_of(value, "seats")) {
    // The range is checked at 64 bits, before the cast: 4294967296 would otherwise narrow to 0
    // seats.
    if (!seats->is_number_unsigned() ||
        seats->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      // A negative number reads as a signed integer, a fraction as a float.
      return Err(std::string("`seats` is not a whole number from 0 to 4294967295"));
    }
    b.seats = static_cast<uint32_t>(seats->get<uint64_t>());
  }
  QM_READ(b.seat_price, optional_money(value, "seat_price"));
  return b;
}

template <class T, class F>
Result<std::vector<T>, Fault> list(const Json& object, const char* key, bool missing_is_empty,
                                   F read_one) {
  // Looks the member up directly instead of through member_of, because null must not count as
  // absent here: an explicit null is a wrong type even when `missing_is_empty` is set.
  const auto it = object.find(key);
  if (it == object.end()) {
    if (missing_is_empty) return std::vector<T>();
    return Err(missing(key));
  }
  if (!it->is_array()) return Err(wrong(key));
  std::vector<T> out;
  out.reserve(it->size());
  for (const Json& item : *it) {
    // Checked here so that the item readers can take for granted that they get an object.
    if (!item.is_object()) return Err(wrong(key));
    auto one = read_one(item);
    // One bad item fails the whole list; nothing is skipped, so a caller never gets a shortened
    // list as if it were complete.
    if (!one) return Err(one.error());
    out.push_back(std::move(one).value());
  }
  return out;
}

Result<AdminContact, Fault> admin(const Json& value) {
  AdminContact a;
  QM_READ(a.email, text(value, "email"));
  return a;
}

// Times stay the text the server sent; nothing here parses or compares them.
Result<PendingInvite, Fault> pending_invite(const Json& value) {
  PendingInvite p;
  QM_READ(p.account_id, text(value, "account_id"));
  QM_READ(p.organisation, text(value, "organisation"));
  QM_READ(p.invited_by, text(value, "invited_by"));
  QM_READ(p.expires_at, text(value, "expires_at"));
  return p;
}

// Serves both a reply that is a single member and the items of a members view. A null or absent
// `monthly_limit` leaves the field unset, while `spend` must be there.
Result<Member, Fault> member(const Json& value) {
  Member m;
  QM_READ(m.sub, text(value, "sub"));
  QM_READ(m.email, text(value, "email"));
  QM_READ(m.role, (word<Role>(value, "role", kRoles)));
  QM_READ(m.status, (word<MemberStatus>(value, "status", kMemberStatuses)));
  QM_READ(m.spend, money(value, "spend"));
  QM_READ(m.monthly_limit, optional_money(value, "monthly_limit"));
  return m;
}

Result<Invite, Fault> invite(const Json& value) {
  Invite i;
  QM_READ(i.email, text(value, "email"));
  QM_READ(i.invited_by, text(value, "invited_by"));
  QM_READ(i.created_at, text(value, "created_at"));
  QM_READ(i.expires_at, text(value, "expires_at"));
  return i;
}

// Fields are read in a fixed order and the first fault ends the reading, so a reply with several
// faults reports just one. The optional members may be absent or null; all the others must be
// present, apart from `invites`, which may be absent but not null.
Result<Me, Fault> me(const Json& value) {
  Me m;
  QM_READ(m.sub, text(value, "sub"));
  QM_READ(m.email, text(value, "email"));
  QM_READ(m.account_id, text(value, "account_id"));
  QM_READ(m.account_kind, (word<AccountKind>(value, "account_kind", kKinds)));
  QM_READ(m.account_name, text(value, "account_name"));
  QM_READ(m.account_status, (word<AccountStatus>(value, "account_status", kAccountStatuses)));
  QM_READ(m.role, (word<Role>(value, "role", kRoles)));
  QM_READ(m.status, (word<MemberStatus>(value, "status", kMemberStatuses)));
  QM_READ(m.period, text(value, "period"));
  QM_READ(m.period_start, optional_text(value, "period_start"));
  QM_READ(m.period_end, optional_text(value, "period_end"));
  QM_READ(m.spend, money(value, "spend"));
  QM_READ(m.account_spend, money(value, "account_spend"));
  QM_READ(m.account_limit, optional_money(value, "account_limit"));
  QM_READ(m.member_limit, optional_money(value, "member_limit"));
  QM_READ(m.limit_ceiling, optional_money(value, "limit_ceiling"));
  // Absent or null leaves the limit unset; an object that is present has to be whole, or the
  // record is refused.
  if (const Json* limit = member_of(value, "effective_limit")) {
    QM_READ(m.effective_limit, effective_limit(*limit));
  }
  // Without this test a null list would reach list() and be reported as a wrong type; here it gets
  // the same "is missing" as an absent one.
  if (const auto admins = value.find("admins"); admins != value.end() && admins->is_null())
    return Err(missing("admins"));
  QM_READ(m.admins, list<AdminContact>(value, "admins", false, admin));
  // The one list that may be left out: absence reads as no invites, though null is still refused.
  QM_READ(m.invites, list<PendingInvite>(value, "invites", true, pending_invite));
  if (const Json* b = member_of(value, "billing")) {
    QM_READ(m.billing, billing(*b));
  }
  return m;
}

// Both lists must be present, even if empty, unlike the invites of me().
Result<MembersView, Fault> members_view(const Json& value) {
  MembersView v;
  QM_READ(v.period, text(value, "period"));
  QM_READ(v.members, list<Member>(value, "members", false, member));
  QM_READ(v.invites, list<Invite>(value, "invites", false, invite));
  return v;
}

Result<BillingUrl, Fault> billing_url(const Json& value) {
  BillingUrl b;
  QM_READ(b.url, text(value, "url"));
  return b;
}

#undef QM_READ

// The body as one object (the deep and the malformed refused by the reader).
template <class T, class F>
Result<T, Fault> read_object(std::string_view body, F read) {
  // The parsed document lives only until this function returns. That is enough because the readers
  // copy the text they keep into the record.
  auto parsed = parse_strict_json(body);
  if (!parsed) return Err(parsed.error().message);
  if (!parsed->is_object()) return Err(std::string("the reply is not an object"));
  return read(*parsed);
}

// ---- writing ----

void put_text(std::string& out, std::string_view s) { append_json_string(out, s); }

// Appends the name and colon with a comma in front unless `first` is set: "email" gives ,"email":
// after an earlier member. The name goes out unescaped, so it must be plain text from the code.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(name);
  out += "\":";
}

// No escaping is done, so this is for the words in the tables; text from a user or a server goes
// through put_text.
void put_word(std::string& out, std::string_view w) {
  out.push_back('"');
  out.append(w);
  out.push_back('"');
}

// The currency is a literal because kCurrencies holds just one; a second would need a choice here
// as well as in the table. An amount of 1500000 gives {"micros":1500000,"currency":"AUD"}.
void put_money(std::string& out, const Money& m) {
  out += "{\"micros\":";
  out += std::to_string(m.micros);
  out += ",\"currency\":\"AUD\"}";
}

// Null rather than nothing, since the caller has already written the key and needs a value after
// it.
void put_optional_money(std::string& out, const std::optional<Money>& m) {
  if (m)
    put_money(out, *m);
  else
    out += "null";
}

void put_optional_text(std::string& out, const std::optional<std::string>& t) {
  if (t)
    put_text(out, *t);
  else
    out += "null";
}

void put_member(std::string& out, const Member& m) {
  // The first key is part of the opening text, so the later key() calls can each put their comma
  // in front without a test.
  out += "{\"sub\":";
  put_text(out, m.sub);
  key(out, "email");
  put_text(out, m.email);
  key(out, "role");
  put_word(out, kRoles[static_cast<size_t>(m.role)]);
  key(out, "status");
  put_word(out, kMemberStatuses[static_cast<size_t>(m.status)]);
  key(out, "spend");
  put_money(out, m.spend);
  key(out, "monthly_limit");
  put_optional_money(out, m.monthly_limit);
  out.push_back('}');
}

void put_invite(std::string& out, const Invite& i) {
  out += "{\"email\":";
  put_text(out, i.email);
  key(out, "invited_by");
  put_text(out, i.invited_by);
  key(out, "created_at");
  put_text(out, i.created_at);
  key(out, "expires_at");
  put_text(out, i.expires_at);
  out.push_back('}');
}

// Tells three wishes apart: keep writes no member at all, remove writes an explicit null, and
// anything else writes the new amount. Writing null for keep would turn "leave it alone" into
// "take the limit away". `first` says whether the object is still empty.
void put_limit_change(std::string& out, const LimitChange& change, bool first) {
  if (change.kind == LimitChange::Kind::keep) return;
  key(out, "monthly_limit", first);
  if (change.kind == LimitChange::Kind::remove)
    out += "null";
  else
    put_money(out, Money{change.micros, Currency::aud});
}

}  // namespace record_io

using namespace record_io;

std::string_view role_word(Role role) { return kRoles[static_cast<size_t>(role)]; }

template <>
Result<Me, std::string> read_record<Me>(std::string_view body) {
  return read_object<Me>(body, me);
}
template <>
Result<MembersView, std::string> read_record<MembersView>(std::string_view body) {
  return read_object<MembersView>(body, members_view);
}
template <>
Result<Member, std::string> read_record<Member>(std::string_view body) {
  return read_object<Member>(body, member);
}
template <>
Result<Invite, std::string> read_record<Invite>(std::string_view body) {
  return read_object<Invite>(body, invite);
}
template <>
Result<BillingUrl, std::string> read_record<BillingUrl>(std::string_view body) {
  return read_object<BillingUrl>(body, billing_url);
}
template <>
Result<NoContent, std::string> read_record<NoContent>(std::string_view body) {
  auto parsed = parse_strict_json(body);
  if (!parsed) return Err(parsed.error().message);
  // Success here means the JSON value null; an object, even {}, is refused.
  if (!parsed->is_null()) return Err(std::string("the reply is not empty"));
  return NoContent{};
}

// Writes the same member names that me() reads, so the output can be read back. A field added to
// one must be added to the other.
std::string record_json(const Me& m) {
  std::string out;
  out.reserve(512);
  out += "{\"sub\":";
  put_text(out, m.sub);
  key(out, "email");
  put_text(out, m.email);
  key(out, "account_id");
  put_text(out, m.account_id);
  key(out, "account_kind");
  put_word(out, kKinds[static_cast<size_t>(m.account_kind)]);
  key(out, "account_name");
  put_text(out, m.account_name);
  key(out, "account_status");
  put_word(out, kAccountStatuses[static_cast<size_t>(m.account_status)]);
  key(out, "role");
  put_word(out, kRoles[static_cast<size_t>(m.role)]);
  key(out, "status");
  put_word(out, kMemberStatuses[static_cast<size_t>(m.status)]);
  key(out, "period");
  put_text(out, m.period);
  // Unset period bounds are left out, whereas the unset limits below are written as null. Reading
  // treats the two alike, but whoever uses this text sees the difference.
  if (m.period_start) {
    key(out, "period_start");
    put_text(out, *m.period_start);
  }
  if (m.period_end) {
    key(out, "period_end");
    put_text(out, *m.period_end);
  }
  key(out, "spend");
  put_money(out, m.spend);
  key(out, "account_spend");
  put_money(out, m.account_spend);
  key(out, "account_limit");
  put_optional_money(out, m.account_limit);
  key(out, "member_limit");
  put_optional_money(out, m.member_limit);
  key(out, "limit_ceiling");
  put_optional_money(out, m.limit_ceiling);
  key(out, "effective_limit");
  // The key is already out, so both branches must write a value.
  if (m.effective_limit) {
    out += "{\"scope\":";
    put_word(out, kScopes[static_cast<size_t>(m.effective_limit->scope)]);
    key(out, "limit");
    put_money(out, m.effective_limit->limit);
    key(out, "remaining");
    put_money(out, m.effective_limit->remaining);
    out.push_back('}');
  } else {
    out += "null";
  }
  key(out, "admins");
  out.push_back('[');
  for (size_t i = 0; i < m.admins.size(); ++i) {
    // The comma goes before each item but the first, so an empty list comes out as [] and none
    // trails at the end.
    if (i > 0) out.push_back(',');
    out += "{\"email\":";
    put_text(out, m.admins[i].email);
    out.push_back('}');
  }
  out.push_back(']');
  key(out, "invites");
  out.push_back('[');
  for (size_t i = 0; i < m.invites.size(); ++i) {
    const PendingInvite& p = m.invites[i];
    if (i > 0) out.push_back(',');
    out += "{\"account_id\":";
    put_text(out, p.account_id);
    key(out, "organisation");
    put_text(out, p.organisation);
    key(out, "invited_by");
    put_text(out, p.invited_by);
    key(out, "expires_at");
    put_text(out, p.expires_at);
    out.push_back('}');
  }
  out.push_back(']');
  key(out, "billing");
  if (m.billing) {
    const Billing& b = *m.billing;
    out += "{\"status\":";
    // A status that wasn't recognised on reading goes out as "unknown"; the server's own word
    // isn't kept.
    put_word(out, kBillingStatuses[static_cast<size_t>(b.status)]);
    key(out, "payment_required");
    out += b.payment_required ? "true" : "false";
    key(out, "cancel_at");
    put_optional_text(out, b.cancel_at);
    key(out, "can_manage");
    out += b.can_manage ? "true" : "false";
    key(out, "seats");
    out += b.seats ? std::to_string(*b.seats) : std::string("null");
    key(out, "seat_price");
    put_optional_money(out, b.seat_price);
    out.push_back('}');
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

std::string record_json(const MembersView& view) {
  std::string out;
  // A guess at the size to spare reallocations, not a limit: 3 members and 2 invites reserve 64 +
  // 480 + 256 = 800 bytes.
  out.reserve(64 + view.members.size() * 160 + view.invites.size() * 128);
  out += "{\"period\":";
  put_text(out, view.period);
  out += ",\"members\":[";
  for (size_t i = 0; i < view.members.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_member(out, view.members[i]);
  }
  out += "],\"invites\":[";
  for (size_t i = 0; i < view.invites.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_invite(out, view.invites[i]);
  }
  out += "]}";
  return out;
}

// Uses the same writer as the members view, so a member has one shape whether alone or in a list.
std::string record_json(const Member& m) {
  std::string out;
  put_member(out, m);
  return out;
}

std::string record_json(const Invite& i) {
  std::string out;
  put_invite(out, i);
  return out;
}

std::string json_body(const NewInvite& body) {
  std::string out;
  out.reserve(128);
  out += "{\"email\":";
  put_text(out, body.email);
  out.push_back('}');
  return out;
}

std::string json_body(const NewOrg& body) {
  std::string out;
  out.reserve(128);
  out += "{\"name\":";
  put_text(out, body.name);
  out.push_back('}');
  return out;
}

// Only what changes is sent. A name with the limit kept gives {"name":"X"}, a removed limit alone
// gives {"monthly_limit":null}, and no change at all gives {}.
std::string json_body(const OrgUpdate& body) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  if (body.name) {
    key(out, "name", true);
    put_text(out, *body.name);
  }
  // With no name written, the limit is the first member and must go without its comma.
  put_limit_change(out, body.monthly_limit, !body.name);
  out.push_back('}');
  return out;
}

// Works like the body for an organisation, with the role in place of the name. Role member and a
// limit of 5000000 micros give
// {"role":"member","monthly_limit":{"micros":5000000,"currency":"AUD"}}.
std::string json_body(const MemberUpdate& body) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  if (body.role) {
    key(out, "role", true);
    put_word(out, role_word(*body.role));
  }
  put_limit_change(out, body.monthly_limit, !body.role);
  out.push_back('}');
  return out;
}

// A null pointer and a JSON null both mean that no role was given, which is a success. Since
// word_index does the reading, {"admin":null} is accepted as well as "admin"; a wrong type and an
// unlisted word share one message.
Result<std::optional<Role>, std::string> role_from_arg(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<Role>();
  auto index = word_index(*value, "role", kRoles);
  if (!index || !*index) return Err(std::string("expected \"admin\" or \"member\""));
  return std::optional<Role>(static_cast<Role>(**index));
}

}  // namespace qm::account
