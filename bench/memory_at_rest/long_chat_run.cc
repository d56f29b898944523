/*
 * Seeds a chat into a fresh desktop environment, starts the program over it, opens and closes that
 * chat, and hands the process id to the caller's callback after the rest. A step that fails ends
 * the run with false before the callback is reached.
 */
#include "long_chat_run.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "harness.h"
#include "page_steps.h"
#include "seed_child.h"

namespace qm::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kTurns = 66;  // 200 events

}  // namespace

bool after_long_chat(std::chrono::seconds rest, const std::function<void(pid_t)>& read) {
  try {
    testing::DesktopEnvironment env;
    if (!env.keyring()) {
      std::fprintf(stderr, "gnome-keyring-daemon could not start here\n");
      return false;
    }
    const auto seeded = seed_chat(env, kTurns);
    if (!seeded) return false;
    testing::WebDriverSession s(env, {});
    if (s.app_pid() <= 0 || !page_ready(s) || !open_seeded_chat(s, *seeded)) return false;
    std::this_thread::sleep_for(2s);  // as a reader would, before leaving it
    if (!close_seeded_chat(s, *seeded)) return false;
    std::this_thread::sleep_for(rest);
    // Called while the session is still in scope, so the process measured is the one that held the
    // chat. An exception thrown by the callback is also caught below and gives false.
    read(s.app_pid());
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the program could not be driven: %s\n", e.what());
    return false;
  }
}

}  // namespace qm::bench
