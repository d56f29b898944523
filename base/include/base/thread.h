// Threads of the program's own. Every thread the program starts, the
// runtime's pools and timers included, is started here, so that each has
// its name and an alternate signal stack before its body runs: without the
// stack, a stack overflow on it would end the process before the crash
// handlers could leave their line and the crash marker. Threads that
// libraries start for themselves (GTK's, libcurl's resolver) are theirs.
//
// A thread's name is cut to the system's 15 bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace qm {
namespace thread_detail {

struct Name {
  char text[16] = {};
  explicit Name(std::string_view name);
};
// The first thing every thread of ours does: its name, its signal stack.
void enter(const Name& name);

}  // namespace thread_detail

// A thread running `body`; joined (or moved on) by its owner as any other.
template <class F>
std::thread start_thread(std::string_view name, F&& body) {
  return std::thread([name = thread_detail::Name(name), body = std::forward<F>(body)]() mutable {
    thread_detail::enter(name);
    body();
  });
}

// The same as a std::jthread; `body` may take the thread's stop token.
template <class F>
std::jthread start_jthread(std::string_view name, F&& body) {
  return std::jthread([name = thread_detail::Name(name),
                       body = std::forward<F>(body)](std::stop_token stop) mutable {
    thread_detail::enter(name);
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      body(std::move(stop));
    } else {
      body();
    }
  });
}

// Runs `body` on a new thread whose stack is `stack_bytes`, and waits for
// it to end. Fails with the system's words when the thread cannot be made
// (nothing ran then).
Status run_on_new_thread(std::string_view name, size_t stack_bytes, std::function<void()> body);

}  // namespace qm
