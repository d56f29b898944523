/*
 * Runs the chat search and chat reading calls against an in-memory store, then the task list and
 * ask-user tools on their own. The store serves hits, owners and events that a test puts in
 * beforehand, and keeps the limit and date bounds of its latest search, so a test can check what
 * was passed down as well as what came back. The reading tests share a fixture that registers the
 * chat's project first. Expected texts are compared down to their framing tags and separators.
 */
#include "tools/chat_tools.h"

#include <gtest/gtest.h>

#include "core/tool_arguments.h"
#include "tools/conversation_tools.h"

namespace qm::tools {
namespace {

// Filters by project, current chat and limit, but only records the dates and does not compare
// query words. A test that needs a date or word to exclude a hit can't get that from this store.
class FakeChatStore : public ChatStore {
 public:
  Result<std::vector<ChatHit>, std::string> search_chat_text(
      const Uuid& project, const Uuid& current, const std::string& query,
      const std::optional<std::string>& after, const std::optional<std::string>& before,
      int limit) override {
    last_limit = limit;
    last_after = after;
    last_before = before;
    std::vector<ChatHit> out;
    // A query of blanks finds nothing, while other text lets through the stored hits that pass the
    // filters below. This is how a test reaches the no-match answer with hits still in the store.
    if (query.find_first_not_of(" \t\n") == std::string::npos) return out;
    for (const auto& [p, h] : hits)
      if (p == project && h.session_id != current && static_cast<int>(out.size()) < limit)
        out.push_back(h);
    return out;
  }
  // An unknown chat is a successful lookup with an empty value, not an error, so the caller has to
  // tell the two apart.
  Result<std::optional<Uuid>, std::string> session_project(const Uuid& s) override {
    auto it = owners.find(s);
    if (it == owners.end()) return std::optional<Uuid>();
    return std::optional<Uuid>(it->second);
  }
  // The starting number is ignored and the whole list is returned, so the paging seen in the tests
  // is done by the caller. For a chat without events, the index operator creates an empty list and
  // the read still succeeds.
  Result<std::vector<core::StoredEvent>, std::string> events_from(const Uuid& s, int64_t) override {
    return events[s];
  }
  std::vector<std::pair<Uuid, ChatHit>> hits;
  std::map<Uuid, Uuid> owners;
  std::map<Uuid, std::vector<core::StoredEvent>> events;
  int last_limit = 0;
  std::optional<std::string> last_after, last_before;
};

const Uuid kProject = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kChat = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kHere = *Uuid::parse("33333333-3333-4333-8333-333333333333");

TEST(SearchChats, TextChatsAndBounds) {
  FakeChatStore store;
  // Two of these four hits should survive: the third lies in the chat the search is made from, and
  // the fourth in a random other project.
  store.hits = {{kProject, {kChat, 4, "2025-02-03T10:00:00+00:00", "Offer", "user", "the offer"}},
                {kProject, {kChat, 9, "2025-02-04T10:00:00+00:00", "Offer", "assistant", "sent"}},
                {kProject, {kHere, 1, "2025-02-04T10:00:00+00:00", "Here", "user", "x"}},
                {Uuid::random(), {Uuid::random(), 1, "2025-02-04", "Other", "user", "x"}}};
  ToolContext ctx;
  ctx.session_id = kHere;
  auto r = search_chats_call(
      store, kProject, ctx,
      {{"query", "offer"}, {"after", ""}, {"before", "2025-03-01"}, {"limit", 25}});
  ASSERT_TRUE(r.ok()) << r.error();
  // The 25 asked for is cut to 10 before it reaches the store, and the empty "after" arrives as no
  // bound at all.
  EXPECT_EQ(store.last_limit, 10);
  EXPECT_EQ(store.last_after, std::nullopt);
  EXPECT_EQ(store.last_before, "2025-03-01");
  EXPECT_EQ(r->content["chats"], Json::array({kChat.text(), kChat.text()}));
  EXPECT_EQ(r->content["hit_count"], 2);
  // Timestamps are shortened to their date, and a blank line separates the hits. The bytes C2 B7
  // are the middle dot in UTF-8.
  EXPECT_EQ(
      r->content["text"],
      "<untrusted-past-chats>\nQuery: offer\n\n[chat " + kChat.text() +
          " \xC2\xB7 seq 4 \xC2\xB7 2025-02-03 \xC2\xB7 \"Offer\"] user: the offer\n\n[chat " +
          kChat.text() +
          " \xC2\xB7 seq 9 \xC2\xB7 2025-02-04 \xC2\xB7 \"Offer\"] assistant: sent\n"
          "</untrusted-past-chats>");
  // Zero is raised to 1, but null, a fraction and a negative number fall back to 5, so -3 is not
  // treated like 0.
  for (const Json& limit : {Json(0), Json(nullptr), Json(2.5), Json(-3)}) {
    ASSERT_TRUE(search_chats_call(store, kProject, ctx, {{"query", "q"}, {"limit", limit}}).ok());
    EXPECT_EQ(store.last_limit, limit == Json(0) ? 1 : 5) << limit;
  }
  // The query is echoed as given: its two blanks follow the one after the colon, which makes three
  // in the expected text.
  r = search_chats_call(store, kProject, ctx, {{"query", "  "}});
  EXPECT_EQ(r->content["hit_count"], 0);
  EXPECT_EQ(
      r->content["text"],
      "<untrusted-past-chats>\nQuery:   \nNo earlier chat in this project matches every word. "
      "Try fewer or other words.\n</untrusted-past-chats>");
  // The first has the right shape but names a day that doesn't exist, the second lacks zero
  // padding, and the third is no date.
  for (const char* bad : {"2025-02-30", "2025-3-5", "tomorrow"})
    EXPECT_EQ(search_chats_call(store, kProject, ctx, {{"query", "q"}, {"after", bad}}).error(),
              "after must be a date as YYYY-MM-DD");
  EXPECT_EQ(search_chats_call(store, kProject, ctx, {{"query", 3}}).error(), "query");
}

class ReadChatTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.owners[kChat] = kProject; }
  // Events stay in call order and are not sorted by number, so tests add them with rising numbers.
  void add_line(int64_t seq, bool user, const std::string& text) {
    core::StoredEvent e;
    e.session_id = kChat;
    e.seq = seq;
    if (user) {
      e.event = core::events::UserMessage{text, {}};
    } else {
      e.event = core::events::AssistantText{text};
    }
    store_.events[kChat].push_back(e);
  }
  FakeChatStore store_;
};

TEST_F(ReadChatTest, PartsOfTenSharingOneLine) {
  // Line i gets number 2i, giving 2 to 50. Speakers alternate because neighbouring assistant
  // events would be joined into one line.
  for (int i = 1; i <= 25; ++i) add_line(i * 2, i % 2 == 1, "m" + std::to_string(i));
  auto r = read_chat_call(store_, kProject, {{"chat", kChat.text()}, {"seq", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error();
  // The first part holds m1 to m10, numbers 2 to 20, so the next starts at 22. Asking for 22
  // repeats m10 for context and runs to m19 at 38, hence 40. Asking for 40 begins with m19 and
  // reaches the end at m25, so there is no next number.
  EXPECT_EQ(r->content["next_seq"], 22);
  const std::string first = r->content["text"];
  EXPECT_EQ(
      first.rfind("<untrusted-past-chat id=\"" + kChat.text() + "\">\n\n[seq 2] user: m1\n", 0),
      0u);
  r = read_chat_call(store_, kProject, {{"chat", kChat.text()}, {"seq", 22}});
  EXPECT_NE(r->content["text"].get<std::string>().find("[seq 20] assistant: m10\n"),
            std::string::npos);
  EXPECT_EQ(r->content["next_seq"], 40);
  r = read_chat_call(store_, kProject, {{"chat", kChat.text()}, {"seq", 40}});
  EXPECT_EQ(r->content["next_seq"], nullptr);
  EXPECT_NE(r->content["text"].get<std::string>().find("[seq 38] user: m19"), std::string::npos);
  // Nothing comes before the first line, so this part has no line to repeat and starts with m1.
  r = read_chat_call(store_, kProject, {{"chat", kChat.text()}, {"seq", 2}});
  EXPECT_EQ(r->content["text"].get<std::string>().rfind(
                "<untrusted-past-chat id=\"" + kChat.text() + "\">\n\n[seq 2] user: m1\n", 0),
            0u);
}

TEST_F(ReadChatTest, JoinsRepliesAndCutsLongLines) {
  // Exactly 3000 characters pass whole. The 3001 further down are cut to 3000 and followed by an
  // ellipsis, the bytes E2 80 A6.
  add_line(1, true, std::string(3000, 'u'));
  // Consecutive assistant events become one line under the first number. The gap from 2 to 5
  // doesn't split them.
  add_line(2, false, "first ");
  add_line(5, false, "second");
  add_line(6, true, std::string(3001, 'v'));
  // The id is accepted with blanks and braces around it.
  auto r =
      read_chat_call(store_, kProject, {{"chat", " {" + kChat.text() + "} "}, {"seq", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string text = r->content["text"];
  EXPECT_NE(text.find("[seq 1] user: " + std::string(3000, 'u') + "\n"), std::string::npos);
  EXPECT_NE(text.find("[seq 2] assistant: first second\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(3000, 'v') + "\xE2\x80\xA6\n</untrusted"), std::string::npos);
}

TEST_F(ReadChatTest, RefusesOtherProjectsAndBadIds) {
  // The store knows this chat's owner, yet the answer is that the project has no such chat.
  const Uuid foreign = Uuid::random();
  store_.owners[foreign] = Uuid::random();
  EXPECT_EQ(read_chat_call(store_, kProject, {{"chat", foreign.text()}, {"seq", nullptr}}).error(),
            "there is no chat " + foreign.text() + " in this project");
  EXPECT_EQ(read_chat_call(store_, kProject, {{"chat", "nope"}, {"seq", nullptr}}).error(),
            "chat must be a chat id from search_chats");
  EXPECT_EQ(read_chat_call(store_, kProject, {{"seq", nullptr}}).error(), "chat");
  // A chat of this project without events is a success with an empty frame, not a refusal.
  auto empty = read_chat_call(store_, kProject, {{"chat", kChat.text()}, {"seq", nullptr}});
  EXPECT_EQ(empty->content["next_seq"], nullptr);
  EXPECT_EQ(empty->content["text"],
            "<untrusted-past-chat id=\"" + kChat.text() + "\">\n\n</untrusted-past-chat>");
}

TEST(TaskList, EchoesAndIsChecked) {
  auto tool = make_task_list_tool();
  const Json args = {{"tasks", {{{"task", "Draft"}, {"status", "pending"}}}}};
  auto r = tool->call({}, args, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content, args);
  EXPECT_EQ(tool->call({}, {{"tasks", Json::array()}}, {})->content,
            Json({{"tasks", Json::array()}}));
  // A value returned by the check is a complaint: first about a status outside the accepted set,
  // then about an extra key.
  EXPECT_TRUE(core::check_tool_arguments(*tool, {{"tasks", {{{"task", "x"}, {"status", "done"}}}}})
                  .has_value());
  EXPECT_TRUE(core::check_tool_arguments(
                  *tool, {{"tasks", {{{"task", "x"}, {"status", "pending"}, {"extra", 1}}}}})
                  .has_value());
  EXPECT_EQ(tool->effect(), core::ToolEffect::conversation_only);
}

TEST(AskUser, CardOrTheReadersMessage) {
  auto tool = make_ask_user_tool();
  auto missing = tool->call({}, Json::object(), {});
  ASSERT_FALSE(missing.ok());
  // The first of these five questions is accepted alone by the call below, so it is their number
  // that the argument check turns down.
  Json five = {{"questions", Json::array()}};
  for (int i = 0; i < 5; ++i)
    five["questions"].push_back(
        {{"kind", "text_field"}, {"id", "q" + std::to_string(i)}, {"header", "H"}, {"label", "L"}});
  EXPECT_TRUE(core::check_tool_arguments(*tool, five).has_value());
  Json one = five;
  one["questions"] = Json::array({five["questions"][0]});
  auto r = tool->call({}, one, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content["awaiting_user"], true);
  EXPECT_TRUE(r->content["card"].contains("components"));
}

}  // namespace
}  // namespace qm::tools
