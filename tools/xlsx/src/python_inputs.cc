// The inputs of run_python: project files read under their caps and made
// ready for the sandbox, workbooks re-packed so that nothing of a package's
// stored form but its entries' names and contents reaches the script.
#include <sys/stat.h>

#include "base/ascii.h"
#include "base/file_ops.h"
#include "base/unicode.h"
#include "package_copy.h"
#include "tools/paths.h"
#include "xlsx/package.h"
#include "xlsx/python_tool.h"

namespace qm::xlsx {
namespace {

std::string last_component(std::string_view path) {
  const auto parts = tools::split_path(path);
  if (parts.empty() || parts.back().kind != tools::ComponentKind::normal) return {};
  return parts.back().text;
}

// "Data.XLSX" is as much a workbook as "data.xlsx".
bool is_workbook_name(std::string_view name) {
  return name.size() >= 5 && ascii_iequals(name.substr(name.size() - 5), ".xlsx");
}

}  // namespace

XResult<StagedInput> stage_python_inputs(const tools::ToolContext& ctx, const Json& entry) {
  auto rel = tools::required_relative_path_arg(Json{{"path", entry}}, "path");
  if (!rel) return fail(rel.error().message);
  auto resolved = tools::resolve_project_path(tools::ProjectPaths::from_scope(ctx.scope), *rel);
  if (!resolved) return fail(resolved.error().message);

  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !tools::is_not_platform_metadata(*resolved))
    return fail("input is not a readable project file: " + *rel);
  const std::string too_big = "input " + *rel + " exceeds 20 MB";
  if (static_cast<uint64_t>(st.st_size) > kMaxStagedInputBytes) return fail(too_big);
  // The file may grow after its size was read: never take more than the cap.
  auto bytes = file_ops().read_regular(*resolved, kMaxStagedInputBytes);
  if (!bytes) {
    if (bytes.error() == FileOpsErrc::over_cap) return fail(too_big);
    return fail(tools::from_file_error(bytes.error()).message);
  }

  StagedInput staged;
  staged.name = last_component(*resolved);
  if (staged.name.empty()) return fail("input has no file name");
  if (!wasm::is_sandbox_file_name(staged.name))
    return fail("input file name cannot be mapped into the sandbox: " + staged.name);
  staged.provenance = {unicode::lossy(*resolved), tools::sha256_hex(*bytes), std::nullopt};
  staged.bytes = std::move(*bytes);
  if (is_workbook_name(staged.name)) {
    if (auto vba = reject_vba_project(staged.bytes); !vba) return Err(std::move(vba).error());
    auto repacked = repack_sandbox_workbook(staged.bytes);
    if (!repacked)
      return fail_with_cause("preparing " + staged.name + " for the sandbox",
                             std::move(repacked).error());
    staged.bytes = std::move(*repacked);
  }
  return staged;
}

XResult<std::string> repack_sandbox_workbook(std::string_view bytes) {
  auto archive = open_workbook_archive(bytes);
  if (!archive) return Err(std::move(archive).error());
  return copy_package(
      **archive, [](const std::string&, std::string_view) -> XResult<std::optional<std::string>> {
        return std::optional<std::string>();  // every entry as it was read
      });
}

}  // namespace qm::xlsx
