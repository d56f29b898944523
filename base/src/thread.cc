/*
 * Runs a function on a new thread with a chosen stack size and blocks until it returns. The name
 * and body sit in a struct on the caller's stack, which the join keeps alive for as long as the
 * thread uses it. The thread prepares its signal stack and name before the body starts.
 */
#include "base/thread.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/signal_stack.h"

namespace qm {
namespace thread_detail {

// Copies at most one byte less than the buffer holds; a longer name is cut.
Name::Name(std::string_view name) {
  const size_t n = std::min(name.size(), sizeof text - 1);
  std::memcpy(text, name.data(), n);
}

void enter(const Name& name) {
  // The stack first: whoever finds the thread by its name finds it ready to
  // report a fault.
  use_alternate_signal_stack();
  if (name.text[0] != '\0') (void)pthread_setname_np(pthread_self(), name.text);
}

}  // namespace thread_detail

namespace {

struct NewThread {
  thread_detail::Name name;
  std::function<void()> body;
};

void* run_new_thread(void* data) {
  auto* thread = static_cast<NewThread*>(data);
  thread_detail::enter(thread->name);
  thread->body();
  return nullptr;
}

}  // namespace

Status run_on_new_thread(std::string_view name, size_t stack_bytes, std::function<void()> body) {
  NewThread thread{thread_detail::Name(name), std::move(body)};
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return Err(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t id{};
  // A refused stack size skips the creation, so the body does not run.
  if (rc == 0) rc = pthread_create(&id, &attr, run_new_thread, &thread);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Err(std::string(std::strerror(rc)));
  pthread_join(id, nullptr);
  return {};
}

}  // namespace qm
