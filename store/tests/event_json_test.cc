/*
 * Checks the stored JSON form of events from both sides: the exact bytes encode_event writes, and
 * what decode_event accepts, refuses and reports. Two tables feed the tests: goldens() pairs
 * events with their exact bodies for round trips, and read_cases() pairs bodies with an expected
 * event or an error kind. The typed reader tests run both tables again, with further malformed
 * bodies, through expect_agreement, which holds read_typed_event and decode_event to the answer of
 * general_read. A row added to either table is therefore tested by both groups. The tests share no
 * mutable state and can run in any order.
 */
#include "store/event_json.h"

#include <gtest/gtest.h>

#include <string>

#include "../src/typed_event_reader.h"
#include "base/strict_json.h"
#include "base/time_text.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::event_json_test {
namespace {

using namespace core;
namespace ev = core::events;
using std::chrono::milliseconds;

// The bodies in goldens() spell this value out again inside their literals, so a change here must
// be repeated there. It is written in lower case with hyphens because that is the form the encoder
// has to produce.
constexpr const char* kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The text must be a valid RFC 3339 time, since the parse result is dereferenced without a check.
Timestamp at(const char* text) { return *parse_rfc3339(text); }
// Besides the golden bodies, read_cases() expects this same value from an upper-case spelling
// without hyphens and from one in braces.
Uuid project() { return *Uuid::parse(kProject); }

// Holds one component of each of three kinds, so that a single golden row covers all of their
// layouts. The row in goldens() repeats every field as text, so the two must change together.
ui::Card sample_card() {
  ui::Card card;
  // The three empty optionals have no member at all in the expected body, which holds just kind,
  // id, label, multiline and required for this component.
  card.components.push_back(
      ui::TextField{"name", std::nullopt, "Your name?", std::nullopt, false, true, std::nullopt});
  card.components.push_back(ui::Choice{"pick", "Pick", "Which?", {"a", "b"}, false});
  // No attachments are given here, yet the expected body has "attachments":[] as it has "cc":[]:
  // in a card an empty list is written out, while an empty optional is left out.
  card.components.push_back(ui::EmailDraft{"mail", {"a@example.com"}, {}, "Hi", "Body"});
  card.fallback = "Your name?";
  return card;
}

// Tested in both directions: encoding event must give body byte for byte, and decoding body must
// give an event equal to event.
struct Golden {
  Event event;
  std::string body;
};

// One body per variant (several where a rule leaves members out), exactly as
// stored; each must also read back to the same event.
std::vector<Golden> goldens() {
  // The keys go in as b, then a, but the expected body has a before b: free-form JSON is written
  // with sorted keys, whereas an event's own members keep a fixed order that starts with type.
  Json payload = Json::object();
  payload["b"] = Json::array({true, nullptr});
  payload["a"] = 1;
  // Inserted out of order for the same reason: z goes in first and path comes out first.
  Json args = Json::object();
  args["z"] = 1;
  args["path"] = "x";
  // Empty optionals follow two rules, and the paired rows pin down which member follows which.
  // SessionStarted writes "region":null and ApprovalResolved writes "note":null, but an empty
  // choice, request_id, card or reply is left out. ApprovalRequested mixes both: preview is
  // written as null, while reasons, resolved, args and tainted disappear when empty or false.
  // Times carry a fraction only when there is one, as in 09:00:00Z against 09:00:00.250Z.
  // UINT64_MAX and INT64_MAX must appear with every digit, so these numbers cannot pass through a
  // double.
  return {
      {ev::SessionStarted{project(), "ann", "0.1.0", "m", std::nullopt},
       R"({"type":"session_started","project":"0f8fad5b-d9cb-469f-a165-70867728950e","user":"ann","app_version":"0.1.0","model":"m","region":null})"},
      {ev::SessionStarted{project(), "ann", "0.1.0", "m", "eu-west-1"},
       R"({"type":"session_started","project":"0f8fad5b-d9cb-469f-a165-70867728950e","user":"ann","app_version":"0.1.0","model":"m","region":"eu-west-1"})"},
      {ev::UserMessage{"hi", {FileRef{"a.txt", "ab"}, FileRef{"b.txt", std::nullopt}}},
       R"({"type":"user_message","text":"hi","attachments":[{"path":"a.txt","sha256":"ab"},{"path":"b.txt","sha256":null}]})"},
      {ev::UserMessage{"q\"\t\x01\\é/\n", {}},
       "{\"type\":\"user_message\",\"text\":\"q\\\"\\t\\u0001\\\\é/\\n\",\"attachments\":[]}"},
      {ev::SessionRenamed{"Plans"}, R"({"type":"session_renamed","title":"Plans"})"},
      {ev::ScheduledRunStarted{"t1", "r1", "Daily", at("2026-03-02T09:00:00Z"), std::nullopt},
       R"({"type":"scheduled_run_started","task_id":"t1","run_id":"r1","task_name":"Daily","scheduled_for":"2026-03-02T09:00:00Z","since":null})"},
      {ev::ScheduledRunStarted{"t1", "r1", "Daily", at("2026-03-02T09:00:00.250Z"),
                               at("2026-03-01T09:00:00Z")},
       R"({"type":"scheduled_run_started","task_id":"t1","run_id":"r1","task_name":"Daily","scheduled_for":"2026-03-02T09:00:00.250Z","since":"2026-03-01T09:00:00Z"})"},
      {ev::TaskRunStarted{"t1", "r1", "Daily"},
       R"({"type":"task_run_started","task_id":"t1","run_id":"r1","task_name":"Daily"})"},
      {ev::SkillInvoked{"pdf", "a b", "Body", true, false},
       R"({"type":"skill_invoked","name":"pdf","args":"a b","body":"Body","trusted":true,"found":false})"},
      {ev::AssistantText{"Hello"}, R"({"type":"assistant_text","text":"Hello"})"},
      {ev::AssistantThinking{true, std::nullopt},
       R"({"type":"assistant_thinking","redacted":true,"text":null})"},
      {ev::AssistantThinking{false, "hmm"},
       R"({"type":"assistant_thinking","redacted":false,"text":"hmm"})"},
      {ev::AssistantReasoning{payload},
       R"({"type":"assistant_reasoning","payload":{"a":1,"b":[true,null]}})"},
      {ev::ModelRequestPrepared{std::string(64, 'a'), std::string(64, 'b')},
       R"({"type":"model_request_prepared","system_sha256":")" + std::string(64, 'a') +
           R"(","tools_sha256":")" + std::string(64, 'b') + R"("})"},
      {ev::ToolCall{"c1", "read_file", args},
       R"({"type":"tool_call","id":"c1","name":"read_file","args":{"path":"x","z":1}})"},
      {ev::ToolResult{
           "c1", true, "text", {Provenance{"a.pdf", std::nullopt, std::vector<uint32_t>{1, 2}}}},
       R"({"type":"tool_result","id":"c1","ok":true,"content":"text","provenance":[{"path":"a.pdf","sha256":null,"pages":[1,2]}]})"},
      {ev::ToolResult{"c1", false, Json::object(), {}},
       R"({"type":"tool_result","id":"c1","ok":false,"content":{},"provenance":[]})"},
      {ev::HookDecisionRecorded{
           HookPoint::pre_tool_call, "c1",
           HookDecision::rewrite(Json{{"changed", {"/path"}}, {"changed_count", 1}}), std::nullopt},
       R"({"type":"hook_decision","point":"pre_tool_call","tool_id":"c1","decision":{"type":"rewrite","value":{"changed":["/path"],"changed_count":1}},"reason":null})"},
      {ev::HookDecisionRecorded{HookPoint::pre_model_call, std::nullopt, HookDecision::deny("no"),
                                "policy"},
       R"({"type":"hook_decision","point":"pre_model_call","tool_id":null,"decision":{"type":"deny","value":"no"},"reason":"policy"})"},
      {ev::HookDecisionRecorded{HookPoint::session_turn_start, std::nullopt, HookDecision::allow(),
                                std::nullopt},
       R"({"type":"hook_decision","point":"session_turn_start","tool_id":null,"decision":{"type":"allow"},"reason":null})"},
      {ev::HookDecisionRecorded{HookPoint::pre_tool_call, "c2",
                                HookDecision::require_approval("ask"), std::nullopt},
       R"({"type":"hook_decision","point":"pre_tool_call","tool_id":"c2","decision":{"type":"require_approval","value":"ask"},"reason":null})"},
      {ev::ApprovalRequested{"c1",
                             "write",
                             "Write a.txt",
                             std::nullopt,
                             "asked",
                             {},
                             std::nullopt,
                             std::nullopt,
                             false},
       R"({"type":"approval_requested","id":"c1","kind":"write","summary":"Write a.txt","preview":null,"justification":"asked"})"},
      {ev::ApprovalRequested{"c1",
                             "write",
                             "Write a.txt",
                             FileRef{"a.txt", "ab"},
                             "j",
                             {"outside"},
                             Json{{"p", 1}},
                             Json{{"q", 2}},
                             true},
       R"({"type":"approval_requested","id":"c1","kind":"write","summary":"Write a.txt","preview":{"path":"a.txt","sha256":"ab"},"justification":"j","reasons":["outside"],"resolved":{"p":1},"args":{"q":2},"tainted":true})"},
      {ev::ApprovalResolved{"c1", true, "user", std::nullopt, std::nullopt},
       R"({"type":"approval_resolved","id":"c1","approved":true,"by":"user","note":null})"},
      {ev::ApprovalResolved{"c1", false, "policy", "late", Json("b")},
       R"({"type":"approval_resolved","id":"c1","approved":false,"by":"policy","note":"late","choice":"b"})"},
      {ev::ExecutionStarted{"c1"}, R"({"type":"execution_started","id":"c1"})"},
      {ev::QuestionAsked{"q1", std::nullopt, false}, R"({"type":"question_asked","id":"q1"})"},
      {ev::QuestionAsked{"q1", sample_card(), true},
       R"({"type":"question_asked","id":"q1","card":{"catalogue_version":1,"components":[{"kind":"text_field","id":"name","label":"Your name?","multiline":false,"required":true},{"kind":"choice","id":"pick","header":"Pick","label":"Which?","options":["a","b"],"allow_other":false},{"kind":"email_draft","id":"mail","to":["a@example.com"],"cc":[],"subject":"Hi","body":"Body","attachments":[]}],"fallback":"Your name?"},"tainted":true})"},
      {ev::QuestionAnswered{"q1", std::nullopt}, R"({"type":"question_answered","id":"q1"})"},
      {ev::QuestionAnswered{"q1", ui::CardAnswers{{}, true}},
       R"({"type":"question_answered","id":"q1","reply":{"answers":[],"skipped_all":true}})"},
      {ev::QuestionAnswered{"q1", ui::CardAnswers{{ui::Answer{"name", "Ann", false},
                                                   ui::Answer{"pick", std::nullopt, true}},
                                                  false}},
       R"({"type":"question_answered","id":"q1","reply":{"answers":[{"id":"name","value":"Ann","skipped":false},{"id":"pick","value":null,"skipped":true}],"skipped_all":false}})"},
      {ev::TaskListUpdated{Json::array({Json{{"title", "x"}, {"done", false}}})},
       R"({"type":"task_list_updated","tasks":[{"done":false,"title":"x"}]})"},
      {ev::FileStaged{"a", -5, "ab"},
       R"({"type":"file_staged","path":"a","mtime":-5,"sha256":"ab"})"},
      {ev::FileStaged{"a", std::nullopt, "ab"},
       R"({"type":"file_staged","path":"a","mtime":null,"sha256":"ab"})"},
      {ev::FileWritten{"a", "ab", UINT64_MAX, FileRef{"a", std::nullopt}},
       R"({"type":"file_written","path":"a","sha256":"ab","bytes":18446744073709551615,"replaced":{"path":"a","sha256":null}})"},
      {ev::FileWritten{"a", "ab", 0, std::nullopt},
       R"({"type":"file_written","path":"a","sha256":"ab","bytes":0,"replaced":null})"},
      {ev::FileRenamed{"a", "b"}, R"({"type":"file_renamed","from":"a","to":"b"})"},
      {ev::FileTrashed{"a", ".quenmoor/trash/a"},
       R"({"type":"file_trashed","path":"a","trash_path":".quenmoor/trash/a"})"},
      {ev::MemoryUpdated{"m.md", "+x", true},
       R"({"type":"memory_updated","path":"m.md","diff":"+x","approved":true})"},
      {ev::OutsideContentLoaded{"https://example.com"},
       R"({"type":"outside_content_loaded","source":"https://example.com"})"},
      {ev::Usage{1, 2, 3, 4, 5, 6},
       R"({"type":"usage","input":1,"output":2,"cache_read":3,"cache_write":4,"latency_ms":5,"total_ms":6})"},
      {ev::Compaction{-1, INT64_MAX, "s"},
       R"({"type":"compaction","from":-1,"to":9223372036854775807,"summary":"s"})"},
      {ev::Error{ErrorKind::network, "m", true, std::nullopt},
       R"({"type":"error","kind":"network","message":"m","recoverable":true})"},
      {ev::Error{ErrorKind::unknown, "m", false, "req-1"},
       R"({"type":"error","kind":"unknown","message":"m","recoverable":false,"request_id":"req-1"})"},
      {ev::TurnEnded{TurnEndReason::awaiting_user},
       R"({"type":"turn_ended","reason":"awaiting_user"})"},
      {ev::TurnEnded{TurnEndReason::account_blocked},
       R"({"type":"turn_ended","reason":"account_blocked"})"},
      {ev::SessionEnded{}, R"({"type":"session_ended"})"},
  };
}

TEST(EventJson, WritesEveryVariantByteForByteAndReadsItBack) {
  // One flag for each alternative of Event. The size comes from the variant itself, so a new
  // alternative makes this test fail until goldens() has a row for it.
  std::vector<bool> seen(std::variant_size_v<Event>);
  for (const auto& g : goldens()) {
    seen[g.event.index()] = true;
    // A mismatch here does not stop the loop, so one run reports every body that differs.
    EXPECT_EQ(encode_event(g.event), g.body);
    auto back = decode_event(g.body);
    // This has to be an ASSERT, because the next line dereferences back. A failure ends the test
    // at once, and the coverage check below is then not reached.
    ASSERT_TRUE(back.ok()) << g.body << ": " << back.error().message;
    EXPECT_EQ(*back, g.event) << g.body;
  }
  // The number printed is the alternative's position in Event, which tells which kind has no
  // golden row.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

// The writer puts U+FFFD, the bytes EF BF BD, in place of a bad byte instead of failing, whereas
// the reader refuses the same byte, as the last row of read_cases() shows. Both literals are split
// before the b because a hex escape takes in every hex digit that follows it: "\xffb" would be one
// escape that is out of range.
TEST(EventJson, ReplacesInvalidUtf8InTexts) {
  EXPECT_EQ(encode_event(ev::AssistantText{"a\xff"
                                           "b"}),
            "{\"type\":\"assistant_text\",\"text\":\"a\xEF\xBF\xBD"
            "b\"}");
}

// Puts depth empty nested arrays inside the event object, so the body is depth + 1 levels deep.
// With depth 2 the payload is [[]] and the whole body has three levels.
std::string nested_payload(size_t depth) {
  return R"({"type":"assistant_reasoning","payload":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

struct ReadCase {
  std::string body;
  std::optional<Event> expected;  // none: refused
  // Compared only when expected is empty. The default, data, stands for JSON that breaks a rule of
  // the event, and also for a repeated member and for nesting past the limit, neither of which
  // counts as a syntax error here.
  DecodeError::Kind kind = DecodeError::Kind::data;
};

// For text that is not JSON, for anything but whitespace after the closing brace, and for bytes
// that are not UTF-8.
constexpr auto kSyntax = DecodeError::Kind::syntax;
// For text that stops before the object is closed; it is kept apart from kSyntax, so a body that
// was cut short can be told from a malformed one.
constexpr auto kEof = DecodeError::Kind::eof;

// Two tests use these rows. The acceptance test checks the expected event or the error kind, after
// filling in the row for nested_payload(127); the agreement test takes only the bodies, so the
// blank in that row does not matter there.
std::vector<ReadCase> read_cases() {
  // Ends in a comma and leaves out input and total_ms, so each row supplies the number under test
  // and closes the object. Without total_ms the field reads as 0, but an explicit null for it is
  // refused. An unsigned count must be written as a plain integer: 1.0 and 1e2 are refused
  // although their values are whole, and 18446744073709551616 is refused because it is 2^64, one
  // more than fits.
  const std::string usage_head =
      R"({"type":"usage","output":2,"cache_read":3,"cache_write":4,"latency_ms":5,)";
  // A missing member and a null one are not always alike. A missing approved reads as false, but
  // "approved":null is refused, and so is null for reasons or tainted; a null resolved or card
  // reads as none. Older spellings are accepted name by name: AwaitingUser and Complete still
  // read, AccountBlocked does not. An unfamiliar error kind becomes unknown as long as it is a
  // string, while an unfamiliar event type or turn reason is refused. Page numbers must fit 32
  // bits, so 4294967296, which is 2^32, fails.
  return {
      // Older, newer and reordered forms that still read.
      {R"({"type":"session_ended","extra":{"x":1}})", ev::SessionEnded{}},
      {R"({"x":1,"text":"a","type":"assistant_text"})", ev::AssistantText{"a"}},
      {"{\"type\":\"assistant_text\",\"text\":\"a\"}\n \t\r", ev::AssistantText{"a"}},
      {usage_head + R"("input":1})", ev::Usage{1, 2, 3, 4, 5, 0}},
      {R"({"type":"model_request_prepared","system":"s","tools":[]})", ev::ModelRequestPrepared{}},
      {R"({"type":"memory_updated","path":"p","diff":"d"})", ev::MemoryUpdated{"p", "d", false}},
      {R"({"type":"turn_ended","reason":"AwaitingUser"})",
       ev::TurnEnded{TurnEndReason::awaiting_user}},
      {R"({"type":"turn_ended","reason":"Complete"})", ev::TurnEnded{TurnEndReason::complete}},
      {R"({"type":"error","kind":"brand_new","message":"m","recoverable":false,"request_id":null})",
       ev::Error{ErrorKind::unknown, "m", false, std::nullopt}},
      {R"({"type":"error","kind":"Network","message":"m","recoverable":false})",
       ev::Error{ErrorKind::unknown, "m", false, std::nullopt}},
      {R"({"type":"hook_decision","point":"pre_model_call","decision":{"type":"allow","value":null}})",
       ev::HookDecisionRecorded{HookPoint::pre_model_call, std::nullopt, HookDecision::allow(),
                                std::nullopt}},
      {R"({"type":"hook_decision","point":"pre_tool_call","tool_id":"c","decision":{"value":"no","type":"deny"},"reason":null})",
       ev::HookDecisionRecorded{HookPoint::pre_tool_call, "c", HookDecision::deny("no"),
                                std::nullopt}},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"rewrite","value":[1]}})",
       ev::HookDecisionRecorded{HookPoint::pre_tool_call, std::nullopt,
                                HookDecision::rewrite(Json::array({1})), std::nullopt}},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"rewrite","value":7}})",
       ev::HookDecisionRecorded{HookPoint::pre_tool_call, std::nullopt, HookDecision::rewrite(7),
                                std::nullopt}},
      {R"({"type":"user_message","text":"t","attachments":[{"path":"a"}]})",
       ev::UserMessage{"t", {FileRef{"a", std::nullopt}}}},
      {R"({"type":"tool_result","id":"c","ok":true,"content":null,"provenance":[{"path":"a","pages":null},{"path":"b"},{"path":"c","pages":[]}]})",
       ev::ToolResult{"c",
                      true,
                      nullptr,
                      {Provenance{"a", std::nullopt, std::nullopt},
                       Provenance{"b", std::nullopt, std::nullopt},
                       Provenance{"c", std::nullopt, std::vector<uint32_t>{}}}}},
      {R"({"type":"scheduled_run_started","task_id":"t","run_id":"r","task_name":"n","scheduled_for":"2026-03-02T11:00:00+02:00"})",
       ev::ScheduledRunStarted{"t", "r", "n", at("2026-03-02T09:00:00Z"), std::nullopt}},
      {R"({"type":"session_started","project":"0F8FAD5BD9CB469FA16570867728950E","user":"u","app_version":"v","model":"m"})",
       ev::SessionStarted{project(), "u", "v", "m", std::nullopt}},
      {R"({"type":"session_started","project":"{0f8fad5b-d9cb-469f-a165-70867728950e}","user":"u","app_version":"v","model":"m"})",
       ev::SessionStarted{project(), "u", "v", "m", std::nullopt}},
      {R"({"type":"approval_requested","id":"c","kind":"k","summary":"s","justification":"j","resolved":null})",
       ev::ApprovalRequested{
           "c", "k", "s", std::nullopt, "j", {}, std::nullopt, std::nullopt, false}},
      {R"({"type":"question_asked","id":"q","card":null})",
       ev::QuestionAsked{"q", std::nullopt, false}},
      {R"({"type":"file_staged","path":"a","sha256":"h"})", ev::FileStaged{"a", std::nullopt, "h"}},
      {R"({"type":"compaction","from":-9223372036854775808,"to":0,"summary":""})",
       ev::Compaction{INT64_MIN, 0, ""}},
      {nested_payload(127), std::nullopt},  // filled in below: 128 levels with the event object
      // Refused.
      {R"({"type":"user_message","text":"a"})", std::nullopt},
      {R"({"type":"tool_result","id":"a","ok":true,"content":1})", std::nullopt},
      {usage_head + R"("input":1,"total_ms":null})", std::nullopt},
      {usage_head + R"("input":1.0})", std::nullopt},
      {usage_head + R"("input":1e2})", std::nullopt},
      {usage_head + R"("input":-1})", std::nullopt},
      {usage_head + R"("input":18446744073709551616})", std::nullopt},
      {R"({"type":"compaction","from":9223372036854775808,"to":0,"summary":""})", std::nullopt},
      {R"({"type":"compaction","from":1.5,"to":0,"summary":""})", std::nullopt},
      {R"({"type":"turn_ended","reason":"AccountBlocked"})", std::nullopt},
      {R"({"type":"turn_ended","reason":"done"})", std::nullopt},
      {R"({"type":"Assistant_text","text":"a"})", std::nullopt},
      {R"({"text":"a"})", std::nullopt},
      {R"({"type":"assistant_text","type":"assistant_text","text":"a"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"({"type":"assistant_text","text":"a","text":"b"})", std::nullopt},
      {R"({"type":"assistant_text","text":"a"}{})", std::nullopt, kSyntax},
      {R"({"type":"assistant_text","text":"a"} x)", std::nullopt, kSyntax},
      {R"({"type":"assistant_text","text":"a")", std::nullopt, kEof},
      {"not json", std::nullopt, kSyntax},
      {R"("assistant_text")", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {nested_payload(128), std::nullopt},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"allow","value":true}})",
       std::nullopt},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"deny","value":3}})",
       std::nullopt},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"deny"}})",
       std::nullopt},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"value":"x"}})",
       std::nullopt},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"Allow"}})",
       std::nullopt},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"deny","value":"a","value":"b"}})",
       std::nullopt},
      {R"({"type":"hook_decision","point":"Pre_tool_call","decision":{"type":"allow"}})",
       std::nullopt},
      {R"({"type":"tool_result","id":"c","ok":true,"content":1,"provenance":[{"path":"a","pages":[-1]}]})",
       std::nullopt},
      {R"({"type":"tool_result","id":"c","ok":true,"content":1,"provenance":[{"path":"a","pages":[4294967296]}]})",
       std::nullopt},
      {R"({"type":"tool_result","id":"c","ok":"true","content":1,"provenance":[]})", std::nullopt},
      {R"({"type":"tool_result","id":"c","ok":true,"provenance":[]})", std::nullopt},
      {R"({"type":"scheduled_run_started","task_id":"t","run_id":"r","task_name":"n","scheduled_for":"2026-03-02"})",
       std::nullopt},
      {R"({"type":"session_started","project":"not-a-uuid","user":"u","app_version":"v","model":"m"})",
       std::nullopt},
      {R"({"type":"approval_requested","id":"c","kind":"k","summary":"s","justification":"j","reasons":null})",
       std::nullopt},
      {R"({"type":"approval_requested","id":"c","kind":"k","summary":"s","justification":"j","tainted":null})",
       std::nullopt},
      {R"({"type":"question_asked","id":"q","card":{"catalogue_version":1,"components":[]}})",
       std::nullopt},
      {R"({"type":"question_asked","id":"q","card":{"catalogue_version":1,"components":[{"kind":"slider","id":"x"}],"fallback":""}})",
       std::nullopt},
      {R"({"type":"question_answered","id":"q","reply":{"answers":[{"id":"a","value":null}],"skipped_all":false}})",
       std::nullopt},
      {R"({"type":"memory_updated","path":"p","diff":"d","approved":null})", std::nullopt},
      {R"({"type":"error","kind":3,"message":"m","recoverable":false})", std::nullopt},
      {R"({"type":"file_written","path":"a","sha256":"h","bytes":-1,"replaced":null})",
       std::nullopt},
      {"{\"type\":\"assistant_text\",\"text\":\"\xff\"}", std::nullopt, kSyntax},
  };
}

// Covers reading alone: the accepted forms here often differ from what the writer makes, so
// nothing is encoded again.
TEST(EventJson, AcceptsAndRefusesByTheReadingRules) {
  auto cases = read_cases();
  // 127 arrays inside the event object are 128 levels: the deepest allowed.
  for (auto& c : cases) {
    // Finds the row by its text instead of its position, so rows can be added or moved freely. If
    // the row stayed without an expected event, the loop below would take it for a refusal and
    // fail.
    if (c.body == nested_payload(127)) {
      c.expected =
          ev::AssistantReasoning{Json::parse(std::string(127, '[') + std::string(127, ']'))};
    }
  }
  for (const auto& c : cases) {
    auto r = decode_event(c.body);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
      EXPECT_EQ(*r, *c.expected) << c.body;
    } else {
      // Has to stop the test on failure, since error() is read next and there is an error only
      // when decoding was refused.
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().kind, c.kind) << c.body << ": " << r.error().message;
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

// Reading and writing back is not the identity for old bodies: a former spelling comes out in the
// current one, and an error kind this code does not know is lost for good, since later_kind is
// written back as unknown. Code that needs the stored bytes must keep them and not encode the
// event again.
TEST(EventJson, WritesBackOlderFormsInTheCurrentForm) {
  auto r = decode_event(R"({"type":"turn_ended","reason":"AwaitingUser"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(encode_event(*r), R"({"type":"turn_ended","reason":"awaiting_user"})");
  r = decode_event(R"({"type":"error","kind":"later_kind","message":"m","recoverable":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(encode_event(*r),
            R"({"type":"error","kind":"unknown","message":"m","recoverable":true})");
}

// Older bodies held the system text and the tools themselves. decode_event accepts such a body but
// gives an empty ModelRequestPrepared, as a row in read_cases() shows, so decode_stored_request is
// what gets the content back.
TEST(EventJson, ReadsOlderRequestBodies) {
  auto r = decode_stored_request(
      R"({"type":"model_request_prepared","system":"s","tools":[{"name":"n","description":"d","input_schema":{}}],"system_sha256":null})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->system, "s");
  ASSERT_EQ(r->tools.size(), 1u);
  EXPECT_EQ(r->tools[0].name, "n");
  // A null hash reads as no hash, the same as a missing one would leave it; the next body shows a
  // hash that is present.
  EXPECT_FALSE(r->system_sha256);
  // This body has no type member, so type is not required here, unlike in decode_event.
  r = decode_stored_request(R"({"system":"s","tools":[],"system_sha256":"ab"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->system_sha256, "ab");
  // Each body fails for its own reason: the current form has hashes but neither system nor tools,
  // the second has no tools, the third has a tool with nothing but a name, and the last has a
  // second value after the object.
  for (const char* bad :
       {R"({"type":"model_request_prepared","system_sha256":"a","tools_sha256":"b"})",
        R"({"system":"s"})", R"({"system":"s","tools":[{"name":"n"}]})",
        R"({"system":"s","tools":[]} [])"}) {
    EXPECT_FALSE(decode_stored_request(bad).ok()) << bad;
  }
}

// ---- the typed reader of the common kinds -------------------------------------

// What the general path (the strict reader, then the event's rules) makes of
// a body: the reference the typed reader and decode_event must agree with.
Result<Event, DecodeError> general_read(std::string_view body) {
  auto value = parse_strict_json(body);
  // The parser's error is passed on as it is, because expect_agreement compares both its kind and
  // its message with those from decode_event.
  if (!value.ok()) return Err(std::move(value).error());
  return decode_event_value(*value);
}

// The typed reader takes `body` only as the general path reads it, and
// decode_event answers as the general path does, refusals included.
void expect_agreement(const std::string& body) {
  // Shortens the body in failure output, as one of the cases is more than 100,000 bytes long.
  SCOPED_TRACE(body.size() > 300 ? body.substr(0, 300) + "..." : body);
  const auto general = general_read(body);
  Event typed;
  // The check runs one way only. The typed reader may decline any body, and typed is then not
  // looked at; what it must not do is take a body the general path refuses, or read it as a
  // different event. Which bodies it has to take is tested separately through typed_form.
  if (read_typed_event(body, typed)) {
    ASSERT_TRUE(general.ok()) << general.error().message;
    EXPECT_EQ(typed, *general);
  }
  const auto decoded = decode_event(body);
  // Must be an ASSERT, because the branches below read a value or an error from both results on
  // the strength of this match. It leaves only this helper, so the calling test goes on to its
  // next body.
  ASSERT_EQ(decoded.ok(), general.ok());
  if (decoded.ok()) {
    EXPECT_EQ(*decoded, *general);
  } else {
    EXPECT_EQ(decoded.error().kind, general.error().kind);
    EXPECT_EQ(decoded.error().message, general.error().message);
  }
}

// Written with every list empty, the kinds a chat holds most of.
bool typed_form(const Event& e) {
  // Attachments decide here: the golden message with two files must be left to the general path,
  // while the one with none must be taken, even with its escaped quote, tab and control character.
  if (const auto* m = std::get_if<ev::UserMessage>(&e)) return m->attachments.empty();
  if (const auto* r = std::get_if<ev::ToolResult>(&e)) return r->provenance.empty();
  // This list has to match read_typed_event exactly, since the golden test compares the two
  // answers for equality. Teaching the reader a new kind without adding it here fails the test,
  // and so does the reverse.
  return std::holds_alternative<ev::AssistantText>(e) ||
         std::holds_alternative<ev::AssistantThinking>(e) ||
         std::holds_alternative<ev::ModelRequestPrepared>(e) ||
         std::holds_alternative<ev::ToolCall>(e) ||
         std::holds_alternative<ev::ExecutionStarted>(e) || std::holds_alternative<ev::Usage>(e) ||
         std::holds_alternative<ev::TurnEnded>(e);
}

TEST(TypedEventReader, TakesTheCommonKindsAsWrittenAndLeavesTheRest) {
  for (const auto& g : goldens()) {
    Event typed;
    const bool took = read_typed_event(g.body, typed);
    // Checked in both directions, so a typed reader that declined everything would fail here,
    // although expect_agreement would let it pass.
    EXPECT_EQ(took, typed_form(g.event)) << g.body;
    if (took) {
      EXPECT_EQ(typed, g.event) << g.body;
    }
    // Run for declined bodies as well, because decode_event must still give the general path's
    // answer for them.
    expect_agreement(g.body);
    // Cut anywhere, a body is refused by both readers alike.
    for (size_t n = 0; n < g.body.size(); ++n) expect_agreement(g.body.substr(0, n));
  }
  for (const auto& c : read_cases()) expect_agreement(c.body);
}

// Only agreement is tested, not which answer is right, so the two groups in the list are a guide
// for the reader and not something the test enforces.
TEST(TypedEventReader, AgreesWithTheGeneralPathOnHostileBodies) {
  // The counterpart of usage_head: each row ends in the bare input number and this text completes
  // the object, so forms such as 01, 1e3 and 2^64 are met inside an otherwise valid body.
  const std::string usage_tail =
      R"(,"output":2,"cache_read":3,"cache_write":4,"latency_ms":5,"total_ms":6})";
  const std::string cases[] = {
      // Forms the writer does not make, still read by the general path.
      R"({"type":"assistant_text","text":"a"} )",
      R"({"type":"assistant_text", "text":"a"})",
      R"({"type":"assistant_text","text":"a","x":1})",
      R"({"type":"assistant_t\u0065xt","text":"a"})",
      R"({"type":"assistant_text","te\u0078t":"a"})",
      R"({"type":"assistant_text","text":"\ud83d\ude00"})",
      R"({"type":"user_message","text":"a","attachments":[ ]})",
      R"({"type":"tool_call","id":"c","name":"n","args":1.5})",
      R"({"type":"tool_call","id":"c","name":"n","args":)" + std::string(70, '[') +
          std::string(70, ']') + "}",
      R"({"type":"turn_ended","reason":"AwaitingUser"})",
      R"({"type":"usage","input":18446744073709551615)" + usage_tail,
      R"({"type":"assistant_thinking","redacted":true,"text":null})",
      // Refused, by both.
      R"({"type":"assistant_text","text":"a","text":"b"})",
      R"({"type":"assistant_text","text":"a"}x)",
      R"({"type":"assistant_text","text":"a"}})",
      R"({"type":"assistant_text","text":1})",
      R"({"type":"assistant_text"})",
      R"({"type":"assistant_text","text":"\ud83d"})",
      R"({"type":"assistant_text","text":"\x"})",
      "{\"type\":\"assistant_text\",\"text\":\"\xc0\x80\"}",
      "{\"type\":\"assistant_text\",\"text\":\"\xed\xa0\x80\"}",
      "{\"type\":\"assistant_text\",\"text\":\"\xe2\x82\"}",
      "{\"type\":\"assistant_text\",\"text\":\"\x01\"}",
      R"({"type":"assistant_text","text":"a)" + std::string(1, '\0') + R"(b"})",
      R"({"type":"assistant_thinking","redacted":tru,"text":null})",
      R"({"type":"assistant_thinking","redacted":fals,"text":null})",
      R"({"type":"tool_result","id":"c","ok":nul,"content":null,"provenance":[]})",
      R"({"type":"assistant_thinking","redacted":true,"text":5})",
      R"({"type":"tool_call","id":"c","name":"n","args":{"a":1,"a":2}})",
      R"({"type":"tool_call","id":"c","name":"n","args":)" + std::string(200, '[') +
          std::string(200, ']') + "}",
      R"({"type":"tool_call","id":"c","name":"n","args":)" + std::string(100000, '[') + "}",
      R"({"type":"tool_result","id":"c","ok":"yes","content":null,"provenance":[]})",
      R"({"type":"tool_result","id":"c","ok":true,"content":null,"provenance":null})",
      R"({"type":"user_message","text":"a","attachments":null})",
      R"({"type":"usage","input":-1)" + usage_tail,
      R"({"type":"usage","input":01)" + usage_tail,
      R"({"type":"usage","input":1e3)" + usage_tail,
      R"({"type":"usage","input":18446744073709551616)" + usage_tail,
      R"({"type":"turn_ended","reason":"bogus"})",
      R"({"type":"turn_ended","reason":"complete","reason":"complete"})",
      R"({"type":"turn_ended)",
      R"({"type":)",
      "",
      "{",
      "null",
      "[]",
  };
  for (const auto& body : cases) expect_agreement(body);
}

TEST(TypedEventReader, RefusesABodyOverTheSizeCapWithAClearError) {
  std::string body = R"({"type":"assistant_text","text":")";
  // Leaves room for the closing quote and brace. The opening text is 33 bytes, so the cap minus 35
  // letters are added, and the two bytes appended next bring the body to exactly the cap, which
  // must still be accepted.
  body.append(kMaxEventBodyBytes - body.size() - 2, 'a');
  body += "\"}";
  ASSERT_EQ(body.size(), kMaxEventBodyBytes);
  EXPECT_TRUE(decode_event(body).ok());
  // Inserts before the final quote and brace, so the body stays valid JSON and its size, one byte
  // over the cap, is the only ground for refusal.
  body.insert(body.size() - 2, "a");
  Event typed;
  // The typed reader must decline as well; if it took the body, the cap would depend on the kind
  // of event.
  EXPECT_FALSE(read_typed_event(body, typed));
  auto r = decode_event(body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DecodeError::Kind::data);
  // The size is computed from the constant but "64 MiB" is fixed text, so changing
  // kMaxEventBodyBytes means changing this wording too.
  EXPECT_EQ(r.error().message, "the event is " + std::to_string(kMaxEventBodyBytes + 1) +
                                   " bytes long, more than the 64 MiB an event may hold");
}

}  // namespace
}  // namespace qm::store::event_json_test
