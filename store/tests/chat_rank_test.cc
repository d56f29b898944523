#include "store/chat_rank.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "feature_db.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::store::chat_rank_test {
namespace {

using namespace qm::store::testing;

// Forty rows of the chat index. "budget" is in 30 of them (past half, where
// bm25's weight bottoms out), "half" in exactly 20, "north" in 6 and
// "zephyr" in 2; lengths and repeats vary, so scores differ between rows.
std::vector<std::string> fixture_texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    std::string text = "row " + std::to_string(i);
    if (i % 4 != 0) text += " the budget";
    if (i % 7 == 0) text += " budget again";
    if (i % 2 == 0) text += " half";
    if (i % 7 == 3) text += " north north";
    if (i == 5 || i == 17) text += " zephyr";
    for (int pad = 0; pad < i % 5; ++pad) text += " filler words";
    texts.push_back(std::move(text));
  }
  return texts;
}

class ChatRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_db();
    ASSERT_TRUE(ensure_chat_rank(db_.get()).ok());
    for (const auto& text : fixture_texts()) {
      auto insert =
          db_.get().prepare("INSERT INTO chat_text(text, session_id, seq) VALUES (?1, 'c', 1)");
      ASSERT_TRUE(insert.ok());
      insert->bind(1, text);
      ASSERT_TRUE(insert->run().ok());
    }
  }
  // (rowid, score) of every matching row, in rowid order.
  std::vector<std::pair<int64_t, double>> scores(const char* function, const std::string& match) {
    auto stmt = db_.get().prepare(std::string("SELECT rowid, ") + function +
                                  "(chat_text) FROM chat_text WHERE chat_text MATCH ?1 "
                                  "ORDER BY rowid");
    EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error().full_text());
    std::vector<std::pair<int64_t, double>> out;
    if (!stmt.ok()) return out;
    stmt->bind(1, match);
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error().full_text());
      if (!row.ok() || !*row) break;
      out.emplace_back(*stmt->integer(0), sqlite3_column_double(stmt->raw(), 1));
    }
    return out;
  }
  // The matching rowids, best first (ties by rowid).
  std::vector<int64_t> ranked(const char* function, const std::string& match) {
    auto stmt =
        db_.get().prepare(std::string("SELECT rowid FROM chat_text WHERE chat_text MATCH ?1 "
                                      "ORDER BY ") +
                          function + "(chat_text), rowid");
    EXPECT_TRUE(stmt.ok());
    std::vector<int64_t> out;
    if (!stmt.ok()) return out;
    stmt->bind(1, match);
    while (true) {
      auto row = stmt->step();
      if (!row.ok() || !*row) break;
      out.push_back(*stmt->integer(0));
    }
    return out;
  }
  Db db_;
};

// Queries of several words: the weights, counted or cut short at half the
// rows, give bm25's scores to the bit.
TEST_F(ChatRankTest, SeveralWordsScoreAsBm25) {
  for (const char* match : {
           "\"budget\" \"north\"",            // a word past half stops its count early
           "\"half\" \"north\"",              // exactly half: the weight bottoms out too
           "\"north\" \"zephyr\"",            // two rare words, both counted whole
           "\"budget\" \"budget\" \"half\"",  // a repeated word is a phrase of its own
           "\"budget\" OR \"zephyr\"",        // rows holding only one of them
           "\"row\" \"budget\"",              // a word in every row
           "\"the budget\" \"north\"",        // a phrase of two words
       }) {
    SCOPED_TRACE(match);
    const auto expected = scores("bm25", match);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(scores(kChatRankFunction, match), expected);
  }
}

// A query of one word is not counted: its scores differ from bm25's by one
// factor, so the order, ties included, is bm25's.
TEST_F(ChatRankTest, OneWordRanksAsBm25) {
  for (const char* match : {"\"budget\"", "\"half\"", "\"north\"", "\"zephyr\"", "\"row\"",
                            "\"the budget\"", "budget*"}) {
    SCOPED_TRACE(match);
    const auto expected = ranked("bm25", match);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ranked(kChatRankFunction, match), expected);
    for (const auto& [row, score] : scores(kChatRankFunction, match)) EXPECT_LT(score, 0) << row;
  }
}

TEST_F(ChatRankTest, WeightsAreRefusedAndSetupHappensOnce) {
  auto stmt = db_.get().prepare(
      "SELECT chat_rank(chat_text, 2.0) FROM chat_text WHERE chat_text MATCH 'budget'");
  ASSERT_TRUE(stmt.ok());
  auto row = stmt->step();
  ASSERT_FALSE(row.ok());
  EXPECT_NE(row.error().full_text().find("chat_rank takes no column weights"), std::string::npos)
      << row.error().full_text();
  // A second call adds nothing: the function keeps answering.
  ASSERT_TRUE(ensure_chat_rank(db_.get()).ok());
  EXPECT_EQ(scores(kChatRankFunction, "\"budget\" \"north\"").size(), 5u);
}

}  // namespace
}  // namespace qm::store::chat_rank_test
