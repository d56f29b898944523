#include "bench/process_cpu.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

namespace qm::bench::process_cpu_test {
namespace {

void spin(double cpu_seconds) {
  const double start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
  volatile unsigned x = 0;
  // Reading the clock is a system call; most of the time goes to the sums.
  while (clock_seconds(CLOCK_THREAD_CPUTIME_ID) - start < cpu_seconds)
    for (int i = 0; i < 100000; ++i) x = x + 1;
}

// A child that spins, has a grandchild that spins too (its name holding
// the characters that end a name in /proc's stat line), says so, and both
// wait until `release` closes.
pid_t spinning_family(const int (&ready)[2], const int (&release)[2]) {
  const pid_t child = fork();
  if (child != 0) return child;
  close(ready[0]);
  close(release[1]);
  const int ready_fd = ready[1], release_fd = release[0];
  const pid_t grandchild = fork();
  prctl(PR_SET_NAME, grandchild == 0 ? "a) b (c" : "spinner");
  spin(0.1);
  char byte = 'x';
  if (write(ready_fd, &byte, 1) != 1) _exit(1);
  (void)!read(release_fd, &byte, 1);
  if (grandchild > 0) waitpid(grandchild, nullptr, 0);
  _exit(0);
}

TEST(DescendantsCpu, CountsChildrenAndGrandchildrenButNotThisProcess) {
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const double before = descendants_cpu_seconds();
  const pid_t child = spinning_family(ready, release);
  ASSERT_GT(child, 0);
  close(ready[1]);
  close(release[0]);
  char bytes[2];
  ASSERT_EQ(read(ready[0], bytes, 1), 1);
  ASSERT_EQ(read(ready[0], bytes + 1, 1), 1);
  const double both = descendants_cpu_seconds() - before;
  EXPECT_GE(both, 0.17);  // two times 0.1 s, in 0.01 s ticks
  EXPECT_LT(both, 1.0);
  close(release[1]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  close(ready[0]);
  spin(0.1);  // this process's own time never counts
  EXPECT_LT(descendants_cpu_seconds() - before, 0.05);
}

// A child works until its own processor clock is halfway between two 10 ms
// ticks and says what that clock read: ticks would be 5 ms off, the
// process's clock agrees with the child's own to well under that.
TEST(DescendantsCpu, ReadsFinerThanClockTicks) {
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const double before = descendants_cpu_seconds();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    const double now = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double target = (std::floor(now / 0.01) + 1) * 0.01 + 0.005;
    volatile unsigned x = 0;
    while (clock_seconds(CLOCK_PROCESS_CPUTIME_ID) < target)
      for (int i = 0; i < 10000; ++i) x = x + 1;
    const double reached = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    if (write(ready[1], &reached, sizeof reached) != sizeof reached) _exit(1);
    char byte = 0;
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  double reached = 0;
  ASSERT_EQ(read(ready[0], &reached, sizeof reached), static_cast<ssize_t>(sizeof reached));
  const double used = descendants_cpu_seconds() - before;
  close(release[1]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  close(ready[0]);
  EXPECT_NEAR(used, reached, 0.002);
}

}  // namespace
}  // namespace qm::bench::process_cpu_test
