/*
 * Takes a command by name through its whole run: the table gives its spec, the arguments are read
 * and the services checked, and the installed body runs behind a catch-all whose answer goes to
 * the responder. The spec also decides where this happens: at once in the caller, in a runtime
 * task, or with the body moved on to a blocking worker. Tasks keep a pointer to the body and a
 * reference to the spec, so bodies must be installed before commands are invoked and left in place
 * while any run.
 */
#include "desktop/commands/dispatcher.h"

#include "desktop/app/worker_failure.h"
#include "diagnostics/panic.h"

#include <exception>
#include <optional>

namespace qm::desktop {
namespace {

// Reads every argument in table order; the first failure is the answer.
std::optional<Answer> read_arguments(const CommandSpec& spec, const Json& args, App& app,
                                     CommandContext& ctx) {
  for (const auto& arg : spec.args) {
    auto value = read_arg(spec.name, arg.key, arg.type, args);
    if (!value.ok()) return Answer::fail(std::move(value).error());
    // A channel argument arrives as a number. The open channel goes into ctx.channels and the
    // number stays in ctx.args under the same key. If 7 is not open, the command ends here with
    // "channel 7 is not open".
    if (arg.type == ArgType::channel) {
      uint64_t id = value->get<uint64_t>();
      auto channel = app.channel(id);
      if (!channel) {
        return Answer::fail("invalid args `" + arg.key + "` for command `" + spec.name +
                            "`: invalid value: channel " + std::to_string(id) + " is not open");
      }
      ctx.channels[arg.key] = std::move(channel);
    }
    ctx.args[arg.key] = std::move(value).value();
  }
  return std::nullopt;
}

// Stops at the first service in the spec's list that is not managed. A body can rely on the
// services its spec lists, but must test for any other.
std::optional<Answer> check_services(const CommandSpec& spec, const ManagedState& state) {
  for (auto service : spec.services) {
    if (!state.has(service)) {
      return Answer::fail("state not managed for field `" + std::string(service_name(service)) +
                          "` on command `" + spec.name +
                          "`. You must call `.manage()` before using this command");
    }
  }
  return std::nullopt;
}

// Turns an exception from the body into a failed answer, so the responder hears of it and it does
// not escape into the runtime. The prefix is put directly before the reason: "Task failed: " and
// "bad value" give "Task failed: bad value".
Answer run_guarded(const Body& body, CommandContext& ctx, std::string_view failure_prefix) {
  try {
    return body(ctx);
  } catch (const std::exception& e) {
    diagnostics::caught_panic();
    return Answer::fail(std::string(failure_prefix) + e.what());
  } catch (...) {
    diagnostics::caught_panic();
    return Answer::fail(std::string(failure_prefix) + "the work stopped with an unknown failure");
  }
}

}  // namespace

Dispatcher::Dispatcher(App& app, ManagedState& state, Runtime& runtime)
    : app_(app), state_(state), runtime_(runtime) {}

// A second body under the same name replaces the first.
void Dispatcher::set_body(std::string_view name, Body body) {
  bodies_.insert_or_assign(std::string(name), std::move(body));
}

// False means only that the table lacks the name, and the responder is then untouched, so the
// caller can still answer. A known command returns true even when it fails, since its failure goes
// through the responder.
bool Dispatcher::invoke(std::string_view name, Json args, std::shared_ptr<Responder> responder) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return false;
  run(*spec, std::move(args), responder);
  return true;
}

void Dispatcher::dispatch(std::string_view name, Json args, std::shared_ptr<Responder> responder) {
  // The responder is copied into the call, not moved, because the not-found answer below still
  // needs it.
  if (!invoke(name, std::move(args), responder)) {
    responder->answer(Answer::fail("Command " + std::string(name) + " not found"));
  }
}

void Dispatcher::run(const CommandSpec& spec, Json args,
                     const std::shared_ptr<Responder>& responder) {
  // A missing body is not answered yet: the null pointer is carried along, so that bad arguments
  // are reported first.
  auto body_it = bodies_.find(spec.name);
  const Body* body = body_it == bodies_.end() ? nullptr : &body_it->second;

  // Everything up to the body: arguments, the feature check, the services.
  auto prepare = [this, &spec, body](const Json& args,
                                     CommandContext& ctx) -> std::optional<Answer> {
    // The order decides which failure is seen: arguments, then a missing body, then services. Past
    // this point the body pointer is known not to be null.
    if (auto failed = read_arguments(spec, args, app_, ctx)) return failed;
    if (body == nullptr) return Answer::fail(spec.unavailable);
    return check_services(spec, state_);
  };

  if (spec.runs == Runs::sync) {
    CommandContext ctx{spec, Json::object(), {}, app_, state_, runtime_, {}, {}};
    if (auto early = prepare(args, ctx)) {
      responder->answer(std::move(*early));
      return;
    }
    // Moved only after prepare, which still reads from args.
    ctx.raw_args = std::move(args);
    responder->answer(run_guarded(*body, ctx, ""));
    return;
  }

  // A command whose task the runtime drops while stopping still answers.
  auto cancelled = [responder, &spec] {
    responder->answer(Answer::fail(spec.worker_failure + kWorkCancelled));
  };
  // Mutable because args is moved out of the capture, so the task can run only once.
  auto task = [this, &spec, body, prepare, args = std::move(args), responder,
               cancelled](const CancellationToken& stop) mutable {
    // Shared, because a blocking body runs after this task has returned and still needs the
    // context.
    auto ctx = std::make_shared<CommandContext>(
        CommandContext{spec, Json::object(), {}, app_, state_, runtime_, {}, stop});
    if (auto early = prepare(args, *ctx)) {
      responder->answer(std::move(*early));
      return;
    }
    ctx->raw_args = std::move(args);
    // Only the body moves to the worker; the checks above have already run in this task. The
    // second hop passes the cancelled handler again, as the worker's job can be dropped on its
    // own.
    if (spec.runs == Runs::blocking) {
      runtime_.spawn_blocking(
          [body, ctx, responder, &spec] {
            responder->answer(run_guarded(*body, *ctx, spec.worker_failure));
          },
          cancelled);
      return;
    }
    responder->answer(run_guarded(*body, *ctx, ""));
  };
  // A turn holds its task for the whole turn: it goes to the elastic pool.
  if (spec.long_running) {
    runtime_.spawn_long(
        [task = std::move(task)](const CancellationToken& stop) mutable { task(stop); }, cancelled);
  } else {
    // An ordinary task gets a fresh token here, so only long-running commands see the runtime's
    // stop token in ctx.stop.
    runtime_.spawn([task = std::move(task)]() mutable { task(CancellationToken()); }, cancelled);
  }
}

}  // namespace qm::desktop
