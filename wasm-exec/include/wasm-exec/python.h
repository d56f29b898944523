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

// One file crossing the sandbox's edge: an input (`name` is its name in
// /inputs) or an output (`name` is its path relative to /work, "/" between
// folders). The workbook tools call it SandboxFile; the runners' own names
// for the two directions are PythonInput and OutputFile.
struct SandboxFile {
  std::string name;
  std::string bytes;

  bool operator==(const SandboxFile&) const = default;
};
using PythonInput = SandboxFile;
using OutputFile = SandboxFile;

// `output_streams` is the workbook tools' name for `output_size`.
enum class StopReason {
  deadline,
  fuel,
  memory,
  output_file,
  output_size,
  output_streams = output_size
};

// "30s wall-clock deadline", "fuel budget", "512MB memory cap",
// "20MB per-output-file cap", "1MB stdout+stderr cap".
std::string_view stop_reason_text(StopReason reason);

namespace outcome {
struct Completed {
  bool operator==(const Completed&) const = default;
};
using Success = Completed;  // the workbook tools' name: exit code 0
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

// The workbook tools' names for the same records.
using ExecutionStatus = ExecutionOutcome;
using PythonExecution = Execution;

// A name an input may have in /inputs: 1 to 255 bytes, not starting with
// ".", only ASCII letters and digits, space and ( ) - . _
bool is_sandbox_file_name(std::string_view name);

class PythonRunner {
 public:
  virtual ~PythonRunner() = default;
  virtual Result<Execution> run(std::string_view script,
                                const std::vector<PythonInput>& inputs) = 0;
};

}  // namespace qm::wasm
