#include <gtest/gtest.h>

#include "core/fitting.h"
#include "core/json_writer.h"
#include "core/projection.h"
#include "testing/engine/doubles.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::fitting_test {
namespace {

TEST(Estimates, FollowTheCharacterRule) {
  EXPECT_EQ(estimate_tokens("abc"), 1u);
  EXPECT_EQ(estimate_tokens("abcd"), 2u);
  EXPECT_EQ(estimate_tokens("\xC3\xA9"), 1u);
  EXPECT_EQ(estimate_tokens(""), 0u);
  // The counter agrees with the weight of the written text.
  Json value =
      Json{{"a", "x\n\"\x01\xC3\xA9"}, {"b", Json::array({1, 2.5, nullptr, true, false, -3})}};
  EXPECT_EQ(json_value_weight(value), text_weight(to_json_text(value)) + 0);
}

TEST(JsonBudgetCut, WeighsEscapes) {
  EXPECT_EQ(json_budget_cut("abcdef", 1), 3u);
  EXPECT_EQ(json_budget_cut("a\"b", 1), 2u);  // a and the quote weigh 3
  EXPECT_EQ(json_budget_cut("\x01"
                            "a",
                            2),
            1u);  // a control character weighs 6
  EXPECT_EQ(json_budget_cut("\xC3\xA9\xC3\xA9", 1), 2u);
  EXPECT_EQ(json_budget_cut("abc", UINT64_MAX), 3u);
}

// The cut read one character at a time, as the weights are defined: the
// word-at-a-time reading must agree with it everywhere.
size_t budget_cut_by_character(std::string_view text, uint64_t token_budget) {
  const uint64_t limit = token_budget > UINT64_MAX / 3 ? UINT64_MAX : token_budget * 3;
  uint64_t weight = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    uint64_t w = 3;
    if (lead == '"' || lead == '\\' || lead == '\b' || lead == '\t' || lead == '\n' ||
        lead == '\f' || lead == '\r') {
      w = 2;
    } else if (lead < 0x20) {
      w = 6;
    } else if (lead < 0x80) {
      w = 1;
    }
    if (weight + w > limit) return i;
    weight += w;
    i = end;
  }
  return text.size();
}

TEST(JsonBudgetCut, AgreesWithTheCharacterRuleAroundEveryWord) {
  // Each odd byte is put at every position of a plain text of 40 bytes, and
  // the text cut at every budget up to its whole weight: the word reading
  // meets it first, last and astride a word's edge.
  const std::string odd_bytes[] = {"\"",   "\\",       "\n",           "\x01",
                                   "\x1f", "\x7f",     "\x20",         "\x80",
                                   "\xbf", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "\xc3", "\xe2\x82", "\x80\x80",     "a\x80"};
  for (const auto& odd : odd_bytes) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string text = std::string(at, 'p') + odd + std::string(40 - at, 'q');
      for (uint64_t budget = 0; budget <= 30; ++budget) {
        ASSERT_EQ(json_budget_cut(text, budget), budget_cut_by_character(text, budget))
            << "odd byte at " << at << ", budget " << budget;
      }
      ASSERT_EQ(json_budget_cut(text, UINT64_MAX), text.size());
    }
  }
}

TEST(ClipLongMessage, KeepsUpToTheLimit) {
  struct Case {
    size_t length;
    size_t kept;  // characters kept, or the whole length when unchanged
    size_t cut;
  } cases[] = {{120000, 120000, 0}, {120001, 120000, 1}, {130000, 120000, 10000}};
  for (const auto& c : cases) {
    std::string text(c.length, 'a');
    std::string clipped = clip_long_message(text);
    if (c.cut == 0) {
      EXPECT_EQ(clipped, text);
      continue;
    }
    EXPECT_EQ(
        clipped,
        std::string(c.kept, 'a') + "\n[\u2026 the last " + std::to_string(c.cut) +
            " characters of this message were too long to pass on. The user can attach long text "
            "as a file instead.]");
  }
}

TEST(ClipToolResult, CutsTheLongestStringOrGivesUp) {
  struct Case {
    const char* name;
    Json content;
    bool ok_after;
    std::string expect_prefix;  // of the clipped text at /text, empty for the error content
  };
  std::string s(150000, 's');
  Json many = Json::array();
  for (int i = 0; i < 60000; ++i) many.push_back("abc");
  Case cases[] = {
      {"fits", Json{{"text", std::string(1000, 'x')}}, true, ""},
      {"one long string", Json{{"text", s}}, true, std::string(119799, 's')},
      {"many short strings", many, false, ""},
  };
  for (auto& c : cases) {
    ToolOutput out = clip_tool_result(
        ToolOutput{{Provenance{"p", std::nullopt, std::nullopt}}, c.content, true});
    EXPECT_EQ(out.ok, c.ok_after) << c.name;
    EXPECT_EQ(out.provenance.size(), 1u) << c.name;
    if (std::string(c.name) == "fits") {
      EXPECT_EQ(out.content, c.content);
    } else if (!c.ok_after) {
      EXPECT_EQ(
          out.content,
          Json({{"error", "This result was too large to add to the conversation: about " +
                              std::to_string(estimate_value_tokens(c.content)) +
                              " tokens, where one result may add 40000. Ask for less at a "
                              "time: a page range, an offset, fewer rows, a narrower search, or "
                              "a subfolder."}}));
    } else {
      EXPECT_EQ(estimate_value_tokens(c.content), 50004u);
      EXPECT_EQ(out.content["text"].get<std::string>(),
                c.expect_prefix +
                    "\n[\u2026 30201 more characters were cut here: one tool result can add only "
                    "so much to the "
                    "conversation. Ask for a smaller part to see them.]");
      EXPECT_EQ(estimate_value_tokens(out.content), 39983u);
    }
  }
}

TEST(ClipToolResult, PicksTheLastOfEqualLongestStrings) {
  std::string a(70000, 'a'), b(70000, 'b');
  ToolOutput out = clip_tool_result(ToolOutput{{}, Json{{"x", a}, {"y", b}}, true});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.content["x"], a);
  EXPECT_LT(out.content["y"].get<std::string>().size(), b.size());
  EXPECT_LE(estimate_value_tokens(out.content), kResultTokenLimit);
}

std::vector<StoredEvent> log_of(std::vector<Event> events) {
  std::vector<StoredEvent> out;
  int64_t seq = 0;
  for (auto& e : events)
    out.push_back(StoredEvent{Uuid(), ++seq, Timestamp(), 1, std::nullopt, std::move(e)});
  return out;
}

TEST(PlanClearing, ClearsEarlierResultsOldestFirstDownToHalf) {
  // Four results of about 30,000 tokens each; the model already answered
  // after all of them.
  std::vector<Event> events = {events::UserMessage{"go", {}}};
  for (int i = 0; i < 4; ++i) {
    std::string id = "c" + std::to_string(i);
    events.push_back(events::ToolCall{id, "read_file", Json::object()});
    events.push_back(events::ToolResult{id, true, std::string(90000, 'x'), {}});
  }
  events.push_back(events::AssistantText{"done"});
  auto log = log_of(events);
  uint64_t total = messages_cost(project_history(log));
  // Budget whose trigger sits just below the total: nothing when at it.
  uint64_t budget_at = total / 3 * 4 + 4;
  EXPECT_TRUE(plan_clearing(log, 0, budget_at).empty());
  auto plan = plan_clearing(log, 0, 200000);
  EXPECT_TRUE(plan.empty()) << total;
  auto tight = plan_clearing(log, 50000, 200000);  // total about 170,000
  ASSERT_EQ(tight.size(), 3u);  // down to 100,000 takes three of the four, oldest first
  EXPECT_EQ(tight[0].from, 3);
  EXPECT_EQ(tight[1].from, 5);
  EXPECT_EQ(tight[2].from, 7);
  EXPECT_EQ(tight[0].summary, kClearedSeenSummary);
  // Already covered results are never cleared again.
  std::vector<Event> more = events;
  more.push_back(events::Compaction{3, 3, std::string(kClearedSeenSummary)});
  auto again = plan_clearing(log_of(more), 50000, 200000);
  for (const auto& c : again) EXPECT_NE(c.from, 3);
}

TEST(PlanClearing, UnseenResultsGoLargestFirstDownToTheTrigger) {
  std::vector<Event> events = {events::UserMessage{"go", {}},
                               events::ToolCall{"a", "t", Json::object()},
                               events::ToolCall{"b", "t", Json::object()},
                               events::ToolResult{"a", true, std::string(60000, 'x'), {}},
                               events::ToolResult{"b", true, std::string(90000, 'x'), {}}};
  auto plan = plan_clearing(log_of(events), 120000, 200000);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].from, 5);
  EXPECT_EQ(plan[0].summary, kClearedUnseenSummary);
}

TEST(PlanClearing, SmallResultsStay) {
  std::vector<Event> events = {
      events::UserMessage{std::string(100000, 'u'), {}}, events::ToolCall{"a", "t", Json::object()},
      events::ToolResult{"a", true, std::string(570, 'x'), {}}, events::AssistantText{"x"}};
  EXPECT_TRUE(plan_clearing(log_of(events), 150000, 200000).empty());
}

TEST(PlanClearing, StartsAboveThreeQuartersOfTheBudget) {
  std::vector<Event> events = {events::UserMessage{"go", {}}};
  for (int i = 0; i < 6; ++i) {
    std::string id = "c" + std::to_string(i);
    events.push_back(events::ToolCall{id, "read_file", Json::object()});
    events.push_back(events::ToolResult{id, true, std::string(i == 2 ? 600 : 60000, 'x'), {}});
  }
  events.push_back(events::AssistantText{"done"});
  auto log = log_of(events);
  uint64_t messages = messages_cost(project_history(log));
  ASSERT_LT(messages, 150000u);
  EXPECT_TRUE(plan_clearing(log, 150000 - messages, 200000).empty());
  auto plan = plan_clearing(log, 150001 - messages, 200000);
  ASSERT_FALSE(plan.empty());
  // The big earlier results go first, oldest first; the small one (cost
  // under 500) stays while the big ones suffice.
  EXPECT_EQ(plan[0].from, 3);
  for (const auto& c : plan) EXPECT_NE(c.from, 7);
  std::vector<Event> cleared = events;
  for (const auto& c : plan) cleared.push_back(c);
  uint64_t after = 150001 - messages + messages_cost(project_history(log_of(cleared)));
  EXPECT_LE(after, 100000u);
  // One result fewer would not have been enough.
  std::vector<Event> fewer = events;
  for (size_t i = 0; i + 1 < plan.size(); ++i) fewer.push_back(plan[i]);
  EXPECT_GT(150001 - messages + messages_cost(project_history(log_of(fewer))), 100000u);
}

TEST(Budget, ShrinksAfterOverflowAndClearsByTheNewBudget) {
  const Uuid chat = *Uuid::parse("0b6f7c1e-1111-4a2b-9c3d-000000000002");
  struct Case {
    uint64_t request_size;
    uint64_t budget;
    uint64_t shrunk;
    bool cleared;
  };
  // A log of about 30,000 tokens: above three quarters of a 20,000 budget,
  // below those of the larger ones.
  const Case cases[] = {
      {30000, 200000, 20000, true}, {300000, 200000, 133332, false}, {30000, 12000, 8000, true}};
  for (const auto& c : cases) {
    testing::MemorySink sink;
    sink.add(chat, events::UserMessage{"read it", {}});
    sink.add(chat, events::ToolCall{"c1", "read_file", Json::object()});
    sink.add(chat, events::ToolResult{"c1", true, Json(std::string(90000, 'x')), {}});
    uint64_t budget = c.budget;
    auto cleared = refit_after_overflow(chat, sink, 0, budget, c.request_size);
    ASSERT_TRUE(cleared.ok());
    EXPECT_EQ(budget, c.shrunk) << c.request_size << " " << c.budget;
    EXPECT_EQ(*cleared, c.cleared) << c.request_size << " " << c.budget;
    const auto log = sink.events(chat);
    EXPECT_EQ(log.size(), c.cleared ? 4u : 3u);
    if (c.cleared) {
      EXPECT_EQ(std::get<events::Compaction>(log.back()).from, 3);
    }
  }
}

}  // namespace
}  // namespace qm::core::fitting_test
