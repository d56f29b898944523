// run_python's body: the argument and path checks, the run, the outcome
// texts, inspection of every declared output before anything is written,
// and the writes through the same operations every writing tool uses.
#include <sys/stat.h>

#include <variant>

#include "base/quote.h"
#include "core/paths.h"
#include "core/tool_arguments.h"
#include "core/untrusted.h"
#include "tools/atomic_write.h"
#include "tools/paths.h"
#include "tools/stop_check.h"
#include "tools/trash.h"
#include "xlsx/inspect.h"
#include "xlsx/package.h"
#include "xlsx/python_tool.h"

namespace qm::xlsx {
namespace {

// One checked entry of output_files. The name ties the entry to the file the script leaves under
// /work/, so run_workbook_python keeps names unique across the list.
struct DeclaredOutput {
  std::string name;          // what the script must write under /work/
  std::string destination;   // resolved, absolute
  std::string display_path;  // the entry with "/" for every backslash
  // Set by check_output before the script runs; the write loop uses it to choose between replacing
  // a file and creating one.
  bool existed = false;
};

// Empty when the path has no components or its last one is not a normal name. extension_of then
// finds no dot and reports none, and check_output refuses an empty name.
std::string last_component(std::string_view path) {
  const auto parts = tools::split_path(path);
  if (parts.empty() || parts.back().kind != tools::ComponentKind::normal) return {};
  return parts.back().text;
}

// The text after the last "." of the last component, exactly as written;
// none without a dot.
std::optional<std::string> extension_of(std::string_view rel) {
  // "report.v2.xlsx" gives "xlsx" and "Book.XLSX" gives "XLSX", which check_output refuses because
  // its comparison is exact. A name ending in a dot gives an empty extension, not none.
  const std::string name = last_component(rel);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return name.substr(dot + 1);
}

// Checks one entry without touching the disk beyond a stat. With replace set, a destination that
// does not exist yet is still accepted and will be created.
tools::TResult<DeclaredOutput> check_output(const tools::ToolContext& ctx, const Json& entry,
                                            bool replace) {
  using tools::Error;
  // The entry is a bare array element, so it is put under a "path" key to pass through the same
  // argument check as a named path.
  auto rel = tools::required_relative_path_arg(Json{{"path", entry}}, "path");
  if (!rel) return Err(rel.error());
  // An optional without a value never equals a string, so a name without a dot is refused by this
  // same test.
  if (extension_of(*rel) != "xlsx") return Err(Error::plain("output files must end in .xlsx"));
  auto destination = tools::resolve_new_file_path(tools::ProjectPaths::from_scope(ctx.scope), *rel);
  if (!destination) return Err(destination.error());
  DeclaredOutput out{{}, *destination, core::slash_path(*rel), false};
  struct stat st;
  // A stat that succeeds means something already stands at the destination. Otherwise existed
  // stays false and the output later goes through write_new_file_atomically.
  if (::stat(destination->c_str(), &st) == 0) {
    if (!replace)
      return Err(Error::plain(
          "destination exists; choose a versioned filename, or set replace to true to update it: " +
          *rel));
    // Even with replace set, a directory or other non-regular file is refused, and so is platform
    // metadata.
    if (!S_ISREG(st.st_mode) || !tools::is_not_platform_metadata(*destination))
      return Err(Error::plain("only existing project workbooks can be replaced: " + *rel));
    out.existed = true;
  }
  out.name = last_component(*rel);
  if (out.name.empty()) return Err(Error::plain("output has no file name"));
  // The script has to write this very name under /work/, so a name the sandbox cannot map is
  // refused now and not after a wasted run.
  if (!wasm::is_sandbox_file_name(out.name))
    return Err(Error::plain("output file name cannot be mapped into the sandbox: " + out.name));
  return out;
}

// The error member of a run that yielded no workbook, or none on success.
std::optional<std::string> outcome_error(const wasm::ExecutionStatus& status) {
  // std::visit compiles only if every alternative of the status has an overload here, so a new
  // kind of outcome must be given its text.
  struct Visitor {
    std::optional<std::string> operator()(const wasm::outcome::Success&) const {
      return std::nullopt;
    }
    // The cast turns a code held as 4294967295 into -1.
    std::optional<std::string> operator()(const wasm::outcome::Exited& e) const {
      // The script's exit code is a signed 32-bit number.
      return "Python exited with code " + std::to_string(static_cast<int32_t>(e.code));
    }
    std::optional<std::string> operator()(const wasm::outcome::Stopped& s) const {
      return "execution was stopped at the " + std::string(wasm::stop_reason_text(s.reason));
    }
    std::optional<std::string> operator()(const wasm::outcome::Trapped& t) const {
      return "execution trapped: " + t.message;
    }
  };
  return std::visit(Visitor{}, status);
}

// An empty list gives "[]", which tells the reader of the error that the script wrote nothing.
// Names pass through quote_for_message because the script chose them.
std::string produced_list(const std::vector<wasm::SandboxFile>& files) {
  std::string list = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) list += ", ";
    list += quote_for_message(files[i].name);
  }
  return list + "]";
}

// Finds a file by exact name, or returns null. The pointer leads into the vector, so it holds only
// until the vector is changed. It serves both to spot duplicate inputs and to find declared
// outputs.
const wasm::SandboxFile* produced(const std::vector<wasm::SandboxFile>& files,
                                  std::string_view name) {
  for (const auto& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

// For failures after the script ran: the result is an output with ok false and not an Err, so the
// script's streams, hash and fuel reach the model beside the error.
tools::ToolOutput failed_run(Json content, std::string error,
                             std::vector<core::Provenance> provenance) {
  content["error"] = std::move(error);
  tools::ToolOutput out;
  out.content = std::move(content);
  out.ok = false;
  out.provenance = std::move(provenance);
  return out;
}

class RunPythonTool final : public tools::BasicTool {
 public:
  explicit RunPythonTool(std::shared_ptr<wasm::PythonRunner> runner) : runner_(std::move(runner)) {}

  core::ToolEffect effect() const override { return core::ToolEffect::create_or_update; }
  // The answer depends on the call's arguments. run_workbook_python reads the flag through the
  // same function, so both agree on which calls count as replacing.
  bool overwrites(const tools::ToolContext&, const Json& args) const override {
    return tools::replace_arg_overwrites(args);
  }
  // The lambda holds its own share of the runner and owns the context and arguments, so the work
  // does not depend on this object or the caller's values staying alive.
  tools::ToolResult call(tools::ToolContext ctx, Json args, CancellationToken stop) override {
    return tools::run_tool_blocking(
        [runner = runner_, ctx = std::move(ctx), args = std::move(args), stop] {
          return run_workbook_python(*runner, ctx, args, stop);
        },
        stop);
  }

 protected:
  std::string name() const override { return "run_python"; }
  // These limits and rules are only stated here, not enforced; a change to the runner's or the
  // inspection's rules needs this text changed too.
  std::string description() const override {
    return "Run Python (openpyxl available) in an offline WASI sandbox to produce .xlsx files. "
           "Copies of the "
           "listed project files appear under /inputs/ (read-only); write each declared output to "
           "/work/<filename>. No network, 30s limit; outputs are validated (no macros, hyperlinks, "
           "or external "
           "references; formula allowlist) before landing. Outputs must be new files unless "
           "replace is true: "
           "replacing pauses for the user's explicit approval and moves the previous version to "
           "the "
           "recoverable project trash.";
  }
  // replace may be null, so a caller can name it and still leave it unset. run_workbook_python
  // checks the types of code, inputs and output_files again for itself.
  Json input_schema() const override {
    return core::object_schema(
        {{"code",
          {{"type", "string"},
           {"description",
            "Python source. Read from /inputs/, write output workbooks to /work/."}}},
         {"inputs",
          {{"type", "array"},
           {"items", {{"type", "string"}}},
           {"description",
            "Project-relative files to copy into /inputs/. To edit a workbook, list it here, read "
            "it from "
            "/inputs/, and declare the same path in output_files with replace true."}}},
         {"output_files",
          {{"type", "array"},
           {"items", {{"type", "string"}}},
           {"description",
            "Project-relative .xlsx paths; each must be written to /work/<filename>. Without "
            "replace, each "
            "must not already exist."}}},
         {"replace",
          {{"type", Json::array({"boolean", "null"})},
           {"description",
            "Set true to allow output_files to overwrite existing workbooks. Pauses for the user's "
            "explicit "
            "approval; each previous version is moved to .quenmoor/trash first."}}}},
        {"code", "inputs", "output_files", "replace"});
  }

 private:
  const std::shared_ptr<wasm::PythonRunner> runner_;
};

}  // namespace

// Clipping comes before wrapping, so the cut falls in the script's own text and cannot remove part
// of the wrapper.
Json python_output_streams(std::string_view stdout_text, std::string_view stderr_text) {
  return Json{{"stderr", core::wrap_untrusted("python-output", {}, clip_output_text(stderr_text))},
              {"stdout", core::wrap_untrusted("python-output", {}, clip_output_text(stdout_text))}};
}

// Bad arguments, a runner that fails and a failed write return Err. A script that ends badly, or
// whose outputs are absent or invalid, returns failed_run's output instead.
tools::ToolResult run_workbook_python(wasm::PythonRunner& runner, const tools::ToolContext& ctx,
                                      const Json& args, const CancellationToken& stop) {
  // Arguments that are not an object leave this pointer null and end the call here, so the later
  // lookups can rely on having an object.
  const Json* code = args.is_object() && args.contains("code") ? &args["code"] : nullptr;
  if (code == nullptr || !code->is_string()) return Err(std::string("missing code"));
  // A reference into args, not a copy; args has to stay unchanged until the run and the hash are
  // done.
  const std::string& script = code->get_ref<const std::string&>();
  if (script.size() > kMaxCodeBytes) return Err(std::string("code exceeds 256 KB"));

  // Every input is read and checked before the outputs are looked at.
  const Json* inputs = args.contains("inputs") ? &args["inputs"] : nullptr;
  if (inputs == nullptr || !inputs->is_array()) return Err(std::string("missing inputs"));
  std::vector<wasm::SandboxFile> files;
  std::vector<core::Provenance> provenance;
  Json input_names = Json::array();
  for (const Json& entry : *inputs) {
    auto staged = stage_python_inputs(ctx, entry);
    if (!staged) return Err(staged.error().message);
    // All inputs land in the one folder /inputs/, where a second file of the same name would
    // collide with the first.
    if (produced(files, staged->name) != nullptr)
      return Err("two inputs share the file name " + staged->name + "; rename one first");
    // The name is copied here, before it is moved into files below.
    input_names.push_back(staged->name);
    provenance.push_back(std::move(staged->provenance));
    files.push_back({std::move(staged->name), std::move(staged->bytes)});
  }

  const Json* outputs = args.contains("output_files") ? &args["output_files"] : nullptr;
  if (outputs == nullptr || !outputs->is_array()) return Err(std::string("missing output_files"));
  if (outputs->empty()) return Err(std::string("declare at least one output file"));
  const bool replace = tools::replace_arg_overwrites(args);
  // Approval is checked before any output is examined and before the script runs, so an unapproved
  // replacement costs nothing.
  if (replace) {
    auto approved = tools::check_card_approval(ctx, "Replacing a file");
    if (!approved) return Err(std::move(approved).error());
  }
  std::vector<DeclaredOutput> declared;
  for (const Json& entry : *outputs) {
    auto output = check_output(ctx, entry, replace);
    if (!output) return Err(output.error().message);
    // Names are compared, not destinations: "a/r.xlsx" and "b/r.xlsx" are different files in the
    // project but would both be /work/r.xlsx.
    for (const auto& earlier : declared)
      if (earlier.name == output->name)
        return Err("two outputs share the file name " + output->name);
    declared.push_back(std::move(*output));
  }

  // Staging the inputs can take time, so a stop that arrived meanwhile is honoured before the run
  // starts.
  if (auto running = tools::not_stopped(stop); !running) return Err(std::move(running).error());
  auto run = runner.run(script, files);
  // This is the runner itself failing. A script that exits, traps or is stopped still gives an
  // execution, judged by outcome_error below.
  if (!run) return Err(std::move(run).error());
  const wasm::PythonExecution& execution = *run;

  // Built before the outcome is judged, so failed and successful runs alike carry the streams, the
  // hash and the fuel.
  Json content = python_output_streams(execution.stdout_text, execution.stderr_text);
  content["code_sha256"] = tools::sha256_hex(script);
  content["fuel_used"] = execution.fuel_used;
  if (auto error = outcome_error(execution.outcome))
    return failed_run(std::move(content), std::move(*error), std::move(provenance));

  // Every declared output must pass before any of them is written.
  std::vector<std::string> accepted;
  for (const auto& output : declared) {
    const wasm::SandboxFile* file = produced(execution.files, output.name);
    if (file == nullptr) {
      return failed_run(std::move(content),
                        "the code did not write /work/" + output.name + "; it produced " +
                            produced_list(execution.files),
                        std::move(provenance));
    }
    auto inspected = inspect_workbook(file->bytes);
    if (!inspected) {
      return failed_run(
          std::move(content),
          output.name + " failed validation and was discarded: " + inspected.error().message,
          std::move(provenance));
    }
    // accepted[i] belongs to declared[i], which the write loop relies on. What is kept, and later
    // hashed and written, is the inspection's result and not the script's raw bytes.
    accepted.push_back(std::move(*inspected));
  }

  // A write that fails after others landed says which did, so the model is
  // not left believing nothing was written.
  Json written = Json::array();
  std::string written_paths;
  // Captures by reference, so it sees the paths written up to the moment of failure.
  auto write_failed = [&](std::string error) -> tools::ToolResult {
    if (!written_paths.empty()) error += "; already written: " + written_paths;
    return Err(std::move(error));
  };
  bool updated = false;
  for (size_t i = 0; i < declared.size(); ++i) {
    const DeclaredOutput& output = declared[i];
    const std::string& bytes = accepted[i];
    Json file = {{"bytes", bytes.size()},
                 {"path", output.display_path},
                 {"sha256", tools::sha256_hex(bytes)},
                 {"validated", true}};
    // Tested before each write: a stop between two outputs leaves the earlier ones in place, and
    // the error names them.
    if (auto running = tools::not_stopped(stop); !running)
      return write_failed(std::move(running).error());
    if (output.existed) {
      auto previous =
          tools::replace_file_keeping_previous(ctx.scope.root, output.destination, bytes);
      if (!previous) return write_failed(previous.error().message);
      file["previous_version"] = *previous;
      file["replaced"] = true;
      // One replacement is enough to make the final status "updated", even if other outputs were
      // new.
      updated = true;
    } else if (auto created = tools::write_new_file_atomically(output.destination, bytes);
               !created) {
      return write_failed(created.error().message);
    }
    // Recorded only once the write has succeeded, so neither list names a file that did not land.
    written.push_back(std::move(file));
    written_paths += (written_paths.empty() ? "" : ", ") + output.display_path;
  }

  // Extra files the script wrote do not fail the run; their names are reported and their contents
  // dropped.
  Json discarded = Json::array();
  for (const auto& f : execution.files) {
    bool named = false;
    for (const auto& output : declared) named = named || output.name == f.name;
    if (!named) discarded.push_back(f.name);
  }
  if (!discarded.empty()) content["discarded_undeclared_outputs"] = std::move(discarded);
  content["files"] = std::move(written);
  content["inputs"] = std::move(input_names);
  content["status"] = updated ? "updated" : "created";
  tools::ToolOutput out = tools::plain_output(std::move(content));
  out.provenance = std::move(provenance);
  return out;
}

std::shared_ptr<core::Tool> make_run_python_tool(std::shared_ptr<wasm::PythonRunner> runner) {
  return std::make_shared<RunPythonTool>(std::move(runner));
}

}  // namespace qm::xlsx
