// The one real deadline: a guest that never ends is stopped by the Python
// budget's 30 seconds, long before its fuel is spent. Its own ctest, labelled
// "slow", so it runs once per test run and alone.
#include <gtest/gtest.h>

#include "test_files.h"
#include "wasm-exec/guest.h"

namespace qm::wasm {
namespace {

TEST(GuestDeadline, AnEndlessGuestStopsAtThirtySeconds) {
  auto engine = GuestEngine::create();
  auto spin = engine->compile(testing::guest("spin_start"), kPythonBudget);
  ASSERT_TRUE(spin.ok()) << spin.error();
  GuestWasiContext c = guest_wasi_context();
  c.args = {"python"};
  const auto start = std::chrono::steady_clock::now();
  auto end = engine->call(**spin, c, kPythonBudget);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(end->kind, GuestEndKind::deadline);
  EXPECT_EQ(end->fuel_used, kPythonBudget.fuel);
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(40));
}

}  // namespace
}  // namespace qm::wasm
