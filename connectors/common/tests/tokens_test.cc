/*
 * Tests a token cache against a clock moved by hand, so that expiry is reached without waiting.
 * Each test takes its cache from a ManualClock, puts tokens with a lifetime in seconds, and reads
 * them back, in most cases after moving the clock. The expected answers rest on a margin of 60
 * seconds.
 */
#include "connectors_common/tokens.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::connectors::tokens_test {
namespace {

using Clock = TokenCache::Clock;
using std::chrono::seconds;

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1000);
  TokenCache cache() {
    // Captures the clock itself, not a copy of `now`, so later moves reach the cache. The clock
    // must stay in place and outlive the cache, hence its declaration first in each test.
    return TokenCache([this] { return now; });
  }
};

TEST(TokenCache, AnsweredOnlyWhileMoreThanTheMarginRemains) {
  struct Case {
    uint64_t lifetime;
    int64_t elapsed;
    bool answered;
  };
  // Of 3600 s, 3539 elapsed leave 61 and the token is given; 3540 leave exactly 60 and it is not.
  // A lifetime of 60 or less is therefore never answered, even at once.
  const std::vector<Case> cases = {
      {3600, 0, true},     {3600, 3539, true},  {3600, 3540, false},
      {3600, 3541, false}, {3600, 7200, false}, {61, 0, true},
      {60, 0, false},      {59, 0, false},      {0, 0, false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    TokenCache cache = clock.cache();
    cache.put("a@example.com", "token", c.lifetime);
    clock.now += seconds(c.elapsed);
    EXPECT_EQ(cache.get("a@example.com").has_value(), c.answered)
        << c.lifetime << " s after " << c.elapsed << " s";
  }
}

TEST(TokenCache, KeysFoldOnlyAsciiLetters) {
  ManualClock clock;
  TokenCache cache = clock.cache();
  cache.put("Ann.Smith@Example.COM", "t1", 3600);
  EXPECT_EQ(cache.get("ann.smith@example.com"), "t1");
  EXPECT_EQ(cache.get("ANN.SMITH@EXAMPLE.COM"), "t1");
  cache.put("\xC3\x89lodie@x.org", "upper", 3600);            // É
  EXPECT_EQ(cache.get("\xC3\xA9lodie@x.org"), std::nullopt);  // é is another key
  // Only ASCII letters differ from the stored key; the two bytes of É are unchanged.
  EXPECT_EQ(cache.get("\xC3\x89LODIE@X.ORG"), "upper");
  cache.remove("ANN.smith@example.com");
  EXPECT_EQ(cache.get("ann.smith@example.com"), std::nullopt);
  cache.remove("nobody");  // nothing to remove is no error
}

TEST(TokenCache, ReplacedAlsoByAShorterLifetime) {
  ManualClock clock;
  TokenCache cache = clock.cache();
  cache.put("k", "long", 100000);
  cache.put("K", "short", 120);
  EXPECT_EQ(cache.get("k"), "short");
  // Leaves 60 of the 120 s, the margin itself; had the first lifetime survived, the token would
  // still be answered.
  clock.now += seconds(60);
  EXPECT_EQ(cache.get("k"), std::nullopt);
  // An expired entry stays until a later put replaces it.
  cache.put("k", "fresh", 3600);
  EXPECT_EQ(cache.get("k"), "fresh");
}

TEST(TokenCache, LargestLifetimeSaturates) {
  // Even the smallest, 2^40 s, is some 34,800 years, while a signed 64-bit count of nanoseconds
  // ends near 292.
  for (const uint64_t lifetime :
       {std::numeric_limits<uint64_t>::max(),
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), uint64_t{1} << 40}) {
    ManualClock clock;
    TokenCache cache = clock.cache();
    cache.put("k", "forever", lifetime);
    EXPECT_EQ(cache.get("k"), "forever") << lifetime;
    clock.now += std::chrono::hours(24 * 365 * 100);
    EXPECT_EQ(cache.get("k"), "forever") << lifetime;
  }
  // At the clock's very end nothing overflows: the expiry is the clock's
  // last instant, a second away, inside the margin.
  ManualClock late;
  late.now = Clock::time_point::max() - seconds(1);
  TokenCache cache = late.cache();
  cache.put("k", "t", 3600);
  EXPECT_EQ(cache.get("k"), std::nullopt);
}

}  // namespace
}  // namespace qm::connectors::tokens_test
