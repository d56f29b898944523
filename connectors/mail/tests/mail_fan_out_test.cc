// What became of each thread of a fan-out: errors kept in the order of the
// threads, and a stop part way leaves each thread not answered marked as
// unknown rather than as done or as missing.
#include <gtest/gtest.h>

#include "mail/fan_out.h"

namespace qm::mail::mail_fan_out_test {
namespace {

using Answer = std::optional<std::string>;

// Stands for a thread that got no answer before the stop. It is neither an empty error, which
// would read as done, nor the text of a failed step.
const char* const kUnanswered = "not confirmed";

// Settles the task before handing it out, so a test waits on no other thread and the result
// depends on `thread_outcomes` and its callbacks alone.
Task<Answer> settled_with(StepOutcome<Answer> outcome) {
  auto task = std::make_shared<Pending<Answer>>();
  task->settle(std::move(outcome));
  return task;
}

// Maps one settled step to a thread's error: no value means the thread is done, a text is its
// error, and a panic or a cancellation both become "did not finish". The value is moved out, so an
// outcome can be read this way once.
Answer error_or_failure(StepOutcome<Answer>&& outcome) {
  if (!outcome.ok()) return "did not finish";
  return std::move(outcome.value());
}

TEST(MailFanOut, EachThreadInOrder) {
  const std::vector<std::string> ids = {"t1", "t2", "t3", "t4"};
  std::vector<StepOutcome<Answer>> answers;
  // One answer per id and in the same order, because the start callback finds its answer by index.
  // Each is moved out there, so an index must not be started twice.
  answers.push_back(StepOutcome<Answer>::of(std::nullopt));
  answers.push_back(StepOutcome<Answer>::of("label gone"));
  answers.push_back(StepOutcome<Answer>::panicked("boom"));
  answers.push_back(StepOutcome<Answer>::cancelled());
  CancellationSource stop;
  const auto outcomes = thread_outcomes<Answer>(
      ids, 2, [&](size_t i) { return settled_with(std::move(answers[i])); }, error_or_failure,
      kUnanswered, stop.token());
  const std::vector<ThreadOutcome> expected = {{"t1", std::nullopt},
                                               {"t2", "label gone"},
                                               {"t3", "did not finish"},
                                               {"t4", "did not finish"}};
  EXPECT_EQ(outcomes, expected);
}

TEST(MailFanOut, StoppedPartWayMarksTheRestUnknown) {
  const std::vector<std::string> ids = {"t1", "t2", "t3"};
  CancellationSource stop;
  // The stop comes while the first outcome is being read. The text "late" returned after
  // `cancel()` still counts for t1, while t2 and t3 become unknown although their tasks would have
  // settled at once.
  const auto outcomes = thread_outcomes<Answer>(
      ids, 1, [&](size_t) { return settled_with(StepOutcome<Answer>::of("late")); },
      [&](StepOutcome<Answer>&& outcome) {
        stop.cancel();
        return error_or_failure(std::move(outcome));
      },
      kUnanswered, stop.token());
  const std::vector<ThreadOutcome> expected = {
      {"t1", "late"}, {"t2", kUnanswered}, {"t3", kUnanswered}};
  EXPECT_EQ(outcomes, expected);
}

// With no ids there is nothing to report, so the list is empty rather than holding a placeholder.
TEST(MailFanOut, NoThreads) {
  CancellationSource stop;
  const auto outcomes = thread_outcomes<Answer>(
      {}, 4, [](size_t) { return settled_with(StepOutcome<Answer>::of(std::nullopt)); },
      error_or_failure, kUnanswered, stop.token());
  EXPECT_TRUE(outcomes.empty());
}

}  // namespace
}  // namespace qm::mail::mail_fan_out_test
