// The watchdog's decisions on a clock the test moves: a page that answers
// is left alone, one that stops answering is reloaded once its ping is ten
// seconds old, and answers that come too late or after a reload count for
// nothing.
#include "page_watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::desktop::page_watchdog_test {
namespace {

using namespace std::chrono_literals;
using Step = PageWatchdog::Step;

// Plays timed scripts against a PageWatchdog, handing it the time of each look so that no case has
// to sleep. A look beat compares the returned step with the expected one; the other beats report
// an answer or a reload and leave that field unread. Order matters, because the ping still out
// carries over from one beat to the next.
struct Beat {
  std::chrono::milliseconds at;
  enum class Kind { look, answer_last, answer_older, reloaded } kind;
  Step expected = Step::wait;  // for a look
};

TEST(PageWatchdog, LooksAnswersAndReloads) {
  using K = Beat::Kind;
  struct Case {
    const char* name;
    std::vector<Beat> beats;
    // Counts reloaded() calls, not Step::reload results: the second script ends on a reload step
    // and still expects 0.
    uint64_t reloads;
  };
  const std::vector<Case> cases = {
      {"a page that answers every ping",
       {{0ms, K::look, Step::ping},
        {100ms, K::answer_last},
        {5000ms, K::look, Step::ping},
        {5100ms, K::answer_last},
        {10000ms, K::look, Step::ping}},
       0},
      {"a ping waits out its ten seconds",
       {{0ms, K::look, Step::ping},
        {5000ms, K::look, Step::wait},
        {9999ms, K::look, Step::wait},
        {10000ms, K::look, Step::reload}},
       0},
      {"an answer to an older ping does not clear the one out",
       {{0ms, K::look, Step::ping},
        {5000ms, K::answer_last},
        {5000ms, K::look, Step::ping},
        {6000ms, K::answer_older},
        {15000ms, K::look, Step::reload}},
       0},
      {"a reload voids the ping out and its late answer",
       {{0ms, K::look, Step::ping},
        {10000ms, K::look, Step::reload},
        {10000ms, K::reloaded},
        {10500ms, K::answer_older},
        {15000ms, K::look, Step::ping},
        {25000ms, K::look, Step::reload},
        {25000ms, K::reloaded}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageWatchdog dog;
    const auto start = PageWatchdog::Clock::time_point{} + 1h;
    uint64_t before_last = 0;
    for (const auto& b : c.beats) {
      SCOPED_TRACE(std::to_string(b.at.count()) + " ms");
      switch (b.kind) {
        case K::look: {
          // Read before the look, because a look that pings moves to a new id. In the third script
          // the 6000 ms answer therefore carries the id already answered, and the ping from 5000
          // ms is due for a reload at 15000 ms.
          const uint64_t id = dog.ping_id();
          EXPECT_EQ(dog.look(start + b.at), b.expected);
          if (b.expected == Step::ping) before_last = id;
          break;
        }
        case K::answer_last:
          dog.answered(dog.ping_id());
          break;
        case K::answer_older:
          dog.answered(before_last);
          break;
        case K::reloaded:
          dog.reloaded();
          break;
      }
    }
    EXPECT_EQ(dog.reloads(), c.reloads);
  }
}

TEST(PageWatchdog, ShorterLimitsForTests) {
  PageWatchdog dog({200ms, 1000ms});
  const auto start = PageWatchdog::Clock::time_point{} + 1h;
  // The second limit is the age at which a ping brings a reload, and it is inclusive: 999 ms
  // waits, 1000 ms reloads.
  EXPECT_EQ(dog.look(start), Step::ping);
  EXPECT_EQ(dog.look(start + 999ms), Step::wait);
  EXPECT_EQ(dog.look(start + 1000ms), Step::reload);
}

}  // namespace
}  // namespace qm::desktop::page_watchdog_test
