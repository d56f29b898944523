// A call whose worker is slow to be ready (a busy machine) still gets its
// whole budget: the deadline counts from the guest's start, and the wait
// before it has its own bound with a sentence of its own.
#include <gtest/gtest.h>

#include "test_files.h"
#include "wasm-exec/guest.h"

namespace qm::wasm::guest_start_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

GuestWasiContext plain_context() {
  GuestWasiContext c = guest_wasi_context();
  c.args = {"guest"};
  return c;
}

std::shared_ptr<GuestEngine> held_engine(std::chrono::milliseconds hold,
                                         std::chrono::milliseconds start_deadline = 120s) {
  GuestEngine::Options options;
  options.worker_hold = hold;
  options.start_deadline = start_deadline;
  return GuestEngine::create(options);
}

TEST(GuestStart, AHeldBackWorkerLeavesTheBudgetWhole) {
  auto engine = held_engine(2500ms);
  const GuestBudget budget{1'000'000'000'000, 1500ms, 536'870'912};
  auto returns = engine->compile(testing::guest("returns"), budget);
  ASSERT_TRUE(returns.ok()) << returns.error();
  // Held longer than its deadline, the guest still runs and returns.
  auto end = engine->call(**returns, plain_context(), budget);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(end->kind, GuestEndKind::returned);

  // An endless guest meets its deadline only after the hold and the whole
  // deadline have passed.
  auto spin = engine->compile(testing::guest("spin_start"), budget);
  ASSERT_TRUE(spin.ok()) << spin.error();
  const auto start = Clock::now();
  auto stopped = engine->call(**spin, plain_context(), budget);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped->kind, GuestEndKind::deadline);
  EXPECT_GE(took, 2500ms + 1500ms);
  EXPECT_EQ(engine->sidecars_started(), 1u);
}

TEST(GuestStart, AGuestThatCannotStartInTimeIsAnErrorNotADeadline) {
  auto engine = held_engine(3s, 400ms);
  const GuestBudget budget{1'000'000'000'000, 20s, 536'870'912};
  auto returns = engine->compile(testing::guest("returns"), budget);
  ASSERT_TRUE(returns.ok()) << returns.error();
  auto end = engine->call(**returns, plain_context(), budget);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(),
            "the sandbox could not start the guest within 400 ms, so it did not run; try again "
            "when the computer is less busy");
  // The sidecar let the call go when asked and serves the next one.
  EXPECT_EQ(engine->sidecars_started(), 1u);
}

}  // namespace qm::wasm::guest_start_test
