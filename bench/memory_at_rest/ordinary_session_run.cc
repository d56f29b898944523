/*
 * Drives one program process through a whole session and calls back twice with its pid: once after
 * the first rest and once after the closing quiet spell. Both readings come from the same process,
 * so they can be set against each other. If a step of the session fails, the end of the program's
 * log goes to standard error and the second callback is not made.
 */
#include "ordinary_session_run.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "harness.h"
#include "page_steps.h"
#include "seed_child.h"

namespace qm::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kTurns = 666;  // 2,000 events
constexpr int kRuns = 3;

bool session(testing::WebDriverSession& s, const SeededChat& seeded) {
  if (!open_seeded_chat(s, seeded) || !scroll_to_first_turn(s)) return false;
  std::this_thread::sleep_for(2s);  // as a reader would, before leaving it
  if (!close_seeded_chat(s, seeded)) return false;
  // The demonstration's script reads the workbook and totals it in the
  // sandbox; each run is a run_python call, its output approved.
  for (int run = 1; run <= kRuns; ++run) {
    // The run number is also the number of replies to wait for, because ask counts matches over
    // the whole chat. With a fixed 1, the second run would be satisfied by the first run's reply
    // and return before its own turn had ended.
    if (!ask(s, "total the invoices", "It printed:", run)) return false;
  }
  return preview_file(s, "Letter to client.docx");
}

// What the program said last, to show why a step did not come.
std::string log_tail(const testing::DesktopEnvironment& env) {
  std::filesystem::path newest;
  std::error_code ec;
  // With the error code passed, a log folder that cannot be opened gives an empty loop instead of
  // an exception. The path then stays empty, the stream fails to open and the result is an empty
  // string.
  for (const auto& f :
       std::filesystem::directory_iterator(env.home() / "data" / "Tolvane Co" / "logs", ec)) {
    if (newest.empty() || f.last_write_time() > std::filesystem::last_write_time(newest))
      newest = f.path();
  }
  std::ifstream in(newest, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kShown = 4000;
  // Keeps the last 4000 bytes: a log of 10000 bytes is cut at offset 6000, a shorter one is
  // returned whole.
  return text.size() > kShown ? text.substr(text.size() - kShown) : text;
}

}  // namespace

bool after_ordinary_session(const std::string& router, const std::string& token,
                            std::chrono::seconds rest, std::chrono::seconds quiet,
                            const SessionReadings& read) {
  try {
    testing::DesktopEnvironment env;
    if (!env.keyring()) {
      std::fprintf(stderr, "gnome-keyring-daemon could not start here\n");
      return false;
    }
    env.set("QUENMOOR_TEST_ROUTER_URL", router);
    env.set("QUENMOOR_TEST_ROUTER_TOKEN", token);
    const auto seeded = seed_chat(env, kTurns);
    if (!seeded) return false;
    testing::WebDriverSession s(env, {});
    if (s.app_pid() <= 0 || !page_ready(s)) return false;
    std::this_thread::sleep_for(rest);
    read.at_rest(s.app_pid());
    if (!session(s, *seeded)) {
      std::fprintf(stderr, "the end of the program's log:\n%s\n", log_tail(env).c_str());
      return false;
    }
    std::this_thread::sleep_for(quiet);
    read.after(s.app_pid());
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the program could not be driven: %s\n", e.what());
    return false;
  }
}

}  // namespace qm::bench
