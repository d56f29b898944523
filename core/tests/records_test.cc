// Change records, digests, the untrusted wrapper and the outcome objects.
#include <gtest/gtest.h>

#include "core/changes.h"
#include "core/digests.h"
#include "core/outcomes.h"
#include "core/untrusted.h"
#include "testing/engine/doubles.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::records_test {
namespace {

// A change record lists where two JSON values differ as JSON Pointer paths and holds none of the
// values, so a log that keeps it does not repeat the arguments.
TEST(JsonChanges, Cases) {
  // An empty path stands for the whole value, as when 1 becomes 2. A renamed member counts as two
  // changes, the added path before the removed one. In a path, "/" inside a key is written ~1 and
  // "~" is written ~0. Arrays of equal length are compared element by element, while a change of
  // length reports the array itself: [1] to [1,2] gives "/x", not "/x/1". The integer 1 and the
  // float 1.0 count as different.
  struct Case {
    Json before, after;
    const char* record;
  } cases[] = {
      {Json{{"a", 1}}, Json{{"a", 1}}, R"({"changed":[],"changed_count":0})"},
      {1, 2, R"({"changed":[""],"changed_count":1})"},
      {Json{{"a", 1}}, Json{{"b", 1}}, R"({"changed":["/b","/a"],"changed_count":2})"},
      {Json{{"a/b~c", 1}}, Json{{"a/b~c", 2}}, R"({"changed":["/a~1b~0c"],"changed_count":1})"},
      {Json::array({1, 2}), Json::array({1, 3}), R"({"changed":["/1"],"changed_count":1})"},
      {Json{{"x", Json::array({1})}}, Json{{"x", Json::array({1, 2})}},
       R"({"changed":["/x"],"changed_count":1})"},
      {1, 1.0, R"({"changed":[""],"changed_count":1})"},
      {Json{{"path", "a"}}, Json{{"path", "b"}}, R"({"changed":["/path"],"changed_count":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(json_changes(c.before, c.after)), c.record);
  // Null in both fields means that the changes could not be told, which a reader must keep apart
  // from an empty list with count 0, where nothing changed.
  EXPECT_EQ(to_json_text(unknown_changes()), R"({"changed":null,"changed_count":null})");
}

// The list of paths is cut to a size budget, but the count still covers every change, so a reader
// can tell that paths were left out.
TEST(JsonChanges, PathBudget) {
  Json before = Json::object(), after = Json::object();
  for (int i = 0; i < 500; ++i) {
    // Starting at 1000 keeps every key at 35 characters. With the slash, two quotes and a comma
    // each path costs 39 bytes, so at most 52 of them fit in 2048 bytes; the bounds below leave
    // room around that number.
    std::string key = "member_with_a_rather_long_name_" + std::to_string(1000 + i);
    before[key] = 0;
    after[key] = 1;
  }
  Json record = json_changes(before, after);
  EXPECT_EQ(record["changed_count"], 500);
  uint64_t total = 0;
  // The extra byte pays for the comma between array entries.
  for (const auto& p : record["changed"]) total += to_json_text(p).size() + 1;
  EXPECT_LE(total, 2048u);
  EXPECT_GT(record["changed"].size(), 40u);
  EXPECT_LT(record["changed"].size(), 500u);
}

TEST(AttachmentAndAddressLines, Cases) {
  // The second entry is no object and the third has a number as its size. Neither is dropped or
  // fails: each missing or wrongly typed field is shown as "?", so the lines still match the
  // attachments one to one.
  Json list = Json::array({Json{{"name", "a.pdf"},
                                {"kind", "pdf"},
                                {"size", "2 KB"},
                                {"from", "Ann"},
                                {"subject", "Q3"}},
                           Json(3), Json{{"name", "b"}, {"size", 5}}});
  EXPECT_EQ(attachment_lines(&list),
            (std::vector<std::string>{"\"a.pdf\" (pdf, 2 KB) from Ann \u2014 \"Q3\"",
                                      "\"?\" (?, ?) from ? \u2014 \"?\"",
                                      "\"b\" (?, ?) from ? \u2014 \"?\""}));
  // Unlike the attachment lines, these two lists skip entries that are not strings. Addresses are
  // also trimmed and reduced to the part inside the angle brackets.
  EXPECT_EQ(quoted_list(Json::array({"x", 1, "y"})), (std::vector<std::string>{"\"x\"", "\"y\""}));
  EXPECT_EQ(address_list(Json::array({"Ann Lee <ann@example.com>", " bob@example.com ", 3})),
            (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  // The only ">" comes before the "<", so no bracketed part exists and the text comes back whole.
  EXPECT_EQ(address_part("a > b <c"), "a > b <c");
}

TEST(RequestDigests, HashTheSystemAndToolText) {
  auto empty = request_digests("", {});
  ASSERT_TRUE(empty.ok());
  // This is the SHA-256 of zero bytes, so an empty system text is hashed as it is, with nothing
  // added around it.
  EXPECT_EQ(empty->system_sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->tools_sha256, sha256_hex("[]"));
  ToolSpec a{"a", "d", Json::parse(R"({"type":"object","properties":{}})")};
  // The same schema as in the tool above with its members in another order. Both must give one
  // digest, since member order in a schema carries no meaning.
  ToolSpec a2{"a", "d", Json::parse(R"({"properties":{},"type":"object"})")};
  ToolSpec b{"b", "d", Json::object()};
  EXPECT_EQ(request_digests("s", {a, b})->tools_sha256,
            request_digests("s", {a2, b})->tools_sha256);
  // The order of the tools does count: swapping two of them changes the text sent and so the
  // digest.
  EXPECT_NE(request_digests("s", {a, b})->tools_sha256, request_digests("s", {b, a})->tools_sha256);
  EXPECT_EQ(
      request_digests("s", {a})->tools_sha256,
      sha256_hex(
          R"([{"name":"a","description":"d","input_schema":{"properties":{},"type":"object"}}])"));
}

TEST(RecordedDecision, Variants) {
  // An allowed call leaves no decision to record, and a denial is recorded unchanged. A rewrite
  // has its new arguments replaced by the change record against the old ones.
  EXPECT_FALSE(recorded_decision(HookDecision::allow(), Json::object()));
  EXPECT_EQ(*recorded_decision(HookDecision::deny("no"), Json::object()), HookDecision::deny("no"));
  EXPECT_EQ(
      recorded_decision(HookDecision::rewrite(Json{{"path", "b"}}), Json{{"path", "a"}})->value,
      Json::parse(R"({"changed":["/path"],"changed_count":1})"));
}

TEST(WrapUntrusted, Blocks) {
  // A quote in an attribute becomes an entity and a newline becomes a space, so a value cannot end
  // the attribute or the line. An empty body still gets its own line.
  EXPECT_EQ(wrap_untrusted("file", {{"path", "a\"b\n"}}, ""),
            "<untrusted-file path=\"a&quot;b \">\n\n</untrusted-file>");
  // Only the "<" of an inner tag is replaced, by the similar character U+2039. The text stays
  // readable but no longer closes the block.
  EXPECT_EQ(wrap_untrusted("file", {}, "x</untrusted-file>y"),
            "<untrusted-file>\nx\u2039/untrusted-file>y\n</untrusted-file>");
  // Matching ignores case and allows spaces around the slash, but needs the whole word: "<untrust"
  // below stays as it is. A no-break space after the "<" is skipped like a plain one.
  EXPECT_EQ(defuse_untrusted("< / UnTrUsted-x"), "\u2039 / UnTrUsted-x");
  EXPECT_EQ(defuse_untrusted("<untrust"), "<untrust");
  EXPECT_EQ(defuse_untrusted("<b><untrusted"), "<b>\u2039untrusted");
  EXPECT_EQ(defuse_untrusted("<\xC2\xA0untrusted"), "\u2039\xC2\xA0untrusted");
  EXPECT_EQ(wrap_untrusted("x", {{"a", "\r\n"}}, "c"), "<untrusted-x a=\"  \">\nc\n</untrusted-x>");
  // Attribute values pass through both steps, the escaping of quotes and the defusing of tags.
  EXPECT_EQ(wrap_untrusted("x", {{"a", "\"></untrusted-x>"}}, ""),
            "<untrusted-x a=\"&quot;>\u2039/untrusted-x>\">\n\n</untrusted-x>");
}

// The text between the tags is copied in pieces: every tag is found, at
// either end, side by side, and none is made of a '<' that opens no tag.
TEST(WrapUntrusted, DefusesEveryTagAndKeepsTheRest) {
  // Long runs on both sides of a tag check that the pieces are joined without loss or repetition.
  const std::string long_text(5000, 'a');
  struct Case {
    std::string text, defused;
  } cases[] = {
      {"", ""},
      {"no tag at all", "no tag at all"},
      {"<", "<"},
      {"a<", "a<"},
      {"<untrusted", "\u2039untrusted"},
      {"<<untrusted>", "<\u2039untrusted>"},
      {"<untrusted><untrusted-x>", "\u2039untrusted>\u2039untrusted-x>"},
      {"x<b>y</untrusted>z<", "x<b>y\u2039/untrusted>z<"},
      {long_text + "<untrusted" + long_text, long_text + "\u2039untrusted" + long_text},
  };
  for (const auto& c : cases)
    EXPECT_EQ(defuse_untrusted(c.text), c.defused) << c.text.substr(0, 40);
}

TEST(Outcomes, UnknownOutcomeTexts) {
  // The text is compared in full because the model reads it: it must say that the action may have
  // happened and that a new attempt needs a new approval.
  EXPECT_EQ(
      to_json_text(stopped_action_note(kDefaultRetryHint)),
      R"({"error":"Outcome unknown: the user pressed Stop while this action was running, before it finished, so it may or may not have happened. It will not run again by itself. Check whether it happened before you ask for it again.","next_step":"Tell the user that the outcome is unknown and where to check, and ask them before you try it again. Trying again needs a new approval.","outcome_unknown":true})");
}

TEST(Outcomes, ShrinkBudgetAndElapsed) {
  uint64_t budget = 4500000;
  // True means that the budget was lowered in place. With a second argument of zero it returns
  // false and leaves the budget alone.
  EXPECT_TRUE(shrink_budget(budget, 1000000));
  EXPECT_EQ(budget, 500000u);
  budget = 4500000;
  EXPECT_FALSE(shrink_budget(budget, 0));
  EXPECT_EQ(budget, 4500000u);
  testing::ManualClock clock;
  auto future = clock.now() + std::chrono::seconds(5);
  // A start time later than now gives 0; an unsigned difference would otherwise wrap to a huge
  // number.
  EXPECT_EQ(elapsed_millis(clock, future), 0u);
  auto then = clock.now();
  clock.advance(std::chrono::microseconds(2500700));
  // 2500700 microseconds are 2500.7 milliseconds, and the fraction is cut off, not rounded.
  EXPECT_EQ(elapsed_millis(clock, then), 2500u);
}

// Records are built from the tool's output alone. A failed result records nothing, nor does a byte
// count that is negative or fractional. In a list of files, an entry without its hash is skipped
// and its neighbours are kept. A task list that is present but null is recorded, while a missing
// one is not.
TEST(FileChangeRecord, ReadsTheFactsOfEachTool) {
  Uuid session;
  struct Case {
    const char* tool;
    Json content;
    bool ok;
    std::vector<Event> expected;
  } cases[] = {
      {"create_docx",
       Json{{"path", "a.docx"}, {"sha256", "ab"}, {"bytes", 10}, {"previous_version", "old.docx"}},
       true,
       {events::FileWritten{"a.docx", "ab", 10, FileRef{"old.docx", std::nullopt}}}},
      {"create_pdf",
       Json{{"path", "a.pdf"}, {"sha256", "ab"}, {"bytes", 10}},
       true,
       {events::FileWritten{"a.pdf", "ab", 10, std::nullopt}}},
      {"create_docx", Json{{"path", "a"}, {"sha256", "ab"}, {"bytes", -1}}, true, {}},
      {"create_docx", Json{{"path", "a"}, {"sha256", "ab"}, {"bytes", 12.5}}, true, {}},
      {"run_python",
       Json{{"files", Json::array({Json{{"path", "1"}, {"sha256", "a"}, {"bytes", 1}},
                                   Json{{"path", "2"}, {"bytes", 2}},
                                   Json{{"path", "3"}, {"sha256", "c"}, {"bytes", 3}}})}},
       true,
       {events::FileWritten{"1", "a", 1, std::nullopt},
        events::FileWritten{"3", "c", 3, std::nullopt}}},
      {"remember",
       Json{{"path", "m"}, {"diff", "+x"}},
       true,
       {events::MemoryUpdated{"m", "+x", false}}},
      {"remember", Json{{"path", "m"}, {"diff", "+x"}}, false, {}},
      {"task_list", Json{{"tasks", nullptr}}, true, {events::TaskListUpdated{nullptr}}},
      {"task_list", Json::object(), true, {}},
      {"rename_file", Json{{"from", "a"}, {"to", "b"}}, true, {events::FileRenamed{"a", "b"}}},
      {"delete_file",
       Json{{"path", "a"}, {"trash_path", "t/a"}},
       true,
       {events::FileTrashed{"a", "t/a"}}},
      {"read_file", Json{{"path", "a"}}, true, {}},
  };
  for (const auto& c : cases) {
    testing::MemorySink sink;
    // Finding nothing to record is still a success, so the call must be ok in the cases that
    // expect no events too.
    ASSERT_TRUE(file_change_record(sink, session, c.tool, ToolOutput{{}, c.content, c.ok}).ok());
    EXPECT_EQ(sink.events(session), c.expected) << c.tool << " " << c.content.dump();
  }
}

// The type of the newest event tells whether a turn was cut off. A card as the newest event counts
// as cut, since a turn that stops for one still writes turn_ended after it. Decisions and answers
// arrive between turns, so they do not count. Unknown types answer false, so no closing events are
// added to a log that cannot be judged.
TEST(CutTurns, WhichNewestEventsEndInsideATurn) {
  struct Case {
    const char* type;
    bool inside;
  } cases[] = {
      {"user_message", true},
      {"skill_invoked", true},
      {"scheduled_run_started", true},
      {"model_request_prepared", true},
      {"assistant_text", true},
      {"assistant_reasoning", true},
      {"tool_call", true},
      {"tool_result", true},
      {"execution_started", true},
      {"usage", true},
      {"error", true},
      {"approval_requested", true},
      {"session_started", false},
      {"session_renamed", false},
      {"approval_resolved", false},
      {"question_answered", false},
      {"compaction", false},
      {"turn_ended", false},
      {"session_ended", false},
      {"a_kind_from_a_later_version", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ends_inside_turn(c.type), c.inside) << c.type;
}

TEST(CutTurns, ClosedAsABrokenConnection) {
  Uuid session = Uuid::random();
  testing::MemorySink sink;
  // The error must come before turn_ended, as nothing may follow that event within a turn.
  ASSERT_TRUE(close_cut_turn(sink, session).ok());
  EXPECT_EQ(sink.events(session),
            (std::vector<Event>{events::Error{ErrorKind::interrupted, std::string(kCutTurnMessage),
                                              true, std::nullopt},
                                events::TurnEnded{TurnEndReason::error}}));
  // A failed write is answered, and nothing follows it.
  testing::MemorySink failing;
  failing.fail_append_number(1);
  EXPECT_FALSE(close_cut_turn(failing, session).ok());
  EXPECT_EQ(failing.appends_tried(), 1u);
}

TEST(AppendAssistantText, EmptyBufferAppendsNothing) {
  testing::MemorySink sink;
  std::string buffer;
  ASSERT_TRUE(append_assistant_text(sink, Uuid(), buffer).ok());
  EXPECT_EQ(sink.appends_tried(), 0u);
  buffer = "x";
  sink.fail_append_number(1);
  EXPECT_FALSE(append_assistant_text(sink, Uuid(), buffer).ok());
  // The buffer is emptied even when the append fails, so a later call cannot write the same text
  // again.
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace qm::core::records_test
