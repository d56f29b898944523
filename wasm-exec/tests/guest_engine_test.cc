#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "test_files.h"
#include "wasm-exec/guest.h"

namespace qm::wasm {
namespace {

using namespace std::chrono_literals;

// A small budget: the instrumented test guests need far less, and a
// runaway loop ends quickly.
constexpr GuestBudget kTestBudget{50'000'000, std::chrono::seconds(20), 536'870'912};

// One sidecar for the whole suite, and each guest compiled once.
class GuestEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = GuestEngine::create(); }
  static void TearDownTestSuite() {
    modules_.clear();
    engine_.reset();
  }

  static const GuestModule& module(const std::string& stem) {
    auto it = modules_.find(stem);
    if (it == modules_.end()) {
      auto compiled = engine_->compile(testing::guest(stem), kTestBudget);
      EXPECT_TRUE(compiled.ok()) << compiled.error();
      it = modules_.emplace(stem, std::move(*compiled)).first;
    }
    return *it->second;
  }

  static GuestWasiContext context(std::vector<std::string> args = {"guest"}) {
    GuestWasiContext c = guest_wasi_context();
    c.args = std::move(args);
    c.stdout_capacity = 4096;
    c.stderr_capacity = 4096;
    return c;
  }

  static GuestEnd run(const std::string& stem, const GuestWasiContext& c,
                      const GuestBudget& budget = kTestBudget) {
    auto end = engine_->call(module(stem), c, budget);
    EXPECT_TRUE(end.ok()) << end.error();
    return end.ok() ? *end : GuestEnd{};
  }

  static std::shared_ptr<GuestEngine> engine_;
  static std::map<std::string, std::shared_ptr<const GuestModule>> modules_;
};

std::shared_ptr<GuestEngine> GuestEngineTest::engine_;
std::map<std::string, std::shared_ptr<const GuestModule>> GuestEngineTest::modules_;

std::vector<std::int32_t> words(const std::string& bytes) {
  std::vector<std::int32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// A module without a start function gets its instance, with its memory
// grown to the budget's starting size, while its worker waits; every call
// still gets a fresh one. A start function is the guest's own code, so
// that module's instance is made at its call, with its own memory.
TEST_F(GuestEngineTest, AWaitingWorkerPreparesAFreshInstanceWithTheStartingMemory) {
  GuestBudget budget = kTestBudget;
  budget.memory_start = 10 * 65536;
  const struct {
    const char* guest;
    std::uint32_t pages;
  } cases[] = {{"memory_pages", 10}, {"memory_pages_start", 1}};
  for (const auto& c : cases) {
    auto compiled = engine_->compile(testing::guest(c.guest), budget);
    ASSERT_TRUE(compiled.ok()) << compiled.error();
    for (int call = 0; call < 3; ++call) {
      auto end = engine_->call(**compiled, context(), budget);
      ASSERT_TRUE(end.ok()) << end.error();
      EXPECT_EQ(end->kind, GuestEndKind::exited) << c.guest << " " << end->message;
      EXPECT_EQ(end->exit_code, c.pages) << c.guest << " call " << call;
    }
  }
}

TEST_F(GuestEngineTest, EndsAreToldApart) {
  const struct {
    const char* guest;
    std::vector<std::string> args;
    GuestEndKind kind;
    std::uint32_t exit_code;
  } cases[] = {
      {"returns", {"guest"}, GuestEndKind::returned, 0},
      {"exit_argc", {"guest"}, GuestEndKind::exited, 0},
      {"exit_argc", {"guest", "a", "b", "c"}, GuestEndKind::exited, 3},
      {"spin_start", {"guest"}, GuestEndKind::fuel, 0},
  };
  for (const auto& c : cases) {
    const GuestEnd end = run(c.guest, context(c.args));
    EXPECT_EQ(end.kind, c.kind) << c.guest << " " << end.message;
    EXPECT_EQ(end.exit_code, c.exit_code) << c.guest;
    EXPECT_LE(end.fuel_used, kTestBudget.fuel);
    if (c.kind == GuestEndKind::fuel) {
      EXPECT_EQ(end.fuel_used, kTestBudget.fuel);
    } else {
      EXPECT_LT(end.fuel_used, 100u) << c.guest;
    }
  }
}

TEST_F(GuestEngineTest, TheSameCallGivesTheSameEndAndFuel) {
  const GuestEnd a = run("random_start", context());
  const GuestEnd b = run("random_start", context());
  EXPECT_EQ(a.stdout_bytes, b.stdout_bytes);
  EXPECT_EQ(a.fuel_used, b.fuel_used);
  EXPECT_GT(a.fuel_used, 0u);
}

TEST_F(GuestEngineTest, MemoryGrowsToExactly512MiBAndNoFurther) {
  const GuestEnd exact = run("grow_start", context({"guest"}));
  EXPECT_EQ(exact.kind, GuestEndKind::returned) << exact.message;
  EXPECT_EQ(words(exact.stdout_bytes), std::vector<std::int32_t>{1});
  EXPECT_FALSE(exact.memory_cap_hit);
  const GuestEnd over = run("grow_start", context({"guest", "600"}));
  EXPECT_EQ(over.kind, GuestEndKind::returned) << over.message;
  EXPECT_EQ(words(over.stdout_bytes), std::vector<std::int32_t>{-1});
  EXPECT_TRUE(over.memory_cap_hit);  // set, though the guest ended normally
}

TEST_F(GuestEngineTest, TablesStopAtTenMillion) {
  const GuestEnd end = run("table_start", context());
  EXPECT_EQ(words(end.stdout_bytes), (std::vector<std::int32_t>{-1, 1}));
}

TEST_F(GuestEngineTest, AFullCaptureKeepsWhatFitAndFailsLaterWrites) {
  GuestWasiContext c = context();
  c.stdout_capacity = 64;
  const GuestEnd end = run("capture", c);
  EXPECT_EQ(end.stdout_bytes, std::string(64, 'A'));
  // The first write took 64 of its 100 bytes; the second found no room (EIO).
  EXPECT_EQ(words(end.stderr_bytes), (std::vector<std::int32_t>{0, 64, 29, 0}));
}

TEST_F(GuestEngineTest, AForeignImportFailsToInstantiate) {
  const GuestEnd end = run("foreign", context());
  EXPECT_EQ(end.kind, GuestEndKind::error);
  EXPECT_EQ(end.message, "the guest imports env.escape, which the sandbox does not offer");
}

TEST_F(GuestEngineTest, RandomBytesRepeatTheLabel) {
  const GuestEnd end = run("random_start", context());
  const std::string label(GUEST_RANDOM_LABEL);
  ASSERT_EQ(end.stdout_bytes.size(), 100u);
  EXPECT_EQ(end.stdout_bytes[38], end.stdout_bytes[0]);
  EXPECT_EQ(end.stdout_bytes, label + label + label.substr(0, 24));
}

TEST_F(GuestEngineTest, ClocksNeverMove) {
  const GuestEnd end = run("clock_start", context());
  ASSERT_EQ(end.stdout_bytes.size(), 16u);
  std::uint64_t wall = 0, mono = 1;
  std::memcpy(&wall, end.stdout_bytes.data(), 8);
  std::memcpy(&mono, end.stdout_bytes.data() + 8, 8);
  EXPECT_EQ(wall, 946684800ull * 1000000000ull);
  EXPECT_EQ(mono, 0u);
}

TEST_F(GuestEngineTest, ReadOnlyFoldersRefuseWritesAndWritableOnesAreCollected) {
  GuestWasiContext c = context();
  c.folders.push_back({"/inputs", false, false, {{"in.txt", "input bytes"}}});
  c.folders.push_back({"/work", true, true, {}});
  const GuestEnd end = run("folders", c);
  ASSERT_EQ(end.kind, GuestEndKind::returned) << end.message;
  // create in /inputs: EROFS; open, read, mkdir, create, write: success
  EXPECT_EQ(words(end.stdout_bytes), (std::vector<std::int32_t>{69, 0, 0, 0, 0, 0}));
  ASSERT_EQ(end.files.size(), 1u);
  EXPECT_EQ(end.files[0].path, "out/copy.txt");
  EXPECT_EQ(end.files[0].bytes, "input bytes");
}

TEST_F(GuestEngineTest, StandardInputReachesTheGuestWhole) {
  GuestWasiContext c = context();
  const std::string input = std::string(300'000, 'x') + "end";
  c.stdin_bytes = input;
  c.stdout_capacity = input.size() + 1;
  const GuestEnd end = run("echo_stdin", c);
  EXPECT_EQ(end.kind, GuestEndKind::returned) << end.message;
  EXPECT_EQ(end.stdout_bytes, input);
}

// An input of many pipes' worth, of bytes that tell every place apart, is
// read whole and in order by the sidecar's blocking reads; and the call
// after it, read through the loop, is its own.
TEST_F(GuestEngineTest, ALargeInputReachesTheGuestWholeAndInOrder) {
  std::string input(12'345'679, '\0');
  std::mt19937 rng(29);
  for (char& c : input) c = static_cast<char>(rng());
  for (const std::string& in : {input, std::string("after")}) {
    GuestWasiContext c = context();
    c.stdin_bytes = in;
    c.stdout_capacity = in.size() + 1;
    const GuestEnd end = run("echo_stdin", c);
    EXPECT_EQ(end.kind, GuestEndKind::returned) << end.message;
    EXPECT_EQ(end.stdout_bytes.size(), in.size());
    EXPECT_TRUE(end.stdout_bytes == in) << "an input of " << in.size() << " bytes";
  }
}

// The sidecar keeps a call's input buffer for the calls after it: each
// call reads exactly its own bytes, whatever a larger earlier one left.
TEST_F(GuestEngineTest, AReusedInputBufferCarriesNothingOfTheCallBefore) {
  const std::string inputs[] = {std::string(5'000'000, 'a') + "end", "short", "",
                                std::string(4'000'000, 'b'), std::string(5'000'000, 'c')};
  for (const auto& input : inputs) {
    GuestWasiContext c = context();
    c.stdin_bytes = input;
    c.stdout_capacity = input.size() + 1;
    const GuestEnd end = run("echo_stdin", c);
    EXPECT_EQ(end.kind, GuestEndKind::returned) << static_cast<int>(end.kind) << end.message;
    EXPECT_EQ(end.stdout_bytes.size(), input.size());
    EXPECT_TRUE(end.stdout_bytes == input) << input.substr(0, 8);
  }
}

// Calls at the same time each read their own input, however the sidecar
// keeps the buffers it reads inputs into: none is handed to a second call
// while the first one's worker may still read it.
TEST_F(GuestEngineTest, CallsAtTheSameTimeEachReadTheirOwnInput) {
  constexpr int kCalls = 4;
  std::vector<std::string> inputs;
  for (int i = 0; i < kCalls; ++i) inputs.push_back(std::string(3'000'000 + 1000 * i, 'a' + i));
  std::vector<GuestEnd> ends(kCalls);
  module("echo_stdin");
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i)
      threads.emplace_back([&, i] {
        GuestWasiContext c = context();
        c.stdin_bytes = inputs[i];
        c.stdout_capacity = inputs[i].size() + 1;
        ends[i] = run("echo_stdin", c);
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(ends[i].kind, GuestEndKind::returned) << ends[i].message;
      EXPECT_EQ(ends[i].stdout_bytes.size(), inputs[i].size())
          << "round " << round << " call " << i;
      EXPECT_TRUE(ends[i].stdout_bytes == inputs[i]) << "round " << round << " call " << i;
    }
  }
}

TEST_F(GuestEngineTest, CallsRunAtTheSameTime) {
  std::vector<std::thread> threads;
  std::vector<GuestEnd> ends(4);
  const std::string label(GUEST_RANDOM_LABEL);
  module("random_start");
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { ends[i] = run("random_start", context()); });
  for (auto& t : threads) t.join();
  for (const auto& end : ends) EXPECT_EQ(end.stdout_bytes.substr(0, 38), label);
}

TEST_F(GuestEngineTest, TheDeadlineEndsACallThatOutrunsItsFuel) {
  GuestBudget budget = kTestBudget;
  budget.fuel = 1'000'000'000'000;
  budget.deadline = 300ms;
  // Compiled with the small budget; the call's budget sets the fuel.
  const GuestEnd end = run("spin_start", context(), budget);
  EXPECT_EQ(end.kind, GuestEndKind::deadline);
  EXPECT_EQ(end.fuel_used, budget.fuel);
  // The sidecar stayed and serves the next call.
  const auto before = engine_->sidecars_started();
  EXPECT_EQ(run("returns", context()).kind, GuestEndKind::returned);
  EXPECT_EQ(engine_->sidecars_started(), before);
}

// The sidecar other guests share is ended on request only when no call is
// under way in it; the next call starts another and compiles its module
// there.
TEST(GuestEngineSidecar, EndsWhenNoCallIsUnderWayAndTheNextCallStartsAnother) {
  auto engine = GuestEngine::create();
  GuestBudget budget = kTestBudget;
  auto spin = engine->compile(testing::guest("spin_start"), budget);
  auto returns = engine->compile(testing::guest("returns"), budget);
  ASSERT_TRUE(spin.ok() && returns.ok());
  EXPECT_TRUE(engine->spare_warm());
  GuestWasiContext c = guest_wasi_context();
  c.args = {"guest"};
  c.stdout_capacity = c.stderr_capacity = 4096;
  budget.fuel = 1'000'000'000'000;
  budget.deadline = 1500ms;
  Result<GuestEnd> spun = Err(std::string("not run"));
  std::thread call([&] { spun = engine->call(**spin, c, budget); });
  std::this_thread::sleep_for(500ms);
  engine->end_spare();
  EXPECT_TRUE(engine->spare_warm()) << "a call is under way";
  call.join();
  ASSERT_TRUE(spun.ok()) << spun.error();
  EXPECT_EQ(spun->kind, GuestEndKind::deadline);
  engine->end_spare();
  EXPECT_FALSE(engine->spare_warm());
  const auto started = engine->sidecars_started();
  auto next = engine->call(**returns, c, kTestBudget);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->kind, GuestEndKind::returned);
  EXPECT_EQ(engine->sidecars_started(), started + 1);
  EXPECT_TRUE(engine->spare_warm());
}

}  // namespace
}  // namespace qm::wasm
