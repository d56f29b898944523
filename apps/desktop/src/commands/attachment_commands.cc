// The attachment and image-view commands: files chosen in the dialog, an
// image pasted from the clipboard, and a displayable copy of a project
// image. Each runs its step on a blocking worker with the process's one
// image guard.
#include <ctime>

#include "desktop/commands/command_bodies.h"
#include "desktop/previews/image_view.h"
#include "desktop/projects/attachment_steps.h"
#include "desktop/turns/turn_setup.h"

namespace qm::desktop {
namespace {

Answer attach_files(CommandContext& ctx) {
  std::vector<std::string> paths;
  for (const auto& p : ctx.args["paths"]) paths.push_back(p.get<std::string>());
  auto attached = attach_files_step(*process_image_guard(), text_arg(ctx, "root"),
                                    text_arg(ctx, "projectId"), paths);
  if (!attached.ok()) return Answer::fail(std::move(attached).error());
  OrderedJson list = OrderedJson::array();
  for (const auto& file : *attached) list.push_back(attached_file_json(file));
  return Answer::json(std::move(list));
}

Answer attach_pasted_image(CommandContext& ctx) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  auto attached =
      attach_pasted_image_step(*process_image_guard(), text_arg(ctx, "root"),
                               text_arg(ctx, "projectId"), text_arg(ctx, "data"), local);
  if (!attached.ok()) return Answer::fail(std::move(attached).error());
  return Answer::json(attached_file_json(*attached));
}

Answer image_view(CommandContext& ctx) {
  auto view = image_view_step(*process_image_guard(), text_arg(ctx, "root"),
                              text_arg(ctx, "projectId"), text_arg(ctx, "path"),
                              opt_text_arg(ctx, "sha256"), ctx.args["full"].get<bool>());
  if (!view.ok()) return Answer::fail(std::move(view).error());
  return Answer::json(image_view_json(*view));
}

}  // namespace

void install_attachment_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("attach_files", attach_files);
  dispatcher.set_body("attach_pasted_image", attach_pasted_image);
  dispatcher.set_body("image_view", image_view);
}

}  // namespace qm::desktop
