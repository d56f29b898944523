#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_files.h"
#include "wasm-exec/guest.h"

namespace qm::wasm {
namespace {

using namespace std::chrono_literals;

// A sidecar that ignores the request to end a call, as a hung one would.
std::string deaf_sidecar() {
  std::string source = testing::read_file(QM_SIDECAR_MAIN);
  const std::string from = "case 'cancel': {";
  const auto at = source.find(from);
  EXPECT_NE(at, std::string::npos);
  source.insert(at + from.size(), " return;");
  return source;
}

TEST(GuestEngineKill, ASidecarThatDoesNotAnswerIsKilledAndTheNextCallStartsAnother) {
  GuestEngine::Options options;
  options.sidecar_source = deaf_sidecar();
  options.kill_grace = 200ms;
  auto engine = GuestEngine::create(options);
  const GuestBudget budget{1'000'000'000'000, 300ms, 536'870'912};
  auto spin = engine->compile(testing::guest("spin_start"), budget);
  ASSERT_TRUE(spin.ok()) << spin.error();
  GuestWasiContext c = guest_wasi_context();
  c.args = {"guest"};
  auto end = engine->call(**spin, c, budget);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(end->kind, GuestEndKind::deadline);
  EXPECT_EQ(engine->sidecars_started(), 1u);
  // The module compiled in the killed sidecar is compiled again in the new one.
  auto again = engine->call(**spin, c, GuestBudget{1000, 5s, 536'870'912});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->kind, GuestEndKind::fuel);
  EXPECT_EQ(engine->sidecars_started(), 2u);
}

TEST(GuestEngineKill, AMissingNodeIsAnError) {
  GuestEngine::Options options;
  options.node = "/nonexistent/node";
  auto engine = GuestEngine::create(options);
  auto module = engine->compile(testing::guest("returns"), kPythonBudget);
  ASSERT_FALSE(module.ok());
  EXPECT_NE(module.error().find("starting the sandbox sidecar"), std::string::npos)
      << module.error();
}

TEST(GuestEngineKill, ACompileFailureIsTheCompilersSentence) {
  auto engine = GuestEngine::create();
  // Valid to the pass, refused by V8: a call to a function that does not exist.
  const std::string bad(
      "\0asm\x01\0\0\0\x01\x04\x01\x60\x00\x00\x03\x02\x01\x00\x0a\x06\x01\x04\x00\x10\x05\x0b",
      26);
  auto module = engine->compile(bad, kPythonBudget);
  ASSERT_FALSE(module.ok());
  EXPECT_NE(module.error().find("WebAssembly.Module()"), std::string::npos) << module.error();
}

}  // namespace
}  // namespace qm::wasm

namespace qm::wasm {
namespace {

// The sidecar outlives the pool thread that happened to start it.
TEST(GuestEngineKill, ASidecarStartedByAThreadThatEndedStillServes) {
  auto engine = GuestEngine::create();
  std::shared_ptr<const GuestModule> module;
  std::thread starter([&] {
    auto compiled = engine->compile(testing::guest("returns"), kPythonBudget);
    ASSERT_TRUE(compiled.ok()) << compiled.error();
    module = *compiled;
  });
  starter.join();
  ASSERT_TRUE(module);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  GuestWasiContext c = guest_wasi_context();
  c.args = {"guest"};
  auto end = engine->call(*module, c, kPythonBudget);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(end->kind, GuestEndKind::returned);
  EXPECT_EQ(engine->sidecars_started(), 1u);
}

}  // namespace
}  // namespace qm::wasm
