/*
 * Turns a requested filename into the path of a new document through a chain of checks in which
 * the first failure returns its own message, and supplies the writers' input schema and a
 * cancellation test that reads as an ordinary error.
 */
#include "doc_destination.h"

#include <sys/stat.h>

#include "core/tool_arguments.h"
#include "tools/doc_spec.h"
#include "tools/paths.h"

namespace qm::tools {

std::string file_extension(std::string_view filename) {
  const auto components = split_path(filename);
  if (components.empty()) return {};
  const std::string& last = components.back().text;
  const size_t dot = last.rfind('.');
  // "report.v2.docx" gives "docx"; a name ending in its dot gives an empty text as well.
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

Result<std::string, std::string> new_document_destination(const ToolContext& ctx,
                                                          const std::string& filename,
                                                          bool (*extension_ok)(std::string_view),
                                                          std::string_view extension_sentence) {
  // Wrapping the name in an argument object lets the shared tool argument check apply its path
  // rules here.
  auto relative = required_relative_path_arg(Json{{"filename", filename}}, "filename");
  if (!relative) return Err(relative.error().message);
  if (!extension_ok(file_extension(filename))) return Err(std::string(extension_sentence));
  auto target = resolve_new_file_path(ProjectPaths::from_scope(ctx.scope), filename);
  if (!target) return Err(target.error().message);
  struct stat st;
  // A stat that succeeds means the name is taken, by a directory as much as by a file.
  if (::stat(target->c_str(), &st) == 0)
    return Err(std::string("destination exists; choose a versioned filename"));
  return *target;
}

Json document_tool_schema(std::string_view filename_description) {
  return core::object_schema(
      {{"filename", {{"type", "string"}, {"description", filename_description}}},
       {"blocks", {{"type", "array"}, {"items", document_blocks_schema()}}}},
      {"filename", "blocks"});
}

Result<void, std::string> not_stopped(const CancellationToken& stop) {
  if (stop.cancelled()) return Err(std::string("the tool call was stopped"));
  return {};
}

}  // namespace qm::tools
