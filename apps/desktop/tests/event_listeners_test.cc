// The page's listeners of the framework's event operations.
#include <gtest/gtest.h>

#include "desktop/bridge/event_listeners.h"

namespace qm::desktop {
namespace {

TEST(EventListeners, ListenUnlistenAndClear) {
  EventListeners l;
  auto a = l.listen("scheduled-tasks-changed", 7);
  auto b = l.listen("scheduled-tasks-changed", 9);
  auto c = l.listen("account-state", 7);
  ASSERT_TRUE(a && b && c);
  // Ids differ even between listeners of the same event.
  EXPECT_NE(*a, *b);
  auto of = l.listeners_of("scheduled-tasks-changed");
  ASSERT_EQ(of.size(), 2u);
  // Listeners come back in the order they were added.
  EXPECT_EQ(of[0].id, *a);
  EXPECT_EQ(of[0].channel, 7u);
  EXPECT_EQ(of[1].channel, 9u);
  // The id must belong to the event named.
  EXPECT_FALSE(l.unlisten("account-state", *a));
  EXPECT_TRUE(l.unlisten("scheduled-tasks-changed", *a));
  EXPECT_FALSE(l.unlisten("scheduled-tasks-changed", *a));
  EXPECT_EQ(l.listeners_of("scheduled-tasks-changed").size(), 1u);
  // The listener of account-state is still there at this point, since the mismatched unlisten
  // removed nothing, so clear has something to drop.
  l.clear();
  EXPECT_TRUE(l.listeners_of("account-state").empty());
}

TEST(EventListeners, AreBounded) {
  EventListeners l;
  for (size_t i = 0; i < EventListeners::kMaxListeners; ++i) ASSERT_TRUE(l.listen("e", i));
  // The loop took kMaxListeners places, so one more gets no id.
  EXPECT_FALSE(l.listen("e", 1));
}

TEST(EventListeners, Names) {
  for (const char* good : {"account-state", "a/b:c_d", "X9"})
    EXPECT_EQ(check_event_name(good), std::nullopt) << good;
  // The last name is built with its length, 3. Without it the string would end at the null byte
  // and become "a", which is a good name.
  for (std::string bad : {std::string(), std::string("a b"), std::string("é"),
                          std::string(257, 'a'), std::string("a\0b", 3)}) {
    EXPECT_NE(check_event_name(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qm::desktop
