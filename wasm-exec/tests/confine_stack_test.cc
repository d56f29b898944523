// The sidecar's main thread stack is bounded by the confinement itself, not
// by whatever stack limit the host happens to run with: the data limit does
// not count the stack, so a sidecar that inherited a large one could hold
// that much memory past it. Native code under the real confinement
// (tests/native/escaped_probe.c) grows its stack, with the host's own limit
// raised far above the bound. As the host's user and as nobody.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "confine.h"
#include "sidecar.h"

namespace qm::wasm::confine_stack_test {
namespace {

// What the host's stack limit is raised to for the test, and what the
// probe grows its stack by: far past the bound, and well within it.
constexpr rlim_t kHostStack = 1ull << 30;
constexpr std::size_t kPastTheBound = 64u << 20;
constexpr std::size_t kWithinTheBound = 4u << 20;
static_assert(kPastTheBound > kSidecarStack && kWithinTheBound < kSidecarStack);

// "ok" when the probe grew its stack by `bytes` and answered, else why not.
std::string grow(const Confinement& c, std::size_t bytes) {
  auto sidecar = Sidecar::start({c.program, "stack"}, &c);
  if (!sidecar.ok()) return sidecar.error();
  const Json request = {{"op", "probe"}, {"id", 1}, {"bytes", bytes}};
  if (auto sent = (*sidecar)->send(1, frame_of(request, {})); !sent.ok()) return sent.error();
  auto answer = (*sidecar)->wait(1, Sidecar::Clock::now() + std::chrono::seconds(60));
  if (!answer.ok()) return "ended: " + answer.error();
  if (!answer->has_value()) return "no answer";
  return (*answer)->header.value("stack", "(none)");
}

// The stack limit the host can raise its own to, 0 when it can't be read.
rlim_t widest_host_stack() {
  rlimit host{};
  if (getrlimit(RLIMIT_STACK, &host) != 0) return 0;
  return host.rlim_max == RLIM_INFINITY ? kHostStack : std::min(host.rlim_max, kHostStack);
}

// Everything that went wrong, one line each; the host's own stack limit is
// raised for the while and put back.
std::vector<std::string> breaches() {
  rlimit host{};
  if (getrlimit(RLIMIT_STACK, &host) != 0) return {"the host's stack limit can't be read"};
  const rlimit wide{widest_host_stack(), host.rlim_max};
  if (setrlimit(RLIMIT_STACK, &wide) != 0) return {"the host's stack limit can't be raised"};
  std::vector<std::string> wrong;
  auto prepared = prepare_confinement(QM_ESCAPED_PROBE);
  if (!prepared.ok()) {
    wrong.push_back(prepared.error());
  } else {
    if (const auto past = grow(*prepared, kPastTheBound); past == "ok")
      wrong.push_back("the stack grew past the bound");
    if (const auto within = grow(*prepared, kWithinTheBound); within != "ok")
      wrong.push_back("a stack within the bound could not grow: " + within);
    // Without the limits the inherited one holds, which shows the probe
    // can tell.
    Confinement unlimited = *prepared;
    unlimited.layers &= ~kConfineLimits;
    if (const auto free = grow(unlimited, kPastTheBound); free != "ok")
      wrong.push_back("without the limits the stack could not grow either: " + free);
  }
  setrlimit(RLIMIT_STACK, &host);
  return wrong;
}

class SidecarStack : public ::testing::Test {
 protected:
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

TEST_F(SidecarStack, IsBoundedWhateverTheHostsLimitAsTheHostsUser) {
  if (widest_host_stack() < 2 * kPastTheBound) {
    GTEST_SKIP() << "this system allows no stack larger than the bound anyway";
  }
  EXPECT_THAT(breaches(), ::testing::IsEmpty());
}

[[noreturn]] void as_nobody() {
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0) {
    std::fprintf(stderr, "could not become nobody\n");
    _exit(2);
  }
  const auto wrong = breaches();
  for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
  std::fflush(stderr);
  _exit(wrong.empty() ? 0 : 1);
}

TEST_F(SidecarStack, IsBoundedWhateverTheHostsLimitAsAnOrdinaryUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can become another user";
  }
  if (widest_host_stack() < 2 * kPastTheBound) {
    GTEST_SKIP() << "this system allows no stack larger than the bound anyway";
  }
  EXPECT_EXIT(as_nobody(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::wasm::confine_stack_test
