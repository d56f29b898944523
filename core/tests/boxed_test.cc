// Boxed values, and the approval card that an Event holds boxed read through
// event_if, holds and visit_event like any other kind.
#include "core/boxed.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/event.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::boxed_test {
namespace {

struct Note {
  std::string text;
  std::vector<int> marks;
  bool operator==(const Note&) const = default;
};

static_assert(std::is_nothrow_move_constructible_v<Boxed<Note>>);
static_assert(std::is_nothrow_move_assignable_v<Boxed<Note>>);

TEST(Boxed, CopiesAreDeepAndIndependent) {
  Boxed<Note> a = Note{"a", {1, 2}};
  Boxed<Note> copied = a;
  Boxed<Note> assigned = Note{"other", {}};
  assigned = a;
  for (Boxed<Note>* copy : {&copied, &assigned}) {
    EXPECT_NE(copy->get(), a.get());
    EXPECT_EQ(**copy, *a);
    (*copy)->text = "changed";
    (*copy)->marks.push_back(3);
  }
  EXPECT_EQ(*a, (Note{"a", {1, 2}}));
  EXPECT_EQ(copied->text, "changed");
  const Boxed<Note>& same = a;
  a = same;  // assigning a box to itself keeps its value
  EXPECT_EQ(*a, (Note{"a", {1, 2}}));
}

TEST(Boxed, ComparesTheValuesNotTheBoxes) {
  const Boxed<Note> a = Note{"a", {1}};
  EXPECT_EQ(a, Boxed<Note>(Note{"a", {1}}));
  EXPECT_NE(a, Boxed<Note>(Note{"a", {2}}));
  EXPECT_NE(a, Boxed<Note>(Note{"b", {1}}));
  EXPECT_EQ(Boxed<Note>(), Boxed<Note>(Note{}));
}

TEST(Boxed, AMoveTakesTheValueAndLeavesAnEmptyBoxThatReadsAsDefault) {
  Boxed<Note> from = Note{"a", {1}};
  const Note* held = from.get();
  Boxed<Note> to = std::move(from);
  EXPECT_EQ(to.get(), held);  // moved, not copied
  EXPECT_EQ(*to, (Note{"a", {1}}));
  // The emptied box reads, compares and copies as a default value.
  const Boxed<Note>& empty = from;  // NOLINT(bugprone-use-after-move): the state under test
  EXPECT_EQ(*empty, Note{});
  EXPECT_EQ(empty, Boxed<Note>());
  EXPECT_NE(empty, to);
  Boxed<Note> copy_of_empty = empty;
  EXPECT_EQ(*copy_of_empty, Note{});
  Boxed<Note> assigned_empty = Note{"x", {}};
  assigned_empty = empty;
  EXPECT_EQ(*assigned_empty, Note{});
  // It takes a value again, by assignment or written through.
  from = to;
  EXPECT_EQ(*from, *to);
  Boxed<Note> moved_again = std::move(from);
  from->text = "written";  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(from->text, "written");
  Boxed<Note> twice = std::move(moved_again);
  moved_again = std::move(twice);
  EXPECT_EQ(*moved_again, (Note{"a", {1}}));
}

// Names the card by its id and every other kind "other".
struct CardOrOther {
  std::string operator()(const events::ApprovalRequested& c) const { return "card " + c.id; }
  std::string operator()(const auto&) const { return "other"; }
};

events::ApprovalRequested sample_card() {
  return {"c1",    "write",     "Write a.txt",  FileRef{"a.txt", "ab"},
          "asked", {"outside"}, Json{{"p", 1}}, Json{{"q", 2}},
          true};
}

TEST(BoxedEvent, AnApprovalCardReadsLikeEveryOtherKind) {
  Event card = sample_card();
  const Event text = events::AssistantText{"hi"};
  EXPECT_EQ(event_type_text(card), "approval_requested");
  EXPECT_TRUE(holds<events::ApprovalRequested>(card));
  EXPECT_FALSE(holds<events::AssistantText>(card));
  EXPECT_FALSE(holds<events::ApprovalRequested>(text));
  EXPECT_TRUE(holds<events::AssistantText>(text));
  ASSERT_NE(event_if<events::ApprovalRequested>(card), nullptr);
  EXPECT_EQ(*event_if<events::ApprovalRequested>(card), sample_card());
  EXPECT_EQ(event_if<events::ApprovalRequested>(text), nullptr);
  ASSERT_NE(event_if<events::AssistantText>(text), nullptr);
  EXPECT_EQ(event_if<events::AssistantText>(text)->text, "hi");
  EXPECT_EQ(event_if<events::AssistantText>(card), nullptr);
  // A visitor's overload for the card is the one called, not its fallback.
  EXPECT_EQ(visit_event(CardOrOther{}, card), "card c1");
  EXPECT_EQ(visit_event(CardOrOther{}, text), "other");
  card = events::AssistantText{"replaced"};
  EXPECT_EQ(card, Event(events::AssistantText{"replaced"}));
  card = sample_card();
  EXPECT_TRUE(holds<events::ApprovalRequested>(card));
}

TEST(BoxedEvent, AnEventCopyOwnsItsCard) {
  Event original = sample_card();
  Event copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_NE(event_if<events::ApprovalRequested>(copy),
            event_if<events::ApprovalRequested>(original));
  event_if<events::ApprovalRequested>(copy)->reasons.push_back("tainted");
  EXPECT_NE(copy, original);
  EXPECT_EQ(*event_if<events::ApprovalRequested>(original), sample_card());
  std::vector<Event> grown;
  for (int i = 0; i < 100; ++i) grown.push_back(original);
  for (const auto& e : grown) EXPECT_EQ(e, original);
}

}  // namespace
}  // namespace qm::core::boxed_test
