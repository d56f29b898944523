// The Python runner of replay sessions: offline, it runs nothing and
// touches no folder; it only gives back executions recorded under the key
// of their script and inputs. Its table never changes after construction,
// so calls from several threads need no lock.
#pragma once

#include <map>
#include <string>

#include "wasm-exec/python.h"

namespace qm::wasm {

// Lowercase hex SHA-256 of the script's bytes followed, for each input in
// order, by 0x00, its name, 0x00 and the 32 raw bytes of its bytes' SHA-256.
std::string execution_key(std::string_view script, const std::vector<PythonInput>& inputs);

class ReplayPythonRunner : public PythonRunner {
 public:
  ReplayPythonRunner() = default;
  explicit ReplayPythonRunner(std::map<std::string, Execution> recorded)
      : recorded_(std::move(recorded)) {}

  // A copy of the recorded execution, or "replay sessions are offline and
  // only return recorded executions". None of the live runner's checks is made.
  Result<Execution> run(std::string_view script, const std::vector<PythonInput>& inputs) override;

 private:
  const std::map<std::string, Execution> recorded_{};
};

}  // namespace qm::wasm
