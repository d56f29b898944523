// A sidecar that stops reading, or is stopped outright, holds nothing up
// for longer than the deadline of the request that met it: the write gives
// up and kills it, the keeper kills a stopped one, and the calls after it
// get a new sidecar.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "sidecar.h"
#include "test_files.h"
#include "wasm-exec/frames.h"
#include "wasm-exec/guest.h"

namespace qm::wasm::sidecar_liveness_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The processes the keepers this process started run: its grandchildren
// that have not ended.
std::set<pid_t> grandchildren() {
  std::map<pid_t, pid_t> parent_of;
  std::set<pid_t> live;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const auto pid = static_cast<pid_t>(std::stol(name));
    parent_of[pid] = parent;
    if (state != 'Z' && state != 'X') live.insert(pid);
  }
  std::set<pid_t> found;
  for (pid_t pid : live) {
    const auto keeper = parent_of.find(parent_of[pid]);
    if (keeper != parent_of.end() && keeper->second == getpid()) found.insert(pid);
  }
  return found;
}

std::size_t stop_new(const std::set<pid_t>& before) {
  std::size_t stopped = 0;
  for (pid_t pid : grandchildren())
    if (!before.count(pid) && ::kill(pid, SIGSTOP) == 0) ++stopped;
  return stopped;
}

OutgoingFrame large_request(const std::string& bytes) {
  return frame_of({{"op", "hello"}, {"id", 1}, {"label", "x"}}, {bytes});
}

// A program that never reads its input: a 5 MB request fills the pipe.
TEST(SidecarLiveness, AWriteTheSidecarDoesNotTakeGivesUpAtItsDeadline) {
  auto sidecar = Sidecar::start({"node", "-e", "setInterval(() => {}, 1000)"});
  ASSERT_TRUE(sidecar.ok()) << sidecar.error();
  const std::string bytes(5'000'000, 'x');
  const auto start = Clock::now();
  // A second request, meanwhile, waits no longer than the first one's deadline.
  Result<void> other = Err(std::string("not sent"));
  Clock::duration other_took{};
  std::thread second([&] {
    std::this_thread::sleep_for(200ms);
    const auto t = Clock::now();
    other = (*sidecar)->send(2, frame_of({{"op", "cancel"}, {"call", 1}}, {}), t + 5s);
    other_took = Clock::now() - t;
  });
  auto r = (*sidecar)->send(1, large_request(bytes), start + 1s);
  const auto took = Clock::now() - start;
  second.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the sandbox sidecar did not take the request in time");
  EXPECT_LT(took, 4s);
  EXPECT_TRUE((*sidecar)->dead());
  EXPECT_FALSE(other.ok());
  EXPECT_LT(other_took, 4s);
}

TEST(SidecarLiveness, AStoppedSidecarIsKilledByItsKeeper) {
  const auto before = grandchildren();
  auto sidecar =
      Sidecar::start({"node", "-e", "process.stdin.resume(); setInterval(() => {}, 1000)"});
  ASSERT_TRUE(sidecar.ok()) << sidecar.error();
  std::size_t stopped = 0;
  for (int i = 0; i < 100 && stopped == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    stopped = stop_new(before);
  }
  ASSERT_GT(stopped, 0u);
  // Its end comes as the end of its output, long before anyone's deadline.
  auto answer = (*sidecar)->wait(7, Clock::now() + 30s);
  ASSERT_FALSE(answer.ok()) << "the stopped sidecar was left stopped";
  EXPECT_EQ(answer.error(), "the sandbox sidecar ended unexpectedly");
}

TEST(SidecarLiveness, ACallThatMeetsAStoppedSidecarFailsAndTheNextRuns) {
  GuestEngine::Options options;
  options.start_deadline = 3s;
  auto engine = GuestEngine::create(options);
  const GuestBudget budget{1'000'000'000'000, 20s, 536'870'912};
  const auto before = grandchildren();
  auto echo = engine->compile(testing::guest("echo_stdin"), budget);
  ASSERT_TRUE(echo.ok()) << echo.error();
  GuestWasiContext c = guest_wasi_context();
  c.args = {"guest"};
  c.stdout_capacity = 16;
  c.stdin_bytes = "hello";
  auto first = engine->call(**echo, c, budget);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->stdout_bytes, "hello");
  ASSERT_GT(stop_new(before), 0u);
  const std::string big(5'000'000, 'x');
  GuestWasiContext large = c;
  large.stdin_bytes = big;
  const auto start = Clock::now();
  auto met = engine->call(**echo, large, budget);
  EXPECT_FALSE(met.ok());
  EXPECT_LT(Clock::now() - start, options.start_deadline + 5s);
  auto next = engine->call(**echo, c, budget);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->stdout_bytes, "hello");
  EXPECT_EQ(engine->sidecars_started(), 2u);
}

}  // namespace qm::wasm::sidecar_liveness_test
