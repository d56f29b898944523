// Approval decisions and question answers written into a real store.
#include "desktop/turns/answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/random.h"
#include "desktop/projects/project_records.h"
#include "desktop/state/store_cell.h"
#include "keys/keychain.h"
#include "ui-components/questions.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;
namespace fs = std::filesystem;

// Gives each test its own store on disk, written through the cell by the functions under test and
// read back directly through store_.
class AnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-answers-" + random_hex(8));
    cell_ =
        std::make_shared<StoreCell>(dir_ / "events.db", std::make_shared<keys::MemoryKeychain>());
    store_ = *cell_->handle();
  }
  void TearDown() override {
    store_.reset();
    cell_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Builds the card with the real parser, so a change in what a card may hold fails here first,
  // with the parser's own error.
  void ask(const std::string& id) {
    auto card = ui::questions_from_arguments(Json::parse(
        R"({"questions":[{"kind":"text_field","id":"name","header":"Name","label":"Client name?"}]})"));
    ASSERT_TRUE(card.ok()) << card.error();
    ev::QuestionAsked asked;
    asked.id = id;
    asked.card = *card;
    ASSERT_TRUE(store_->append(chat_, asked).ok());
  }
  // Collects the chat's events of one type in stored order; other types are passed over.
  template <class T>
  std::vector<T> all() {
    std::vector<T> out;
    auto events = store_->events_from(chat_, 0);
    EXPECT_TRUE(events.ok());
    if (!events.ok()) return out;
    for (const auto& s : *events) {
      if (const auto* e = core::event_if<T>(s.event)) out.push_back(*e);
    }
    return out;
  }
  // The id must equal that of the one field ask() puts on its card, or record_answers refuses it.
  const Json answer = Json::parse(R"({"answers":[{"id":"name","value":"Ann"}]})");
  fs::path dir_;
  std::shared_ptr<StoreCell> cell_;
  std::shared_ptr<store::Store> store_;
  Uuid chat_ = Uuid::random();
};

TEST_F(AnswersTest, ApprovalsAreStoredAsSent) {
  ASSERT_TRUE(record_approval(*cell_, chat_.text(), "c1", false, Json{{"keep", 1}}).ok());
  ASSERT_TRUE(record_approval(*cell_, chat_.text(), "c1", true, Json{{"keep", 1}}).ok());
  auto got = all<ev::ApprovalResolved>();
  // A later decision on the same call is added after the earlier one and does not replace it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].approved);
  // A choice was sent with the refusal too, but it is kept only with an approval.
  EXPECT_EQ(got[0].choice, std::nullopt);
  EXPECT_EQ(got[0].by, "desktop-user");
  EXPECT_EQ(got[1].choice, Json({{"keep", 1}}));
}

TEST_F(AnswersTest, MalformedSessionFailsBeforeTheStore) {
  // This cell has no path and so no store to open. Getting the id's parse error rather than the
  // store's shows that the id is read first.
  StoreCell closed(std::nullopt, std::make_shared<keys::MemoryKeychain>());
  auto a = record_approval(closed, "abc", "c1", true, std::nullopt);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), uuid_parse_error("abc"));
  auto q = record_answers(closed, "abc", "q1", answer);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), uuid_parse_error("abc"));
}

TEST_F(AnswersTest, AnswerRules) {
  ask("q1");
  ev::ApprovalRequested card;
  card.id = "c-approval";
  ASSERT_TRUE(store_->append(chat_, card).ok());
  ev::QuestionAsked old;
  // Only the id is set. A question stored without a card cannot have its answers checked, so it is
  // refused as too old.
  old.id = "q-old";
  ASSERT_TRUE(store_->append(chat_, old).ok());
  struct Case {
    std::string id;
    Json answers;
    std::string error;  // empty: stored
  } cases[] = {
      {"q1", Json::parse(R"({"answers":[{"id":"nope","value":"x"}]})"), "<card>"},
      {"q1", answer, ""},
      {"q1", answer, kAlreadyAnswered},
      {"c-approval", answer, kNoSuchQuestion},
      {"q-old", answer, kQuestionTooOld},
  };
  // The cases share one store and their order matters. The first is refused and must leave q1
  // open, the second answers it, and only then can the third find it already answered.
  for (const auto& c : cases) {
    auto got = record_answers(*cell_, chat_.text(), c.id, c.answers);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.id << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << c.id;
      // The marker stands for any refusal whose wording comes from the card check and is not
      // compared here.
      if (c.error != "<card>") {
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
  EXPECT_EQ(all<ev::QuestionAnswered>().size(), 1u);
}

TEST_F(AnswersTest, TwoAnswersAtOnceStoreOne) {
  for (int round = 0; round < 20; ++round) {
    // A new chat each round lets the id q be asked again and starts the stored count from zero.
    chat_ = Uuid::random();
    ask("q");
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        // The threads only count, and the checks wait until after the join. The counter is atomic
        // because several threads may raise it at once.
        if (record_answers(*cell_, chat_.text(), "q", answer).ok()) ++stored;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), 1);
    // Both sides are checked: one caller was told it succeeded, and one event is in the store. A
    // gap between looking for an answer and writing one would show up as two.
    EXPECT_EQ(all<ev::QuestionAnswered>().size(), 1u);
  }
}

}  // namespace
}  // namespace qm::desktop
