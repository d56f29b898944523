// search_chats and read_chat over the real encrypted store: the chats the
// model finds and reads are the ones the store recorded.
#include "tools/store_chat_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace qm::tools {
namespace {

namespace fs = std::filesystem;
namespace ev = core::events;

// kOld and kStoredHere are chats of kStoredProject, kForeign is one of kElsewhere. In the search,
// kStoredHere is the chat that asks.
const Uuid kStoredProject = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kElsewhere = *Uuid::parse("99999999-1111-4111-8111-111111111111");
const Uuid kOld = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kStoredHere = *Uuid::parse("33333333-3333-4333-8333-333333333333");
const Uuid kForeign = *Uuid::parse("44444444-4444-4444-8444-444444444444");

class StoreChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in separate folders.
    root_ = fs::temp_directory_path() /
            ("qm-chat-store-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    keys::DatabaseKey key;
    // A fixed key of rising bytes, 9, 10, 11 and on, so the store opens the same way in each run.
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i + 9);
    auto opened = store::Store::open(root_ / "events.db", key);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    store_ = *opened;
    chats_ = std::make_shared<StoreChatStore>(store_);
  }
  // chats_ was built on store_, so both are released before the folder holding the database is
  // removed.
  void TearDown() override {
    chats_.reset();
    store_.reset();
    fs::remove_all(root_);
  }

  // Appends one complete turn as four events. In the first chat written they are seq 1 to 4, with
  // the user's message at 2 and the reply at 3, and the tests below rely on those numbers. A
  // failed ASSERT leaves this helper but not the test that called it.
  void chat(const Uuid& id, const Uuid& project, const std::string& message,
            const std::string& reply) {
    ASSERT_TRUE(store_->append(id, ev::SessionStarted{project, "u", "v", "m", std::nullopt}).ok());
    ASSERT_TRUE(store_->append(id, ev::UserMessage{message, {}}).ok());
    ASSERT_TRUE(store_->append(id, ev::AssistantText{reply}).ok());
    ASSERT_TRUE(store_->append(id, ev::TurnEnded{core::TurnEndReason::complete}).ok());
  }

  fs::path root_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<StoreChatStore> chats_;
};

TEST_F(StoreChatStoreTest, FindsAndReadsEarlierChatsOfTheProjectOnly) {
  chat(kOld, kStoredProject, "Draft the supplier offer", "The offer is drafted.");
  chat(kStoredHere, kStoredProject, "Where is the supplier offer?", "Let me look.");
  chat(kForeign, kElsewhere, "A supplier offer elsewhere", "Elsewhere.");

  ToolContext ctx;
  // The asking chat holds "supplier offer" too but must not find itself. With kForeign outside the
  // project, one hit is left.
  ctx.session_id = kStoredHere;
  auto found = search_chats_call(*chats_, kStoredProject, ctx, {{"query", "supplier offer"}});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->content["chats"], Json::array({kOld.text()}));
  EXPECT_EQ(found->content["hit_count"], 1);
  const std::string text = found->content["text"].get<std::string>();
  // No title was stored, yet the hit shows one in quotes, in the words of the chat's first user
  // message.
  EXPECT_NE(text.find("\"Draft the supplier offer\"] user: Draft the supplier offer"),
            std::string::npos)
      << text;

  auto read = read_chat_call(*chats_, kStoredProject, {{"chat", kOld.text()}});
  ASSERT_TRUE(read.ok()) << read.error();
  const std::string transcript = read->content["text"].get<std::string>();
  EXPECT_NE(transcript.find("[seq 2] user: Draft the supplier offer"), std::string::npos)
      << transcript;
  EXPECT_NE(transcript.find("[seq 3] assistant: The offer is drafted."), std::string::npos)
      << transcript;

  // The chat exists in the store, but the answer is that there is none in this project, so nothing
  // about it is given away.
  auto foreign = read_chat_call(*chats_, kStoredProject, {{"chat", kForeign.text()}});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), "there is no chat " + kForeign.text() + " in this project");
}

TEST_F(StoreChatStoreTest, AChatThatNoLongerReadsGivesTheStoresSentence) {
  chat(kOld, kStoredProject, "Draft the supplier offer", "The offer is drafted.");
  // Leaves event 2 with a known type but without its message text. The statement names no chat,
  // which works because this test writes a single one.
  ASSERT_TRUE(store_
                  ->with_connection([](store::Connection& c) {
                    return c.execute(
                        "UPDATE events SET body = '{\"type\":\"user_message\"}' WHERE seq = 2");
                  })
                  .ok());
  auto read = chats_->events_from(kOld, 0);
  ASSERT_FALSE(read.ok());
  // The sentence names the event that failed, and no partial list of events is returned.
  EXPECT_EQ(read.error(),
            "Part of this chat (event 2) was saved in a form this version of Quenmoor cannot read. "
            "Update Quenmoor "
            "to open it.");
}

}  // namespace
}  // namespace qm::tools
