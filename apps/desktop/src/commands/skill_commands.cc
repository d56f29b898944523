// The skills pane's commands: the skills a project can use, switching one on
// or off everywhere, and trusting a project skill the user has read. Each
// runs its step on a blocking worker; the built-in skills come from the
// application's resource folder.
#include "desktop/app/resources.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/projects/skill_steps.h"

namespace qm::desktop {
namespace {

std::string builtin_skills(CommandContext& ctx) {
  return ctx.state.get<Resources>(Service::resources)->skills.string();
}

Answer skills_list(CommandContext& ctx) {
  auto list = skills_list_step(text_arg(ctx, "root"), builtin_skills(ctx));
  if (!list.ok()) return Answer::fail(std::move(list).error());
  return Answer::json(std::move(*list));
}

Answer skill_set_enabled(CommandContext& ctx) {
  auto done = skill_set_enabled_step(text_arg(ctx, "name"), ctx.args["enabled"].get<bool>());
  if (!done.ok()) return Answer::fail(std::move(done).error());
  return Answer::json(nullptr);
}

Answer skill_acknowledge(CommandContext& ctx) {
  auto done =
      skill_acknowledge_step(text_arg(ctx, "root"), text_arg(ctx, "name"), builtin_skills(ctx));
  if (!done.ok()) return Answer::fail(std::move(done).error());
  return Answer::json(nullptr);
}

}  // namespace

void install_skill_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("skills_list", skills_list);
  dispatcher.set_body("skill_set_enabled", skill_set_enabled);
  dispatcher.set_body("skill_acknowledge", skill_acknowledge);
}

}  // namespace qm::desktop
