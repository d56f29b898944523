// One call of a mail or calendar tool that asks several mailboxes or
// calendars: each job on the runtime's elastic pool at once when there is
// one (each waits on the network, and the bounded blocking pool already
// runs the tool itself), else one after another. Every job runs to its end
// and the answers come back in the order of the jobs, whatever order they
// arrive in.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/runtime.h"
#include "mail/provider.h"

namespace qm::mail {

// `panicked` is the failure a job that threw answers.
template <class T>
std::vector<MailResult<T>> ask_each(
    Runtime* runtime, std::vector<std::function<MailResult<T>(const CancellationToken&)>> jobs,
    const CancellationToken& stop, const std::string& panicked) {
  const auto stopped = [] { return MailError::failure("the tool call was stopped"); };
  std::vector<MailResult<T>> out;
  out.reserve(jobs.size());
  if (!runtime) {
    for (auto& job : jobs) {
      if (stop.cancelled()) {
        out.push_back(Err(stopped()));
      } else {
        out.push_back(job(stop));
      }
    }
    return out;
  }
  std::vector<std::shared_ptr<Pending<MailResult<T>>>> pending;
  pending.reserve(jobs.size());
  for (auto& job : jobs) pending.push_back(runtime->long_task(std::move(job)));
  for (auto& p : pending) {
    auto outcome = p->wait(stop);
    if (outcome.ok()) {
      out.push_back(std::move(outcome).value());
    } else if (outcome.is_panicked()) {
      out.push_back(Err(MailError::failure(panicked)));
    } else {
      out.push_back(Err(stopped()));
    }
  }
  // A call given up on stops what is still running.
  if (stop.cancelled())
    for (auto& p : pending) p->request_stop();
  return out;
}

template <class T>
using Task = std::shared_ptr<Pending<T>>;

// Starts the tasks in order and takes their outcomes in the same order,
// with at most `width` started and not yet taken, so what is taken never
// depends on which task answers first. `take` answers false to end early;
// then, as on `stop`, every task still out is told to stop. True when every
// task was taken.
template <class T>
bool ordered_window(size_t count, size_t width, const std::function<Task<T>(size_t)>& start,
                    const std::function<bool(size_t, StepOutcome<T>&&)>& take,
                    const CancellationToken& stop) {
  std::deque<std::pair<size_t, Task<T>>> window;
  size_t next = 0;
  bool going = true;
  while (going) {
    while (next < count && window.size() < width && !stop.cancelled()) {
      window.emplace_back(next, start(next));
      ++next;
    }
    if (window.empty() || stop.cancelled()) break;
    auto [index, task] = std::move(window.front());
    window.pop_front();
    auto outcome = task->wait(stop);
    if (stop.cancelled()) break;
    going = take(index, std::move(outcome));
  }
  for (auto& [index, task] : window) task->request_stop();
  return going && !stop.cancelled() && next == count;
}

// What became of each thread, in the order of `thread_ids`, from tasks
// taken through `ordered_window`: `error_of` turns what a thread's task
// answered into its error, if any. Stopped part way, each thread not
// answered gets `unanswered`, as its change may or may not have been made.
template <class T>
std::vector<ThreadOutcome> thread_outcomes(
    const std::vector<std::string>& thread_ids, size_t width,
    const std::function<Task<T>(size_t)>& start,
    const std::function<std::optional<std::string>(StepOutcome<T>&&)>& error_of,
    const std::string& unanswered, const CancellationToken& stop) {
  std::vector<ThreadOutcome> outcomes;
  outcomes.reserve(thread_ids.size());
  const bool whole = ordered_window<T>(
      thread_ids.size(), width, start,
      [&](size_t i, StepOutcome<T>&& outcome) {
        outcomes.push_back({thread_ids[i], error_of(std::move(outcome))});
        return true;
      },
      stop);
  if (!whole)
    for (size_t i = outcomes.size(); i < thread_ids.size(); ++i)
      outcomes.push_back({thread_ids[i], unanswered});
  return outcomes;
}

// Runs `fn` on the long pool with a token that the task's stop and the
// runtime's both cancel; `fn` settles the task.
template <class T>
void run_on_long(Runtime& runtime, const Task<T>& task,
                 std::function<void(const CancellationToken&)> fn) {
  runtime.spawn_long(
      [task, fn = std::move(fn)](const CancellationToken& pool) {
        CancellationSource both;
        OnCancel a(pool, [&both] { both.cancel(); });
        OnCancel b(task->job_token(), [&both] { both.cancel(); });
        if (both.cancelled()) {
          task->settle(StepOutcome<T>::cancelled());
          return;
        }
        fn(both.token());
      },
      [task] { task->settle(StepOutcome<T>::cancelled()); });
}

// Runs `fn` once `delay` has passed, without holding a thread meanwhile
// (the runtime's timers by default; a test's own fire when it says).
using MailTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

// The runtime's timers. A stopped runtime fires at once; the waiter's own
// stop ends its wait.
inline MailTimer runtime_timer(Runtime& runtime) {
  return [&runtime](std::chrono::milliseconds delay, std::function<void()> fn) {
    if (runtime.after(delay, [fn](const CancellationToken&) { fn(); }) == 0) fn();
  };
}

// Waits `delay` on the timer, or less when `stop` comes first.
inline void pause_on(const MailTimer& timer, std::chrono::milliseconds delay,
                     const CancellationToken& stop) {
  auto done = std::make_shared<Pending<std::monostate>>();
  timer(delay, [done] { done->settle(StepOutcome<std::monostate>::of({})); });
  done->wait(stop);
}

}  // namespace qm::mail
