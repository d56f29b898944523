/*
 * Pins the JSON forms of the account records from both sides: read_record turns reply text into a
 * typed record or a failure, record_json writes a record back, and json_body writes request
 * bodies. Written text is compared exactly, so key order, explicit nulls and left-out keys are
 * part of the format. Most of the bad bodies come from a lean, valid Me with one value swapped, so
 * a refusal can be put down to that value. Names, amounts and currency are read strictly, while
 * unknown keys are dropped.
 */
#include <gtest/gtest.h>

#include "account/records.h"

namespace qm::account::records_test {

// A Me with every optional part absent.
constexpr const char* kLeanMe =
    R"({"sub":"s1","email":"a@example.com","account_id":"acc","account_kind":"individual",)"
    R"("account_name":"A","account_status":"active","role":"admin","status":"active",)"
    R"("period":"2026-12","spend":{"micros":5,"currency":"AUD"},)"
    R"("account_spend":{"micros":7,"currency":"AUD"},"admins":[]})";

// The value is itself JSON text, so a string has to arrive with its own quotes. It is parsed
// before it is dumped again, which means a number like 1e3 reaches the reader as a floating-point
// number and not in the spelling given here.
std::string lean_me_with(const std::string& key, const std::string& value) {
  Json me = Json::parse(kLeanMe);
  me[key] = Json::parse(value);
  return me.dump();
}

TEST(AccountRecords, AMeWithoutItsOptionalPartsWritesThemByTheirRules) {
  auto me = read_record<Me>(kLeanMe);
  ASSERT_TRUE(me.ok()) << me.error();
  // An absent part comes back in one of three ways: the limits and billing as null, invites as an
  // empty list, and period_start and period_end not at all.
  EXPECT_EQ(record_json(*me),
            R"({"sub":"s1","email":"a@example.com","account_id":"acc","account_kind":"individual",)"
            R"("account_name":"A","account_status":"active","role":"admin","status":"active",)"
            R"("period":"2026-12","spend":{"micros":5,"currency":"AUD"},)"
            R"("account_spend":{"micros":7,"currency":"AUD"},"account_limit":null,)"
            R"("member_limit":null,"limit_ceiling":null,"effective_limit":null,"admins":[],)"
            R"("invites":[],"billing":null})");
}

TEST(AccountRecords, AFullMeReadsBackToTheSameText) {
  // Carries the extremes that must survive unchanged: a negative amount, the largest signed 64-bit
  // micros, the largest unsigned 32-bit seat count (4294967295), and a control character that
  // stays escaped beside an é that stays raw.
  const std::string full =
      R"({"sub":"s1","email":"a@example.com","account_id":"org-1","account_kind":"organisation",)"
      R"("account_name":"Q \"x\" \\ \n\u0001 é","account_status":"suspended","role":"member",)"
      R"("status":"removed","period":"2026-12","period_start":"2026-12-01",)"
      R"("period_end":"2026-12-31","spend":{"micros":-5,"currency":"AUD"},)"
      R"("account_spend":{"micros":9223372036854775807,"currency":"AUD"},)"
      R"("account_limit":{"micros":1,"currency":"AUD"},"member_limit":null,)"
      R"("limit_ceiling":{"micros":3,"currency":"AUD"},"effective_limit":{"scope":"member",)"
      R"("limit":{"micros":1,"currency":"AUD"},"remaining":{"micros":0,"currency":"AUD"}},)"
      R"("admins":[{"email":"b@example.com"}],"invites":[{"account_id":"o2",)"
      R"("organisation":"O","invited_by":"c@example.com","expires_at":"2027-01-01"}],)"
      R"("billing":{"status":"unknown","payment_required":true,"cancel_at":"2027-02-01",)"
      R"("can_manage":false,"seats":4294967295,"seat_price":null}})";
  Json reordered = Json::parse(full);
  // These edits must vanish when the record is written: an unlisted billing status reads as
  // unknown, a role given as an object holding null reads as the plain name, and the extra key is
  // dropped.
  reordered["billing"]["status"] = "paused";
  reordered["role"] = Json{{"member", nullptr}};
  reordered["extra"] = Json::array({1, 2});
  auto me = read_record<Me>(reordered.dump());
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(record_json(*me), full);
}

TEST(AccountRecords, UnreadableBodies) {
  // Nesting this deep must come back as an ordinary failure. A reader that recursed once for each
  // bracket could exhaust the stack before it had anything to return.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Absent and null differ for lists: invites may be missing, yet a null is refused. The number
  // cases sit just past their ranges, 9223372036854775808 being one above the signed 64-bit
  // maximum and 4294967296 one above the unsigned 32-bit one. A seat count of 1.0 fails too,
  // because a whole value written as a fraction is still not an integer.
  const std::string cases[] = {
      "",
      "null",
      "[]",
      "not json",
      deep,
      std::string(kLeanMe) + " {}",
      std::string(kLeanMe).substr(0, 40),
      R"({"sub":"a","sub":"b"})",
      lean_me_with("admins", "null"),
      lean_me_with("invites", "null"),
      lean_me_with("role", R"("owner")"),
      lean_me_with("role", R"({"admin":1})"),
      lean_me_with("role", R"({"admin":null,"member":null})"),
      lean_me_with("account_kind", R"("team")"),
      lean_me_with("spend", R"({"micros":1.5,"currency":"AUD"})"),
      lean_me_with("spend", R"({"micros":1e3,"currency":"AUD"})"),
      lean_me_with("spend", R"({"micros":9223372036854775808,"currency":"AUD"})"),
      lean_me_with("spend", R"({"micros":"5","currency":"AUD"})"),
      lean_me_with("spend", R"({"micros":5,"currency":"USD"})"),
      lean_me_with("spend", "null"),
      lean_me_with("email", "5"),
      lean_me_with("effective_limit", R"({"scope":"account","limit":{"micros":1,"currency":"AUD"},)"
                                      R"("remaining":{"micros":1,"currency":"usd"}})"),
      lean_me_with("billing", R"({"status":"active","payment_required":1,"can_manage":true})"),
      lean_me_with("billing",
                   R"({"status":"active","payment_required":true,"can_manage":true,"seats":-1})"),
      lean_me_with("billing",
                   R"({"status":"active","payment_required":true,"can_manage":true,"seats":1.0})"),
      lean_me_with("billing", R"({"status":"active","payment_required":true,"can_manage":true,)"
                              R"("seats":4294967296})"),
      lean_me_with("billing", R"({"status":5,"payment_required":true,"can_manage":true})"),
      lean_me_with("invites", R"([{"account_id":"o","organisation":"O","invited_by":"x"}])"),
  };
  for (const auto& body : cases) {
    // The message is cut to 200 characters because the nested case alone is 200,000 long.
    EXPECT_FALSE(read_record<Me>(body).ok()) << body.substr(0, 200);
  }
  EXPECT_TRUE(read_record<Me>(std::string(" \n") + kLeanMe + " \r\n\t").ok())
      << "white space around the record is accepted";
}

TEST(AccountRecords, MembersViewsMembersAndInvites) {
  const std::string member =
      R"({"sub":"m","email":"m@example.com","role":"member","status":"active",)"
      R"("spend":{"micros":2,"currency":"AUD"}})";
  auto one = read_record<Member>(member);
  ASSERT_TRUE(one.ok()) << one.error();
  // The input has no monthly_limit, but a written member names it as null.
  EXPECT_EQ(record_json(*one),
            R"({"sub":"m","email":"m@example.com","role":"member","status":"active",)"
            R"("spend":{"micros":2,"currency":"AUD"},"monthly_limit":null})");
  Json bad = Json::parse(member);
  // Unlike a billing status, a member's status is a closed set: an unlisted word refuses the
  // record and is not read as unknown.
  bad["status"] = "pending";
  EXPECT_FALSE(read_record<Member>(bad.dump()).ok());
  const Json view = {{"period", "2026-12"},
                     {"members", Json::array({Json::parse(member), bad})},
                     {"invites", Json::array()}};
  EXPECT_FALSE(read_record<MembersView>(view.dump()).ok()) << "one bad member spoils the view";
  // A view must bring its invites, even though a Me may leave them out.
  EXPECT_FALSE(read_record<MembersView>(R"({"period":"p","members":[]})").ok());
  auto invite = read_record<Invite>(
      R"({"email":"i@example.com","invited_by":"a","created_at":"c","expires_at":"e","x":1})");
  ASSERT_TRUE(invite.ok());
  EXPECT_EQ(record_json(*invite),
            R"({"email":"i@example.com","invited_by":"a","created_at":"c","expires_at":"e"})");

  // Within the transport's cap: 50,000 members and a 1 MB string read whole.
  std::string many = R"({"period":")" + std::string(1000000, 'p') + R"(","invites":[],"members":[)";
  // The comma goes in front of each member but the first, which keeps the array valid JSON without
  // trimming at the end.
  for (int i = 0; i < 50000; ++i) many += (i > 0 ? "," : "") + member;
  many += "]}";
  auto big = read_record<MembersView>(many);
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->members.size(), 50000u);
  EXPECT_EQ(big->period.size(), 1000000u);
}

TEST(AccountRecords, BillingUrlsAndEmptyReplies) {
  EXPECT_EQ(read_record<BillingUrl>(R"({"url":"https://x/","other":true})")->url, "https://x/");
  EXPECT_FALSE(read_record<BillingUrl>(R"({"link":"https://x/"})").ok());
  EXPECT_FALSE(read_record<BillingUrl>(R"({"url":5})").ok());
  // An empty reply is exactly one JSON null, with white space allowed around it. A body with no
  // bytes does not count, and neither does a second null after the first.
  EXPECT_TRUE(read_record<NoContent>("null").ok());
  EXPECT_TRUE(read_record<NoContent>(" \nnull\t ").ok());
  for (const char* body : {"{}", "[]", "0", "\"\"", "null null", ""})
    EXPECT_FALSE(read_record<NoContent>(body).ok()) << body;
}

TEST(AccountRecords, RequestBodiesLeaveOutWhatIsKept) {
  // Text is escaped but otherwise sent as given: the blanks around the organisation's name are
  // still there.
  EXPECT_EQ(json_body(NewInvite{"a\"b@example.com"}), R"({"email":"a\"b@example.com"})");
  EXPECT_EQ(json_body(NewOrg{" Harbour "}), R"({"name":" Harbour "})");
  // A limit change has three states: keep leaves the key out, remove writes null, and set writes
  // an amount in AUD. A default update keeps everything, so its body is an empty object. Mixing up
  // keep and remove would clear a limit that nobody meant to touch.
  EXPECT_EQ(json_body(OrgUpdate{}), "{}");
  EXPECT_EQ(json_body(OrgUpdate{"N", LimitChange::keep()}), R"({"name":"N"})");
  EXPECT_EQ(json_body(OrgUpdate{std::nullopt, LimitChange::remove()}), R"({"monthly_limit":null})");
  EXPECT_EQ(json_body(OrgUpdate{"N", LimitChange::set(-1)}),
            R"({"name":"N","monthly_limit":{"micros":-1,"currency":"AUD"}})");
  EXPECT_EQ(json_body(MemberUpdate{}), "{}");
  EXPECT_EQ(json_body(MemberUpdate{Role::admin, LimitChange::keep()}), R"({"role":"admin"})");
  EXPECT_EQ(json_body(MemberUpdate{std::nullopt, LimitChange::remove()}),
            R"({"monthly_limit":null})");
  EXPECT_EQ(json_body(MemberUpdate{Role::member, LimitChange::set(250)}),
            R"({"role":"member","monthly_limit":{"micros":250,"currency":"AUD"}})");
}

TEST(AccountRecords, TheRoleArgument) {
  const Json admin = "admin";
  const Json member_object = Json{{"member", nullptr}};
  const Json null = nullptr;
  // The result has two layers. A missing argument and a JSON null both succeed with no role
  // inside, which a caller must tell apart from the failures below.
  EXPECT_EQ(*role_from_arg(nullptr), std::nullopt);
  EXPECT_EQ(*role_from_arg(&null), std::nullopt);
  EXPECT_EQ(*role_from_arg(&admin), Role::admin);
  EXPECT_EQ(*role_from_arg(&member_object), Role::member);
  // Names are matched with their case, and the object form counts only when its value is null, so
  // {"admin":1} is refused.
  for (const Json& bad : {Json("owner"), Json("Admin"), Json(1), Json(true), Json::array({"admin"}),
                          Json{{"admin", 1}}})
    EXPECT_FALSE(role_from_arg(&bad).ok()) << bad.dump();
}

}  // namespace qm::account::records_test
