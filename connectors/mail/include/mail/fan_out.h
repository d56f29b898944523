// One call of a mail or calendar tool that asks several mailboxes or
// calendars: each job on the runtime's elastic pool at once when there is
// one (each waits on the network, and the bounded blocking pool already
// runs the tool itself), else one after another. Every job runs to its end
// and the answers come back in the order of the jobs, whatever order they
// arrive in.
#pragma once

#include <functional>
#include <memory>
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

}  // namespace qm::mail
