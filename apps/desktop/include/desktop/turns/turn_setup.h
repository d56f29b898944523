// The turn setup: everything a turn needs before the engine runs it (memory
// taint, system prompt, model provider, tools, hook chain, approval mode,
// step budget), assembled in one blocking call, plus the small readers it
// uses. What this build has: the project tools that register, view_image,
// search_chats, read_chat, web research, the dashboard tools, the browser
// tools, and the six policy hooks (with a refresh run's scope first) followed
// by the browser's site gate; `full_tool_order` names every tool's place. The
// mail, calendar and Notion tools come with the connected accounts the build
// can serve.
#pragma once

#include <atomic>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "core/hook.h"
#include "core/model_provider.h"
#include "core/turn.h"
#include "desktop/turns/mail_step.h"
#include "docx_tools/edit_docx.h"
#include "router-client/router.h"
#include "store/store.h"
#include "tools/dashboard/layout.h"
#include "tools/dashboard/recipe_run.h"
#include "tools/image_guard.h"
#include "tools/memory.h"
#include "wasm-exec/python.h"

namespace qm::desktop {

inline constexpr uint32_t kMaxOutputTokens = 32000;
inline constexpr uint32_t kChatStepBudget = 12;
inline constexpr uint32_t kChatStepBudgetWithBrowser = 30;
inline constexpr const char* kStrictUnreadableLine =
    "approvals: could not read the approval mode, so this turn uses strict";

// Followed by the reason the process's Python runner could not be made.
inline constexpr const char* kSandboxUnavailable = "The Python sandbox could not be set up: ";

enum class TurnKind { chat, scheduled_run, recipe };

using ProviderFactory = std::function<Result<std::shared_ptr<core::ModelProvider>, std::string>()>;

// A Python runner made once: the first `get` makes it, and every later one
// answers what that made, a failure included, so a runner that cannot be
// made is reported to each turn instead of being tried again.
class PythonRunnerOnce {
 public:
  using Make = std::function<Result<std::shared_ptr<wasm::PythonRunner>, std::string>()>;
  explicit PythonRunnerOnce(Make make) : make_(std::move(make)) {}
  Result<std::shared_ptr<wasm::PythonRunner>, std::string> get();
  // The runner when one was made already, else null; never makes one.
  std::shared_ptr<wasm::PythonRunner> made() const;

 private:
  Make make_;
  std::once_flag once_;
  std::atomic<bool> done_{false};
  std::optional<Result<std::shared_ptr<wasm::PythonRunner>, std::string>> made_;
};

// Whether the application's browser has a live tab of the chat.
bool chat_has_live_tab(const Uuid& chat);

struct SetupInput {
  TurnKind kind = TurnKind::chat;
  std::string root;                         // canonical
  std::vector<core::LinkedFolder> folders;  // only those linked on this computer
  Uuid project_id;
  Uuid session;
  std::shared_ptr<core::EventSink> sink;  // the chat log
  ProviderFactory provider;               // called once
  std::shared_ptr<store::Store> store;
  // The account access the turn's provider uses; web research sends through it.
  std::shared_ptr<router::RouterAuth> router;
  std::optional<tools::MemoryKey> memory_key;
  std::string skills_dir;                                // built-in skills
  std::string wasm_exec_dir;                             // the sandbox's pinned runtime files
  std::shared_ptr<wasm::PythonRunner> python_runner;     // absent: made by python_once
  std::shared_ptr<PythonRunnerOnce> python_once;         // absent: the process-wide one
  std::optional<std::string> preamble;                   // scheduled runs
  std::optional<std::string> refresh_scope;              // scheduled runs
  uint32_t step_limit = 0;                               // scheduled runs
  std::shared_ptr<const tools::ImageGuard> image_guard;  // absent: the process-wide one
  // The connected accounts, read once per setup (`setup_accounts`); absent
  // until then.
  std::optional<std::vector<store::ConnectedAccount>> accounts;
  // Registers the turn's mail and calendar back ends; absent: the build's
  // own connectors.
  MailBackends mail_backends;
  // Where the mail and calendar tools fan out; absent: no fan-out.
  Runtime* runtime = nullptr;
  // What measures a dashboard's page for the dashboard tools; absent: the
  // app can't render dashboards.
  std::shared_ptr<const tools::dashboard::LayoutChecker> layout_checker;
  // Whether the chat has a live browser tab: the browser engine's answer.
  std::function<bool(const Uuid&)> live_tab = chat_has_live_tab;
};

// A chat turn or scheduled run fills `context` and `services`; a recipe
// fills only `recipe`, the toolbox its steps replay with.
struct TurnSetup {
  core::TurnContext context;
  core::TurnServices services;
  std::shared_ptr<const tools::dashboard::RecipeRunner> recipe;
};

struct SetupFailure {
  bool report_to_caller = false;
  std::string message;
};

Result<TurnSetup, SetupFailure> build_turn_setup(SetupInput input);
// The recipe kind's toolbox: the sandbox's runner, the read tools among the
// project tools, read_docx, the mail and calendar tools and the reading
// Notion tools, and the recipe chain. Every failure is the caller's to report.
Result<std::shared_ptr<const tools::dashboard::RecipeRunner>, SetupFailure> build_recipe_toolbox(
    SetupInput& input);

// Whether a Notion tool only reads and carries no text out, so that a
// recipe or an agent refresh may use it.
bool notion_recipe_fit(std::string_view tool);

// "strict" exactly is strict; none or other text is standard; a read error
// is strict (and says so on standard error).
bool approval_mode_strict(store::Store& store);
// The chain of the kind, each hook made fresh, named by its type; a
// scheduled run with a refresh scope (the dashboard's name) has the
// dashboard's scope first.
core::HookChain hook_chain(TurnKind kind, bool strict, std::shared_ptr<core::EventSink> sink,
                           const std::optional<std::string>& refresh_scope = std::nullopt);
// Budget of model calls: chat 12 (30 with a live browser tab); a scheduled
// run its step limit clamped to 1..200.
uint32_t step_budget(TurnKind kind, uint32_t step_limit, bool live_tab);

// The file guard the Word tools and the preview's save share, made once.
std::shared_ptr<const docx_tools::DocxGuard> process_docx_guard();
// Signs edit_docx's changes with settings.docx_author, read from the store at
// every proposal; a failed read counts as unset.
docx_tools::AuthorProvider docx_author(std::shared_ptr<store::Store> store);

// The one image guard of the process, made on first use; the turns, the
// attachment commands and image views share it.
std::shared_ptr<const tools::ImageGuard> process_image_guard();
// The one Python runner of the process, made on first use over the pinned
// runtime files in `wasm_exec_dir`, its cache under the application data
// folder (this user's temporary one when that is unknown).
PythonRunnerOnce& process_python_runner(const std::string& wasm_exec_dir);
// `delay` from now, on the elastic pool, prepares that runner for the
// session's first run (LivePythonRunner::prepare: the interpreter's first
// start at idle priority), so that the first run_python finds a warm
// sidecar; the runtime's stop ends it. Once start-up is over.
void prepare_process_python_runner(Runtime& runtime, const std::string& wasm_exec_dir,
                                   std::chrono::steady_clock::duration delay);
// The process-wide image loader for the engine, over the image guard.
std::shared_ptr<core::ImageSource> image_source(std::shared_ptr<const tools::ImageGuard> guard);

// A chat turn's tool list in its full order, each name with whether this
// build offers it (one mail and calendar account; web research's two tools
// and, in their place when it is off, request_web_research, all three
// marked offered though a turn gets either the two or the one).
struct ToolSlot {
  std::string name;
  bool in_this_build = false;
};
std::vector<ToolSlot> full_tool_order();

// The model provider of a turn: the router-backed provider for the model
// over the account's router access, or the accounts-off sentence when there
// is none.
inline constexpr const char* kAccountsOff =
    "This build has Quenmoor accounts off, so it can't chat: model calls go through a signed-in "
    "account.";
ProviderFactory make_model_provider(std::string model, std::shared_ptr<router::RouterAuth> auth);

}  // namespace qm::desktop
