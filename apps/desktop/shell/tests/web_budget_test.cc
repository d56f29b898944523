// Where the web process's budget puts the page's own dirty memory (as the
// memory benchmark reads it, anonymous pages and heap): at rest the page is
// left alone, after an ordinary session it lets go of its caches and heap,
// and it does not collect garbage at every poll for what it still holds.
#include "web_budget.h"

#include <gtest/gtest.h>

namespace qm::desktop::web_budget_test {
namespace {

TEST(WebBudget, LetsGoAfterUseButLeavesThePageAtRestAlone) {
  struct Case {
    const char* name;
    double page_mb;
    bool lets_go, collects;
  };
  const Case cases[] = {
      {"the page at rest on the welcome screen", 35, false, false},
      {"after a chat of 200 events opened and closed", 47, false, false},
      {"a quiet minute after an ordinary session", 80, true, false},
      {"what it keeps after letting go", 75, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.page_mb >= kWebProcessBudget.lets_go_from_mb(), c.lets_go);
    EXPECT_EQ(c.page_mb >= kWebProcessBudget.collects_from_mb(), c.collects);
  }
  // The network process holds no page: a budget of its own, far below.
  EXPECT_LT(kNetworkProcessBudget.limit_mb, kWebProcessBudget.limit_mb);
}

}  // namespace
}  // namespace qm::desktop::web_budget_test
