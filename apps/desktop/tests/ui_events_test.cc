// The UI event view: which stored events the interface sees, and in what form.
#include <gtest/gtest.h>

#include "desktop/turns/ui_events.h"
#include "mail/draft_card.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;
using core::StoredEvent;

// Builds stored events by hand and checks what the interface is given for them: which kinds are
// hidden, how an entry and its time are written, how long values are cut, and which cards an
// approval carries. Single events go through view, which reduces an entry to its inner event.
// Tests of seq, time or joining call ui_event or ui_events_for_chat themselves. The email card is
// also compared with the one the mail code builds from the same input.
core::Timestamp at(int64_t micros) { return core::Timestamp(std::chrono::microseconds(micros)); }

// The default time is a whole second, so tests that look at the fraction pass their own micros.
StoredEvent stored(int64_t seq, core::Event e, int64_t micros = 1'700'000'000'000'000) {
  return StoredEvent{Uuid(), seq, at(micros), 1, std::nullopt, std::move(e)};
}

// The text round trip turns the ordered entry into plain Json, so it can be compared with Json
// literals without regard to key order. A hidden event becomes the string "hidden", which no
// entry's object can equal.
Json view(const core::Event& e) {
  auto v = ui_event(stored(1, e));
  if (!v) return "hidden";
  return Json::parse(v->dump())["event"];
}

TEST(UiEvents, HiddenKindsGiveNoEntry) {
  for (const core::Event& e :
       std::vector<core::Event>{ev::Usage{}, ev::HookDecisionRecorded{}, ev::AssistantReasoning{},
                                ev::SessionStarted{}, ev::ExecutionStarted{}, ev::Compaction{}}) {
    EXPECT_EQ(view(e), "hidden") << core::event_type_text(e);
  }
  // The list for a whole chat leaves hidden events out, without null entries in their place.
  EXPECT_TRUE(ui_events_for_chat({stored(1, ev::Usage{}), stored(2, ev::SessionEnded{})}).empty());
}

TEST(UiEvents, EntryFormAndTimes) {
  // Compared as text, because the order of the keys counts here. The 250'000 microseconds are
  // written as .250, and the whole second below has no fraction at all.
  auto entry = ui_event(
      stored(7, ev::TurnEnded{core::TurnEndReason::awaiting_approval}, 1'700'000'000'250'000));
  ASSERT_TRUE(entry);
  EXPECT_EQ(
      entry->dump(),
      R"({"seq":7,"ts":"2023-11-14T22:13:20.250Z","event":{"type":"turn_ended","reason":"awaiting_approval"}})");
  auto whole = ui_event(stored(1, ev::AssistantText{"hi"}, 1'700'000'000'000'000));
  EXPECT_EQ((*whole)["ts"], "2023-11-14T22:13:20Z");
}

TEST(UiEvents, BudgetsCutLongValues) {
  Json args = {{"text", std::string(5000, 'a')}};
  Json call = view(ev::ToolCall{"c1", "write_file", args});
  // A string in the arguments keeps 240 characters, and the ellipsis comes on top of that limit as
  // three bytes of UTF-8.
  EXPECT_EQ(call["args"]["text"], std::string(240, 'a') + "\xE2\x80\xA6");

  // An array of 1000 short strings keeps elements up to the one that uses the budget up.
  Json many = Json::array();
  for (int i = 0; i < 1000; ++i) many.push_back("abcdefgh");
  uint64_t budget = 2000;
  // The budget is passed by reference and reduced, so the caller can see what is left. 2000 / (8 +
  // 2) gives 200 elements, and the remaining 800 are dropped.
  Json cut = shorten_json_for_ui(many, budget);
  EXPECT_EQ(cut.size(), 200u);  // each costs 8 + 2
  EXPECT_EQ(budget, 0u);

  // Scalar-valued members are visited before nested ones.
  Json obj = {{"a_list", Json::array({std::string(300, 'x'), std::string(300, 'y')})},
              {"z_note", "short"}};
  budget = 60;
  // In key order a_list would come first and use up the 60 before z_note was reached. With z_note
  // first, it costs 10 for the key and 7 for the value, then the key a_list costs 10, which leaves
  // 33 for the x string.
  Json shortened = shorten_json_for_ui(obj, budget);
  EXPECT_EQ(shortened["z_note"], "short");
  EXPECT_EQ(shortened["a_list"][0].get<std::string>().size(),
            33u + 3u);  // 60 - (6+4) - (5+2) - (6+4)
  // The first string took the last of the budget, so the second is dropped, not kept as a bare
  // ellipsis.
  EXPECT_EQ(shortened["a_list"].size(), 1u);

  // The key that drives the budget to 0 stays, with an emptied value.
  Json nested = {
      {"k", {{"aaaaaaaaaa", "text"}, {"bbbbbbbbbb", Json::array({1, 2})}, {"cccccccccc", 5}}}};
  // The key k costs 1 + 4, leaving 14, and the first inner key costs 10 + 4, leaving 0. Its value
  // shrinks to the ellipsis and the two later keys are gone.
  budget = 14 + 5;
  Json small = shorten_json_for_ui(nested, budget);
  EXPECT_EQ(small, (Json{{"k", {{"aaaaaaaaaa", "\xE2\x80\xA6"}}}}));

  Json error =
      view(ev::Error{core::ErrorKind::network, std::string(3000, 'e'), true, std::nullopt});
  // An error message has its own limit of 2000 characters, not the 240 of a tool's arguments.
  EXPECT_EQ(error["message"].get<std::string>(), std::string(2000, 'e') + "\xE2\x80\xA6");
  // A missing request id stays in the entry as null.
  EXPECT_TRUE(error["request_id"].is_null());
  EXPECT_FALSE(error.contains("recoverable"));
  // The count is in characters, not bytes: "hé" is two characters in three bytes. A text exactly
  // at the limit gets no ellipsis.
  EXPECT_EQ(truncate_chars("héllo", 2), "hé\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars("héllo", 5), "héllo");
}

TEST(UiEvents, CardsAndApprovals) {
  Json q = view(ev::QuestionAsked{"q1", std::nullopt, true});
  EXPECT_EQ(q, (Json{{"type", "question_asked"},
                     {"id", "q1"},
                     {"card", nullptr},
                     {"fallback", "This question was asked in an older version of Quenmoor."}}));

  ev::ApprovalRequested docx{"a1", "edit_docx",  "Edit report", std::nullopt, "why",
                             {},   std::nullopt, std::nullopt,  false};
  // Without a resolved value the docx member is left out altogether, while an absent preview is
  // null and absent reasons are an empty array.
  Json no_docx = view(docx);
  EXPECT_FALSE(no_docx.contains("docx"));
  EXPECT_EQ(no_docx["reasons"], Json::array());
  EXPECT_TRUE(no_docx["preview"].is_null());
  // Once there is a resolved value the docx member has its full set of keys, with null for the
  // author and previews missing here.
  docx.resolved = Json{{"target", "r.docx"}, {"overwrite", false}};
  EXPECT_EQ(
      view(docx)["docx"],
      (Json{
          {"target", "r.docx"}, {"overwrite", false}, {"author", nullptr}, {"previews", nullptr}}));

  ev::ApprovalRequested reply{"a2",         "email_send_reply",       "Reply", std::nullopt, "", {},
                              std::nullopt, Json{{"body", "Thanks"}}, true};
  // The arguments of a reply hold just the body. The recipient and subject come from the resolved
  // value, so there is no email member until that is set.
  EXPECT_FALSE(view(reply).contains("email"));
  reply.resolved = Json{{"to", Json::array({"a@example.com"})}, {"subject", "Re: plan"}};
  Json mail = view(reply)["email"];
  EXPECT_EQ(mail["send"], true);
  EXPECT_EQ(mail["reply"], true);
  EXPECT_EQ(mail["tainted"], true);
  EXPECT_EQ(mail["card"]["components"][0]["id"], "draft");
  EXPECT_EQ(mail["card"]["components"][0]["subject"], "Re: plan");
}

// The chat shows the card the tools' own preparation built: a call whose
// card cannot be built shows none (and was never approved).
TEST(UiEvents, TheEmailCardIsTheToolsOwnCard) {
  // shown is the expected outcome on both sides: whether the mail code can build the card and
  // whether the entry has an email member.
  struct Row {
    const char* name;
    const char* kind;
    Json args;
    std::optional<Json> resolved;
    bool shown;
  };
  // The rows below each change one field of a copy of this, so a refusal can be put down to that
  // field.
  const Json fine{{"to", Json::array({"Dan Doe <dan@example.org>"})},
                  {"cc", nullptr},
                  {"subject", "Plan"},
                  {"body", "  Hi [[Name]]\n"}};
  Json plain_to = fine;
  plain_to["to"] = "dan@example.org";
  Json long_subject = fine;
  long_subject["subject"] = std::string(250, 's');
  Json bad_placeholder = fine;
  bad_placeholder["body"] = "Hi [[]]";
  Json number_to = fine;
  number_to["to"] = Json::array({5});
  const std::vector<Row> rows = {
      {"a display name as sent, cc null, the body trimmed", "email_send", fine, std::nullopt, true},
      {"a reply from its preview", "email_draft_reply", Json{{"body", "Thanks"}},
       Json{{"to", Json::array({"a@example.com"})}, {"subject", "Re: plan"}}, true},
      {"to as a plain string", "email_draft", plain_to, std::nullopt, false},
      {"a subject of 250 characters", "email_send", long_subject, std::nullopt, false},
      {"a malformed placeholder", "email_send", bad_placeholder, std::nullopt, false},
      {"a to entry that is no text", "email_send", number_to, std::nullopt, false},
      {"a reply without its preview", "email_send_reply", Json{{"body", "Thanks"}}, std::nullopt,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ev::ApprovalRequested a{"a3", row.kind,     "Mail",   std::nullopt, "",
                            {},   row.resolved, row.args, false};
    Json shown = view(a);
    // The same three inputs that went into the event go to the mail code directly.
    auto built = mail::email_draft_card(row.kind, row.args, row.resolved);
    ASSERT_EQ(built.ok(), row.shown) << (built.ok() ? "" : built.error());
    ASSERT_EQ(shown.contains("email"), row.shown);
    if (!row.shown) continue;
    Json email = shown["email"];
    EXPECT_EQ(email["tainted"], false);
    // The entry adds tainted to the card the mail code built. With it removed, the two must be
    // equal as a whole.
    email.erase("tainted");
    EXPECT_EQ(email, *built);
  }
  // This event uses the accepted arguments to check how they are normalised: a null cc and the
  // missing attachments become empty arrays, and the outer whitespace of the body goes.
  ev::ApprovalRequested sent{"a4", "email_send", "Mail", std::nullopt, "",
                             {},   std::nullopt, fine,   false};
  const Json draft = view(sent)["email"]["card"]["components"][0];
  EXPECT_EQ(draft["to"], Json::array({"Dan Doe <dan@example.org>"}));
  EXPECT_EQ(draft["cc"], Json::array());
  EXPECT_EQ(draft["body"], "Hi [[Name]]");
  EXPECT_EQ(draft["attachments"], Json::array());
}

TEST(UiEvents, AdjacentAssistantTextIsJoinedOnlyFromTheStart) {
  // Each time in microseconds equals the seq, so the results show which event a value came from.
  // The hidden usage event does not separate "Hel" from "lo", but the tool call separates them
  // from "done".
  std::vector<StoredEvent> chat = {stored(5, ev::AssistantText{"Hel"}, 5),
                                   stored(6, ev::Usage{}, 6), stored(7, ev::AssistantText{"lo"}, 7),
                                   stored(8, ev::ToolCall{"c", "list_files", Json::object()}, 8),
                                   stored(9, ev::AssistantText{"done"}, 9)};
  auto entries = ui_events_for_chat(chat);
  ASSERT_EQ(entries.size(), 3u);
  // The joined entry has the seq of its last piece, 7, and the time of its first, 5 microseconds.
  EXPECT_EQ(entries[0]["seq"], 7);
  EXPECT_EQ(entries[0]["event"]["text"], "Hello");
  EXPECT_EQ(entries[0]["ts"], "1970-01-01T00:00:00.000005Z");
  EXPECT_EQ(entries[1]["seq"], 8);
  EXPECT_EQ(entries[2]["seq"], 9);
}

}  // namespace
}  // namespace qm::desktop
