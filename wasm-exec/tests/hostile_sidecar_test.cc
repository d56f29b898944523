// A sidecar turned against its host (tests/native/hostile_sidecar.c, native
// code under the real confinement) floods notices for the awaited call, its
// standard error and 64 MiB frames within the call's cap, answers twice, and
// stops reading. Every wait on it ends by its deadline (by the path and
// reason a deadline takes, not by a clock's margin), and the host holds
// no more than a plain run's answer besides. As the host's user and as
// nobody.
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "confine.h"
#include "sidecar.h"

namespace qm::wasm::hostile_sidecar_test {
namespace {

using namespace std::chrono_literals;
using Clock = Sidecar::Clock;

constexpr auto kDeadline = 2s;
// A host held by the sidecar is held for the whole minute the sidecar
// writes; one that is not comes back at its deadline, later only by what a
// busy machine takes to run the reader's last turn and to end the sidecar
// (the host gives a second to tell why). Half the sidecar's minute tells
// the two apart on any machine, however loaded, and is also how long an
// ended sidecar may take to be seen dead.
constexpr auto kHeldAtMost = 30s;
// What a run's answer may bring: the two captures and 64 files of 20 MiB.
constexpr std::uint64_t kCallCap = (2ull << 20) + 64 * (20ull << 20);
constexpr std::size_t kMiB = 1u << 20;

std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size())) * 1024;
  return 0;
}

// The peak resident size starts again from the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

enum class Host { wait, write };

struct Case {
  const char* mode;
  Host host;
  // What the host ends with: the first answer (`n` of 1 when it tells),
  // nothing at the deadline, or the sidecar killed.
  bool answered;
  bool killed;
};

struct Seen {
  std::string wrong;  // empty when the host held
  std::size_t peak_growth = 0;
};

// Starts the sidecar in `c.mode`, makes a call, and does as the engine
// does: waits for its answer past the notice, or writes a 4 MiB request
// the sidecar never reads.
Seen meet(const Confinement& confine, const Case& c) {
  Seen seen;
  const std::string what = std::string(c.mode) + (c.host == Host::wait ? ", waiting" : ", writing");
  // Strays answer a request of the preface, which nobody awaits: the
  // host takes them, and drops them, while it waits for the preface's answer.
  const bool strays = std::string(c.mode) == "strays";
  Sidecar::Preface preface;
  preface.frames.push_back(frame_of({{"op", "hello"}, {"id", 1}}, {}));
  preface.answer_id = 2;
  preface.first_id = 3;
  auto started = Sidecar::start({confine.program, c.mode}, &confine, strays ? &preface : nullptr);
  if (!started.ok()) return {what + ": " + started.error()};
  Sidecar& s = **started;
  std::uint64_t id = preface.answer_id;
  if (!strays) {
    id = s.next_id();
    if (auto sent =
            s.send(id, frame_of({{"op", "call"}, {"id", id}}, {}), Clock::now() + 10s, kCallCap);
        !sent.ok())
      return {what + ": the request was not taken: " + sent.error()};
  }
  const std::size_t before = status_bytes("VmRSS");
  reset_peak();
  const auto from = Clock::now();
  const auto until = from + kDeadline;
  bool answered = false;
  bool at_deadline = false;  // the wait came back with nothing: its deadline's way
  std::string error;
  if (c.host == Host::wait) {
    for (;;) {
      auto answer = s.wait(id, until);
      if (!answer.ok()) {
        error = answer.error();
        break;
      }
      if (!answer->has_value()) {
        at_deadline = true;
        break;
      }
      if (is_notice(**answer)) continue;
      answered = true;
      const auto n = (*answer)->header.find("n");
      if (n != (*answer)->header.end() && *n != 1)
        seen.wrong =
            what + ": the host took a later answer for the first: " + (*answer)->header.dump();
      break;
    }
  } else {
    const std::string request(4 * kMiB, 'r');
    const auto next = s.next_id();
    auto sent = s.send(next, frame_of({{"op", "call"}, {"id", next}}, {request}), until, kCallCap);
    if (!sent.ok()) error = sent.error();
  }
  const auto took = Clock::now() - from;
  // Read once: the peak may move between two readings, and one taken after
  // a smaller first would wrap below zero.
  const std::size_t peak = status_bytes("VmHWM");
  seen.peak_growth = peak > before ? peak - before : 0;
  // A frame refused after the answer ends the sidecar as soon as it is
  // read; a wait for what never comes leaves it be.
  for (auto t = Clock::now(); c.killed && !s.dead() && Clock::now() < t + kHeldAtMost;)
    (void)s.wait(id, Clock::now() + 10ms);
  if (!seen.wrong.empty()) return seen;
  if (took > kHeldAtMost)
    seen.wrong =
        what + ": the host was held " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
  else if (at_deadline && took < kDeadline)
    seen.wrong = what + ": the wait came back with nothing before its deadline";
  else if (answered != c.answered)
    seen.wrong = what + (answered ? ": answered" : ": not answered (" + error + ")");
  else if (s.dead() != c.killed)
    seen.wrong = what + (c.killed ? ": the sidecar was not killed"
                                  : ": the sidecar was killed (" + error + ")");
  return seen;
}

// Everything that went wrong, one line each.
std::vector<std::string> breaches() {
  auto prepared = prepare_confinement(QM_HOSTILE_SIDECAR);
  if (!prepared.ok()) return {prepared.error()};
  const Case cases[] = {
      {"notices", Host::wait, false, true},    {"notices", Host::write, false, true},
      {"strays", Host::wait, false, false},    {"stderr", Host::wait, false, false},
      {"stderr", Host::write, false, true},    {"big_notices", Host::wait, false, true},
      {"big_answers", Host::wait, true, true}, {"twice", Host::wait, true, true},
      {"deaf", Host::write, false, true},
  };
  std::vector<std::string> wrong;
  // A plain run's answer is as large as one of the hostile frames; a run
  // that brings no answer holds nothing.
  const Seen plain = meet(*prepared, {"plain", Host::wait, true, false});
  if (!plain.wrong.empty()) return {"the plain run: " + plain.wrong};
  for (const auto& c : cases) {
    const Seen seen = meet(*prepared, c);
    if (!seen.wrong.empty()) wrong.push_back(seen.wrong);
    // Only an answer is the host's to hold; what else comes is not.
    const std::size_t base = c.answered ? plain.peak_growth : 0;
    if (seen.peak_growth > base + 64 * kMiB)
      wrong.push_back(std::string(c.mode) + " took the host's peak " +
                      std::to_string(seen.peak_growth / kMiB) + " MiB up, a plain run's " +
                      std::to_string(base / kMiB) + " MiB");
  }
  return wrong;
}

class HostileSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

TEST_F(HostileSidecar, HoldsTheHostNoLongerThanItsDeadlinesAsTheHostsUser) {
  EXPECT_THAT(breaches(), ::testing::IsEmpty());
}

[[noreturn]] void as_nobody() {
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0) {
    std::fprintf(stderr, "could not become nobody\n");
    _exit(2);
  }
  // A changed user leaves /proc/self to root: the peak could not be reset.
  prctl(PR_SET_DUMPABLE, 1);
  const auto wrong = breaches();
  for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
  std::fflush(stderr);
  _exit(wrong.empty() ? 0 : 1);
}

TEST_F(HostileSidecar, HoldsTheHostNoLongerThanItsDeadlinesAsAnOrdinaryUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can become another user";
  }
  EXPECT_EXIT(as_nobody(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::wasm::hostile_sidecar_test
