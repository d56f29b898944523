// Runs a program with one switch, no input and the caller's environment,
// and gives back what it printed on standard output (at most `cap` bytes)
// and how it ended, killing it once `limit` has passed. Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qm::updates {

struct ProbeOutcome {
  bool started = false;
  bool exited = false;  // ended by itself, not by a signal or the time limit
  int exit_code = -1;
  std::string output;
};

ProbeOutcome run_probe(const std::string& program, const std::string& argument,
                       std::chrono::milliseconds limit, size_t cap = 4096);

}  // namespace qm::updates
