// run_python: the model's tool for producing workbooks. A script runs in
// the Python sandbox with copies of the listed project files under
// /inputs/; of what it leaves in /work/, only the declared .xlsx outputs
// are taken, each passes inspect_workbook, and only then are the
// normalised packages written into the project: as new files, or with
// `replace` true and the user's approval over existing workbooks, whose
// previous versions go to the project trash. Everything else the script
// left is discarded and named in the result.
//
// The tool object holds only the turn's shared runner; each call runs on
// the engine's blocking worker and keeps nothing afterwards. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "core/tool.h"
#include "tools/tool_frame.h"
#include "wasm-exec/python.h"
#include "xlsx/reader.h"

namespace qm::xlsx {

inline constexpr uint64_t kMaxCodeBytes = 262'144;
inline constexpr uint64_t kMaxStagedInputBytes = 20'971'520;

// One `inputs` entry made ready for the sandbox.
struct StagedInput {
  std::string name;             // the file's name under /inputs/
  std::string bytes;            // what the sandbox gets (a workbook re-packed)
  core::Provenance provenance;  // the resolved path, the digest of the bytes on disk
};

// Reads one `inputs` entry (a JSON value; the recipe executor and the
// dashboards' refresh steps call this too): a plain relative path to a
// regular project file other than .DS_Store, at most 20 MiB, whose name
// the sandbox can hold. A name ending in ".xlsx" in any letter case is a
// workbook: refused when it holds a macro project, then re-packed
// ("preparing {name} for the sandbox" above the cause). Refusals carry the
// entry as given: "input is not a readable project file: {path}", "input
// {path} exceeds 20 MB" (also when the file grows past the cap while it is
// read), "input file name cannot be mapped into the sandbox: {name}", and
// the path checks' own sentences. Reads the file; writes nothing.
XResult<StagedInput> stage_python_inputs(const tools::ToolContext& ctx, const Json& entry);

// A fresh archive holding every entry of the package in its order, each
// with the stored entry settings and nothing else of its stored form; the
// ZIP reader's error, "workbook has too many entries", or "workbook entry
// expands beyond the safety limit" for an entry declaring over 100 MiB.
XResult<std::string> repack_sandbox_workbook(std::string_view bytes);

// {"stderr", "stdout"}: each stream clipped to 10,000 characters, then
// wrapped as untrusted "python-output".
Json python_output_streams(std::string_view stdout_text, std::string_view stderr_text);

// The body: arguments `code`, `inputs`, `output_files`, `replace`. An error
// when the call was refused or a write failed; an output with `ok` false
// when the script ran but yielded no acceptable workbook (nothing written);
// otherwise the written files. The provenance lists every staged input.
// `stop` is asked before the run and right before each write.
tools::ToolResult run_workbook_python(wasm::PythonRunner& runner, const tools::ToolContext& ctx,
                                      const Json& args, const CancellationToken& stop);

std::shared_ptr<core::Tool> make_run_python_tool(std::shared_ptr<wasm::PythonRunner> runner);

}  // namespace qm::xlsx
