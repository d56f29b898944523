/*
 * Offers the tool that creates or replaces an HTML page in a project. The tool class describes
 * itself and its arguments, then hands each call to save_html_page, which does the work. There the
 * arguments and the markup are checked first, then approval is checked if a replacement is asked
 * for, and only then is the target path resolved and looked up. A free path gets a new file; an
 * occupied one is replaced only on request, with the previous version kept. Failures come back as
 * error results, and the stop token is checked just before either write.
 */
#include "tools/html_tool.h"

#include <sys/stat.h>

#include "base/ascii.h"
#include "base/unicode.h"
#include "core/paths.h"
#include "core/tool_arguments.h"
#include "doc_destination.h"
#include "tools/atomic_write.h"
#include "tools/html_validate.h"
#include "tools/paths.h"
#include "tools/trash.h"

namespace qm::tools {
namespace {

class CreateHtmlTool final : public BasicTool {
 public:
  core::ToolEffect effect() const override { return core::ToolEffect::create_or_update; }
  // Uses the same reading of the arguments as save_html_page, so what is announced and what is
  // done agree.
  bool overwrites(const ToolContext&, const Json& args) const override {
    return replace_arg_overwrites(args);
  }
  ToolResult call(ToolContext ctx, Json args, CancellationToken stop) override {
    // The context and arguments are moved into the closure, so the job owns them and does not
    // depend on this call's frame.
    return run_tool_blocking([ctx = std::move(ctx), args = std::move(args),
                              stop] { return save_html_page(ctx, args, stop); },
                             stop);
  }

 protected:
  std::string name() const override { return "create_html"; }
  std::string description() const override {
    return "Create or update a self-contained HTML page the user can preview inside the app. "
           "Content is validated "
           "before it lands: no scripts, event handlers, forms, frames, or external resources "
           "\u2014 inline CSS and "
           "data:image/ assets only, though <a> links may cite public https URLs. New pages never "
           "overwrite; set "
           "replace to true to update an existing page, which pauses for the user's explicit "
           "approval and moves the "
           "previous version to the recoverable project trash.";
  }
  Json input_schema() const override {
    return core::object_schema(
        {{"filename",
          {{"type", "string"},
           {"description", "Relative .html path. Must not exist unless replace is true."}}},
         {"html",
          {{"type", "string"},
           {"description", "The complete HTML document, self-contained with inline CSS."}}},
         {"replace",
          {{"type", "boolean"},
           {"description",
            "Set true to update an existing page; the previous version is kept in the project "
            "trash."}}}},
        {"filename", "html", "replace"});
  }
};

}  // namespace

ToolResult save_html_page(const ToolContext& ctx, const Json& args, const CancellationToken& stop) {
  auto filename = required_relative_path_arg(args, "filename");
  if (!filename) return Err(filename.error().message);
  if (!ascii_iequals(file_extension(*filename), "html"))
    return Err(std::string("filename must end in .html"));
  // A missing html argument, or one that is not a string, becomes an empty text and is refused
  // below with the same message as a blank page.
  const auto* html_value = args.is_object() && args.contains("html") ? &args["html"] : nullptr;
  const std::string html =
      html_value != nullptr && html_value->is_string() ? html_value->get<std::string>() : "";
  if (unicode::trim_white_space(html).empty()) return Err(std::string("html must not be empty"));
  // Validation comes first, so a page that would be refused never reaches
  // the point of asking the user.
  if (auto valid = validate_html_page(html); !valid) return Err(std::move(valid).error());
  const bool replace = replace_arg_overwrites(args);
  if (replace) {
    // Approval is needed whenever replace is true, even if the target turns out not to exist.
    auto approved = check_card_approval(ctx, "Replacing a file");
    if (!approved) return Err(std::move(approved).error());
  }
  const ProjectPaths paths = ProjectPaths::from_scope(ctx.scope);
  auto target = resolve_new_file_path(paths, *filename);
  if (!target) return Err(target.error().message);

  // The result for a new page; the replacing path below overwrites "replaced" and adds
  // "previous_version".
  Json content = {{"bytes", html.size()},
                  {"path", core::slash_path(*filename)},
                  {"replaced", false},
                  {"sha256", sha256_hex(html)}};
  struct stat st;
  // With nothing found at the path, replace makes no difference: the page is written as new and
  // reported with replaced false.
  if (::stat(target->c_str(), &st) != 0) {
    if (auto running = not_stopped(stop); !running) return Err(std::move(running).error());
    if (auto written = write_new_file_atomically(*target, html); !written)
      return Err(written.error().message);
    return plain_output(std::move(content));
  }
  if (!replace)
    return Err(std::string(
        "destination exists; choose a versioned filename, or set replace to true to update it"));
  // A directory or other special file at the path is refused, even with replace set.
  if (!S_ISREG(st.st_mode) || !is_not_platform_metadata(*target))
    return Err(std::string("only existing project pages can be replaced"));
  if (auto running = not_stopped(stop); !running) return Err(std::move(running).error());
  auto previous = replace_file_keeping_previous(ctx.scope.root, *target, html);
  if (!previous) return Err(previous.error().message);
  // Tells the caller where the earlier page went, as returned by the replacing call.
  content["previous_version"] = *previous;
  content["replaced"] = true;
  return plain_output(std::move(content));
}

std::shared_ptr<core::Tool> make_create_html_tool() { return std::make_shared<CreateHtmlTool>(); }

}  // namespace qm::tools
