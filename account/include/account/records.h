// The account service's records: the user's account view, the organisation's
// members and invitations, one member, one invitation, a billing page, and
// the request bodies sent to the service. Readers take a reply body whole and
// are strict: one JSON value with only white space around it, no key twice,
// no type converted, integers only from whole numbers, words only from their
// lists (a billing status it does not know reads as unknown). Writers follow
// the declared field order, compact. Plain values and pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::account {

enum class Currency : uint8_t { aud };
enum class AccountKind : uint8_t { individual, organisation };
enum class AccountStatus : uint8_t { active, suspended };
enum class MemberStatus : uint8_t { active, removed };
enum class Role : uint8_t { admin, member };
enum class LimitScope : uint8_t { account, member };
enum class BillingStatus : uint8_t { active, past_due, unpaid, cancelled, unknown };

std::string_view role_word(Role role);

struct Money {
  int64_t micros = 0;
  Currency currency = Currency::aud;
  bool operator==(const Money&) const = default;
};

struct EffectiveLimit {
  LimitScope scope = LimitScope::account;
  Money limit;
  Money remaining;
};

struct AdminContact {
  std::string email;
};

struct PendingInvite {
  std::string account_id;
  std::string organisation;
  std::string invited_by;
  std::string expires_at;
};

struct Billing {
  BillingStatus status = BillingStatus::unknown;
  bool payment_required = false;
  std::optional<std::string> cancel_at;
  bool can_manage = false;
  std::optional<uint32_t> seats;
  std::optional<Money> seat_price;
};

struct Me {
  std::string sub;
  std::string email;
  std::string account_id;
  AccountKind account_kind = AccountKind::individual;
  std::string account_name;
  AccountStatus account_status = AccountStatus::active;
  Role role = Role::member;
  MemberStatus status = MemberStatus::active;
  std::string period;
  std::optional<std::string> period_start;  // left out when none
  std::optional<std::string> period_end;    // left out when none
  Money spend;
  Money account_spend;
  std::optional<Money> account_limit;
  std::optional<Money> member_limit;
  std::optional<Money> limit_ceiling;
  std::optional<EffectiveLimit> effective_limit;
  std::vector<AdminContact> admins;
  std::vector<PendingInvite> invites;
  std::optional<Billing> billing;
};

struct Member {
  std::string sub;
  std::string email;
  Role role = Role::member;
  MemberStatus status = MemberStatus::active;
  Money spend;
  std::optional<Money> monthly_limit;
};

struct Invite {
  std::string email;
  std::string invited_by;
  std::string created_at;
  std::string expires_at;
};

struct MembersView {
  std::string period;
  std::vector<Member> members;
  std::vector<Invite> invites;
};

struct BillingUrl {
  std::string url;
};

// The reply of a call that answers nothing: an empty body or JSON null.
struct NoContent {};

// How a monthly limit changes: kept (the key left out), removed (null), or
// set to a number of micros in AUD.
struct LimitChange {
  enum class Kind : uint8_t { keep, remove, set };
  Kind kind = Kind::keep;
  int64_t micros = 0;
  static LimitChange keep() { return {}; }
  static LimitChange remove() { return {Kind::remove, 0}; }
  static LimitChange set(int64_t micros) { return {Kind::set, micros}; }
  bool operator==(const LimitChange&) const = default;
};

struct NewInvite {
  std::string email;
};
struct NewOrg {
  std::string name;
};
struct OrgUpdate {
  std::optional<std::string> name;
  LimitChange monthly_limit;
};
struct MemberUpdate {
  std::optional<Role> role;
  LimitChange monthly_limit;
};

// Readers of a whole reply body; the refusal is a short description of the
// fault (the transport replaces it with its own sentence).
template <class T>
Result<T, std::string> read_record(std::string_view body);
template <>
Result<Me, std::string> read_record<Me>(std::string_view body);
template <>
Result<MembersView, std::string> read_record<MembersView>(std::string_view body);
template <>
Result<Member, std::string> read_record<Member>(std::string_view body);
template <>
Result<Invite, std::string> read_record<Invite>(std::string_view body);
template <>
Result<BillingUrl, std::string> read_record<BillingUrl>(std::string_view body);
template <>
Result<NoContent, std::string> read_record<NoContent>(std::string_view body);

// Compact JSON text in declared order.
std::string record_json(const Me& me);
std::string record_json(const MembersView& view);
std::string record_json(const Member& member);
std::string record_json(const Invite& invite);

// The request bodies' bytes.
std::string json_body(const NewInvite& body);
std::string json_body(const NewOrg& body);
std::string json_body(const OrgUpdate& body);
std::string json_body(const MemberUpdate& body);

// The optional role argument: absent or null is none, "admin" or "member"
// (or {"word":null}) that role; anything else a refusal naming what it was.
Result<std::optional<Role>, std::string> role_from_arg(const Json* value);

}  // namespace qm::account
