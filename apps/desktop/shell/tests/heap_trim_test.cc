// When the heap is trimmed, on a clock the test moves: only after something
// happened and then nothing for the quiet time, once for each busy spell.
// And what a trim hands back under the program's heap policy, watched in a
// probe of its own (heap_probe.cc): this test's allocator is the
// sanitizers'.
#include "heap_trim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qm::desktop::heap_trim_test {
namespace {

using namespace std::chrono_literals;

struct Beat {
  std::chrono::milliseconds at;
  enum class Kind { busy, look } kind;
  bool trims = false;  // for a look
};

TEST(HeapTrimWait, TrimsOnceAfterEachQuietSpell) {
  using K = Beat::Kind;
  struct Case {
    const char* name;
    std::vector<Beat> beats;
  };
  const std::vector<Case> cases = {
      {"nothing happened: never", {{0ms, K::look}, {10000ms, K::look}, {60000ms, K::look}}},
      {"quiet for ten seconds after a message: once",
       {{0ms, K::busy},
        {5000ms, K::look},
        {9999ms, K::look},
        {10000ms, K::look, true},
        {20000ms, K::look},
        {60000ms, K::look}}},
      {"each message starts the quiet time again",
       {{0ms, K::busy},
        {8000ms, K::busy},
        {10000ms, K::look},
        {17999ms, K::look},
        {18000ms, K::look, true}}},
      {"a message after a trim brings another",
       {{0ms, K::busy},
        {10000ms, K::look, true},
        {30000ms, K::busy},
        {35000ms, K::look},
        {40000ms, K::look, true},
        {50000ms, K::look}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeapTrimWait wait;
    const auto start = HeapTrimWait::Clock::time_point{} + 1h;
    for (const auto& b : c.beats) {
      SCOPED_TRACE(std::to_string(b.at.count()) + " ms");
      if (b.kind == K::busy) {
        wait.busy(start + b.at);
      } else {
        EXPECT_EQ(wait.due(start + b.at), b.trims);
      }
    }
  }
}

TEST(HeapTrimWait, ShorterQuietForTests) {
  HeapTrimWait wait(200ms);
  const auto start = HeapTrimWait::Clock::time_point{} + 1h;
  wait.busy(start);
  EXPECT_FALSE(wait.due(start + 199ms));
  EXPECT_TRUE(wait.due(start + 200ms));
  EXPECT_FALSE(wait.due(start + 400ms));
}

TEST(HeapPolicy, WhatThreadsFreedGoesBackWithTheTrim) {
  FILE* probe = popen(QM_HEAP_PROBE_PATH, "r");
  ASSERT_NE(probe, nullptr);
  char line[64] = {};
  const bool answered = std::fgets(line, sizeof line, probe) != nullptr;
  ASSERT_EQ(pclose(probe), 0);
  ASSERT_TRUE(answered);
  // Four threads each allocated and freed 8 MB after a 16 MB buffer had
  // come and gone; what may stay is the allocator's bookkeeping.
  const long kept_kb = std::strtol(line, nullptr, 10);
  EXPECT_LT(kept_kb, 1024) << "kB of the threads' freed heap still resident after the trim";
}

}  // namespace
}  // namespace qm::desktop::heap_trim_test
