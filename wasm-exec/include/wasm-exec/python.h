// Running a Python script in the sandbox: the inputs a caller gives, the
// Execution it gets back, and the PythonRunner interface that the live
// runner and the replay runner both implement. A script's own failures
// (exit code, trap, limits) are outcomes of an Execution, not errors; an
// error means the run was not set up or the host failed. Runners are shared
// and usable from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qm::wasm {

struct PythonInput {
  std::string name;
  std::string bytes;
};

struct OutputFile {
  std::string path;  // relative to /work, "/" between folders
  std::string bytes;

  bool operator==(const OutputFile&) const = default;
};

enum class StopReason { deadline, fuel, memory, output_file, output_size };

// "30s wall-clock deadline", "fuel budget", "512MB memory cap",
// "20MB per-output-file cap", "1MB stdout+stderr cap".
std::string_view stop_reason_text(StopReason reason);

namespace outcome {
struct Completed {
  bool operator==(const Completed&) const = default;
};
struct Exited {
  std::uint32_t code = 0;
  bool operator==(const Exited&) const = default;
};
struct Stopped {
  StopReason reason = StopReason::deadline;
  bool operator==(const Stopped&) const = default;
};
struct Trapped {
  std::string message;
  bool operator==(const Trapped&) const = default;
};
}  // namespace outcome

using ExecutionOutcome =
    std::variant<outcome::Completed, outcome::Exited, outcome::Stopped, outcome::Trapped>;

struct Execution {
  std::string stdout_text;  // decoded as UTF-8, bad bytes as U+FFFD
  std::string stderr_text;
  std::vector<OutputFile> files;  // empty unless completed
  ExecutionOutcome outcome;
  std::uint64_t fuel_used = 0;

  bool operator==(const Execution&) const = default;
};

class PythonRunner {
 public:
  virtual ~PythonRunner() = default;
  virtual Result<Execution> run(std::string_view script,
                                const std::vector<PythonInput>& inputs) = 0;
};

}  // namespace qm::wasm
