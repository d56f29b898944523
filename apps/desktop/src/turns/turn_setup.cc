/*
 * Assembles what a turn runs with: prompt, tool list, hook chain, model provider, image source and
 * step budget. build_turn_setup hands a recipe turn to build_recipe_toolbox and returns just its
 * runner; other kinds go through memory, prompt, provider, sandbox and tools in that order, and
 * the first failure ends the setup. Order matters among the tools too: the mail step extends the
 * prompt before it is moved out, the trial toolbox takes the tools listed before it, and the
 * refresh filter runs once the last tool is in. The document guards and the Python runner are made
 * on first use and shared by the process.
 */
#include "desktop/turns/turn_setup.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/log.h"
#include "bedrock/provider.h"
#include "browser/manager.h"
#include "browser/site_gate.h"
#include "browser_tools/browser_tools.h"
#include "desktop/state/platform_paths.h"
#include "desktop/turns/mail_step.h"
#include "desktop/turns/mcp_turn_tools.h"
#include "desktop/turns/system_prompt.h"
#include "desktop/turns/web_research_tools.h"
#include "docx_tools/edit_docx.h"
#include "hooks/hooks.h"
#include "hooks/notion.h"
#include "mail/tool_set.h"
#include "skills/project_tools.h"
#include "store/store_event_sink.h"
#include "tools/chat_tools.h"
#include "tools/dashboard/recipe.h"
#include "tools/dashboard/refresh.h"
#include "tools/dashboard/tools.h"
#include "tools/image_cache.h"
#include "tools/store_chat_store.h"
#include "wasm-exec/document_guard.h"
#include "wasm-exec/live_python_runner.h"

namespace qm::desktop {
namespace {

// The engine's image loader over the tools' image cache.
class CachedImageSource final : public core::ImageSource {
 public:
  explicit CachedImageSource(std::shared_ptr<const tools::ImageGuard> guard)
      : loader_(std::move(guard)) {}
  // Turns the engine's scope into the tools' ProjectPaths, and the loader's pair and error into
  // the engine's types.
  Result<core::LoadedImage, core::CausedError> load(
      const core::ProjectScope& scope, const std::string& path,
      const std::optional<std::string>& sha256) override {
    auto loaded = loader_.load_model_image(tools::ProjectPaths::from_scope(scope), path, sha256);
    if (!loaded.ok()) {
      core::CausedError error{loaded.error().message, {}};
      // An empty cause is left out, so the engine never gets a blank entry in its list of causes.
      if (!loaded.error().cause.empty()) error.causes.push_back(loaded.error().cause);
      return Err(std::move(error));
    }
    return core::LoadedImage{std::move(loaded->first), std::move(loaded->second)};
  }

 private:
  tools::ImageLoader loader_;
};

// A failure's own message, then its cause's, joined by ": ".
std::string setup_failure_text(const tools::Error& error) {
  // A cause equal to the message is dropped so the text does not say it twice: "cannot open" with
  // cause "denied" gives "cannot open: denied", with cause "cannot open" just "cannot open".
  if (error.cause.empty() || error.cause == error.message) return error.message;
  return error.message + ": " + error.cause;
}

}  // namespace

std::shared_ptr<const tools::ImageGuard> process_image_guard() {
  // The function-local static is initialized once, even when several threads arrive together, so
  // callers share one guard for the life of the process.
  static const auto guard = tools::guarded_image_service(wasm::document_guard());
  return guard;
}

std::shared_ptr<const docx_tools::DocxGuard> process_docx_guard() {
  static const std::shared_ptr<const docx_tools::DocxGuard> guard =
      docx_tools::docx_file_guard(wasm::document_guard());
  return guard;
}

// The returned provider reads the setting each time it is called, so a changed author name takes
// effect without registering the docx tools again. With a null store or a failed read,
// docx_author_name gets nullopt and picks the name itself.
docx_tools::AuthorProvider docx_author(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)] {
    std::optional<std::string> setting;
    if (store) {
      auto value = store->kv_get("settings.docx_author");
      if (value.ok()) setting = *value;
    }
    return docx_tools::docx_author_name(setting);
  };
}

// Runs the maker on the first call and gives each later caller the same result, a failure
// included. Callers that arrive while it runs block until it has finished.
Result<std::shared_ptr<wasm::PythonRunner>, std::string> PythonRunnerOnce::get() {
  std::call_once(once_, [this] {
    try {
      made_ = make_();
    } catch (const std::exception& e) {
      // An exception leaving call_once would keep the flag unset and the next call would run the
      // maker again. Storing it as an error makes the failure final, like one the maker returns.
      made_ = Err(std::string(e.what()));
    }
    // Set after made_ is written. The release store pairs with the acquire load in made(), which
    // reads made_ without going through call_once.
    done_.store(true, std::memory_order_release);
  });
  return *made_;
}

// A look that neither starts the maker nor waits for it: null while nothing is finished, and null
// after a failure. Use get() to learn the error text.
std::shared_ptr<wasm::PythonRunner> PythonRunnerOnce::made() const {
  if (!done_.load(std::memory_order_acquire) || !made_->ok()) return nullptr;
  return **made_;
}

// Returning the holder builds nothing; the sandbox is made at the first get(). The reference stays
// good until the process exits.
PythonRunnerOnce& process_python_runner(const std::string& wasm_exec_dir) {
  // The folder of the first caller holds for the process, as for the other
  // sandbox services.
  static PythonRunnerOnce runner(
      [wasm_exec_dir]() -> Result<std::shared_ptr<wasm::PythonRunner>, std::string> {
        const auto data = app_data_dir();
        // Without an app data folder the runner is still requested, with nullopt in its place.
        auto made = wasm::python_runner(
            wasm_exec_dir, data ? std::optional<std::string>(data->string()) : std::nullopt);
        if (!made.ok()) return Err(std::move(made).error());
        return std::move(*made);
      });
  return runner;
}

// Warms the Python runner in the background, so a first turn need not wait for the whole of it.
// The delayed job keeps a reference to the runtime, which must therefore outlive it.
void prepare_process_python_runner(Runtime& runtime, const std::string& wasm_exec_dir,
                                   std::chrono::steady_clock::duration delay) {
  runtime.after(delay, [&runtime, wasm_exec_dir](const CancellationToken& token) {
    if (token.cancelled()) return;
    // The work moves from the timer callback to a long job. That job has its own token, which is
    // checked again because cancellation can come between the two.
    runtime.spawn_long([wasm_exec_dir](const CancellationToken& token) {
      if (token.cancelled()) return;
      // This fills the same holder that build_turn_setup falls back to, so a failure here is the
      // one those turns will report.
      auto runner = process_python_runner(wasm_exec_dir).get();
      if (!runner.ok()) return;  // every turn says why
      // prepare() belongs to LivePythonRunner; with another kind of runner there is nothing to do
      // ahead of time.
      auto* live = dynamic_cast<wasm::LivePythonRunner*>(runner->get());
      if (live == nullptr) return;
      auto prepared = live->prepare([&token] { return token.cancelled(); });
      // The first run does whatever is left, and says what fails.
      if (!prepared.ok() && !token.cancelled())
        log::info("desktop::turns", "the Python sandbox was not prepared ahead of its first run",
                  {{"error", prepared.error()}});
    });
  });
}

// A Notion tool may stand in a recipe when it only reads and sends no text
// of the computer's out.
bool notion_recipe_fit(std::string_view tool) {
  // The policy test comes first, so a name without a policy is refused before the other two are
  // asked. This one predicate goes to RefreshScope, the recipe kits, the dashboard tools and the
  // refresh filter, so a change here shifts what each of them admits.
  return hooks::notion_tool_policy(tool) && !hooks::notion_writes_out(tool) &&
         hooks::notion_egress_fields(tool).empty();
}

// An unreadable setting counts as strict, so a store failure cannot loosen approvals. A setting
// that was never stored, or has any value other than exactly "strict", gives false.
bool approval_mode_strict(store::Store& store) {
  auto value = store.kv_get("settings.approval_mode");
  if (!value.ok()) {
    std::fprintf(stderr, "%s\n", kStrictUnreadableLine);
    return true;
  }
  return *value && **value == "strict";
}

// Builds the hooks in the order they are listed. FullAccessDeny, PathGuard and WebEgressRedact are
// on the chain for each kind of turn; the rest depend on the kind.
core::HookChain hook_chain(TurnKind kind, bool strict, std::shared_ptr<core::EventSink> sink,
                           const std::optional<std::string>& refresh_scope) {
  core::HookChain chain;
  // Both conditions are needed: a scheduled run without a refresh scope gets the ordinary chain,
  // and a scope passed with another kind is ignored.
  if (kind == TurnKind::scheduled_run && refresh_scope) {
    chain.push_back(
        {"tolvane_tools::dashboard::refresh::RefreshScope",
         std::make_shared<tools::dashboard::RefreshScope>(*refresh_scope, notion_recipe_fit)});
  }
  chain.push_back({"tolvane_hooks::FullAccessDeny", std::make_shared<hooks::FullAccessDeny>()});
  chain.push_back({"tolvane_hooks::PathGuard", std::make_shared<hooks::PathGuard>()});
  // A recipe's chain ends here, without the approval, PII, taint and browser hooks, so strict and
  // sink have no effect for this kind.
  if (kind == TurnKind::recipe) {
    chain.push_back(
        {"tolvane_hooks::WebEgressRedact", std::make_shared<hooks::WebEgressRedact>(true)});
    return chain;
  }
  chain.push_back({"tolvane_hooks::ApprovalGate", std::make_shared<hooks::ApprovalGate>(strict)});
  chain.push_back({"tolvane_hooks::PiiRedact", std::make_shared<hooks::PiiRedact>(true)});
  chain.push_back(
      {"tolvane_hooks::WebEgressRedact", std::make_shared<hooks::WebEgressRedact>(true)});
  chain.push_back(
      {"tolvane_hooks::ConnectorTaint", std::make_shared<hooks::ConnectorTaint>(std::move(sink))});
  // The browser's gate is always last.
  chain.push_back({std::string(browser::kSiteGateName),
                   std::make_shared<browser::BrowserSiteGate>(browser::manager::global())});
  return chain;
}

bool chat_has_live_tab(const Uuid& chat) { return browser::manager::global().any_live_tab(chat); }

// A scheduled run uses its own limit held to 1 through 200, so 0 becomes 1 and 500 becomes 200,
// and live_tab plays no part. Other kinds get one of two fixed budgets, chosen by whether the chat
// has a live browser tab.
uint32_t step_budget(TurnKind kind, uint32_t step_limit, bool live_tab) {
  if (kind == TurnKind::scheduled_run) return std::clamp<uint32_t>(step_limit, 1, 200);
  return live_tab ? kChatStepBudgetWithBrowser : kChatStepBudget;
}

// A null guard means the process-wide one.
std::shared_ptr<core::ImageSource> image_source(std::shared_ptr<const tools::ImageGuard> guard) {
  return std::make_shared<CachedImageSource>(guard ? std::move(guard) : process_image_guard());
}

// Lists tool names in the sequence in which build_turn_setup adds their groups, so a group moved
// there has to move here too. The MCP tools it appends last have no slots. The flag is true except
// for a mail tool that has no maker yet.
std::vector<ToolSlot> full_tool_order() {
  std::vector<ToolSlot> slots;
  // Every tool of the project tool set is registered for every turn.
  for (auto name : skills::project_tool_order()) slots.push_back({std::string(name), true});
  for (const char* n : {"read_docx", "edit_docx"}) slots.push_back({n, true});
  slots.push_back({"view_image", true});
  slots.push_back({"search_chats", true});
  slots.push_back({"read_chat", true});
  // With web research off, request_web_research takes the place of both.
  for (const char* n : {"web_search", "read_web_page", "request_web_research"})
    slots.push_back({n, true});
  for (auto name : browser::tools::browser_tool_names()) slots.push_back({std::string(name), true});
  // The mail and calendar tools in their table's order, each here once it
  // has a maker.
  for (const auto& facts : mail::mail_tool_table())
    slots.push_back({std::string(facts.name), mail::built_mail_tools().count(facts.name) > 0});
  for (const char* n : {"create_dashboard", "update_dashboard_data"}) slots.push_back({n, true});
  return slots;
}

// Nothing is created until the factory is called, so a missing auth shows up as an error of the
// turn and not here. The call moves the captured model and auth onward, so use each factory for
// one call.
ProviderFactory make_model_provider(std::string model, std::shared_ptr<router::RouterAuth> auth) {
  return [model = std::move(model), auth = std::move(auth)]() mutable
         -> Result<std::shared_ptr<core::ModelProvider>, std::string> {
    if (!auth) return Err(std::string(kAccountsOff));
    auto provider = bedrock::BedrockProvider::create(std::move(model), std::move(auth));
    if (!provider.ok()) return Err(provider.error());
    return std::shared_ptr<core::ModelProvider>(std::move(*provider));
  };
}

// Collects the tools a recipe may replay with and wraps them in a runner behind the recipe hook
// chain. Every failure here has its report flag set.
Result<std::shared_ptr<const tools::dashboard::RecipeRunner>, SetupFailure> build_recipe_toolbox(
    SetupInput& input) {
  auto fail = [](std::string message) { return Err(SetupFailure{true, std::move(message)}); };
  auto python = input.python_runner;
  // A runner given in the input wins, then the input's own holder, then the process-wide one.
  if (!python) {
    auto made = input.python_once ? input.python_once->get()
                                  : process_python_runner(input.wasm_exec_dir).get();
    if (!made.ok()) return fail(std::string(kSandboxUnavailable) + made.error());
    python = std::move(*made);
  }
  if (!input.memory_key) return fail("the project-memory key is missing");
  auto project_tools = skills::register_project_tools(input.skills_dir, *input.memory_key, python);
  if (!project_tools.ok()) return fail(setup_failure_text(project_tools.error()));
  core::ToolList tool_list = std::move(*project_tools);
  // Only the reader is kept from the docx tools; edit_docx never enters a recipe's list.
  for (auto& t : docx_tools::register_docx_tools(process_docx_guard(), docx_author(input.store)))
    if (t->spec().name == "read_docx") tool_list.push_back(std::move(t));
  // add_mail_step also writes an accounts section to a prompt. A recipe has none, so the text
  // lands here and is dropped.
  std::string unused_prompt;
  add_mail_step(setup_accounts(input), input.mail_backends, wasm::document_guard(), input.runtime,
                tool_list, unused_prompt);
  add_mcp_tools(tool_list, input);
  return std::make_shared<const tools::dashboard::RecipeRunner>(tools::recipe_kit(
      tool_list, hook_chain(TurnKind::recipe, false, input.sink), python, notion_recipe_fit));
}

// Takes the input by value and returns either a full setup or the first failure. The store must
// not be null for kinds other than recipe, since the approval mode is read through it. The report
// flag is true for a missing memory key and for sandbox or project tool failures, and false for
// memory, prompt and provider failures.
Result<TurnSetup, SetupFailure> build_turn_setup(SetupInput input) {
  auto fail = [](bool report, std::string message) {
    return Err(SetupFailure{report, std::move(message)});
  };
  if (input.kind == TurnKind::recipe) {
    auto toolbox = build_recipe_toolbox(input);
    if (!toolbox.ok()) return Err(std::move(toolbox).error());
    // Only the recipe field is filled; context and services keep their defaults, so a caller must
    // look at the kind before using them.
    TurnSetup setup;
    setup.recipe = std::move(*toolbox);
    return setup;
  }
  if (!input.memory_key) return fail(true, "the project-memory key is missing");
  const tools::MemoryKey& key = *input.memory_key;

  // 1-3: the memory, and the taint an untrusted line in it brings.
  auto untrusted = tools::memory_for_turn(input.root, key);
  if (!untrusted.ok()) return fail(false, setup_failure_text(untrusted.error()));
  // The event is recorded before the memory text enters the prompt, and a failed append stops the
  // setup, so the turn cannot go on with untrusted memory that the session has no record of.
  if (*untrusted) {
    auto appended = input.sink->append(input.session, core::events::OutsideContentLoaded{"memory"});
    if (!appended.ok()) return fail(false, appended.error().message);
  }
  auto memory = tools::read_project_memory(input.root, key);
  if (!memory.ok()) return fail(false, setup_failure_text(memory.error()));

  // 4-5: the prompt, then the provider.
  auto prompt = system_prompt(input.root, input.folders, input.skills_dir, memory->text);
  if (!prompt.ok()) return fail(false, prompt.error());
  // The provider is settled before the sandbox, so a turn without accounts fails before it waits
  // for Python to be built.
  if (!input.provider) return fail(false, kAccountsOff);
  auto provider = input.provider();
  if (!provider.ok()) return fail(false, provider.error());

  // 6-9: sandbox services, tools, the accounts with their tools.
  auto guard = input.image_guard ? input.image_guard : process_image_guard();
  // Same choice of runner as in build_recipe_toolbox. The trial toolbox below gets this runner as
  // well.
  auto python = input.python_runner;
  if (!python) {
    auto made = input.python_once ? input.python_once->get()
                                  : process_python_runner(input.wasm_exec_dir).get();
    if (!made.ok()) return fail(true, std::string(kSandboxUnavailable) + made.error());
    python = std::move(*made);
  }
  auto project_tools = skills::register_project_tools(input.skills_dir, key, python);
  if (!project_tools.ok()) return fail(true, setup_failure_text(project_tools.error()));
  core::ToolList tool_list = std::move(*project_tools);
  for (auto& t : docx_tools::register_docx_tools(process_docx_guard(), docx_author(input.store)))
    tool_list.push_back(std::move(t));
  tool_list.push_back(tools::make_view_image_tool(guard));
  for (auto& t : tools::add_chat_tools(std::make_shared<tools::StoreChatStore>(input.store),
                                       input.project_id))
    tool_list.push_back(std::move(t));
  for (auto& t : web_research_tools(input.store, input.router, input.sink))
    tool_list.push_back(std::move(t));
  // The chat's own browser; a refresh run keeps no browser tool.
  if (!refresh_only(input))
    for (auto& t : browser::tools::browser_tools(input.sink)) tool_list.push_back(std::move(t));
  // The mail and calendar tools at their places; the accounts section joins the prompt.
  add_mail_step(setup_accounts(input), input.mail_backends, wasm::document_guard(), input.runtime,
                tool_list, *prompt);
  // create_dashboard's trial replays a recipe with the read tools listed so
  // far, on the recipe chain.
  auto toolbox = std::make_shared<const tools::dashboard::RecipeRunner>(tools::recipe_kit(
      tool_list, hook_chain(TurnKind::recipe, false, input.sink), python, notion_recipe_fit));
  for (auto& t : tools::dashboard::register_dashboard_tools(
           input.store, input.project_id, input.layout_checker, notion_recipe_fit, toolbox))
    tool_list.push_back(std::move(t));
  add_mcp_tools(tool_list, input);
  // An agent refresh reads its sources and updates its own dashboard, nothing else.
  if (input.kind == TurnKind::scheduled_run && input.refresh_scope) {
    // Runs after the last tool has been added, MCP tools included; a tool appended below this
    // point would escape the filter.
    std::erase_if(tool_list, [](const std::shared_ptr<core::Tool>& tool) {
      const std::string name = tool->spec().name;
      return name != "update_dashboard_data" &&
             !tools::dashboard::is_refresh_read_tool(name, notion_recipe_fit);
    });
  }

  // 10: the accounts section is in the prompt already; a run's preamble.
  std::string system = std::move(*prompt);
  if (input.preamble) system += *input.preamble;

  // 11-13.
  const bool strict = approval_mode_strict(*input.store);
  TurnSetup setup;
  setup.context.session_id = input.session;
  setup.context.scope.root = input.root;
  setup.context.scope.linked_folders = input.folders;
  setup.context.system_prompt = std::move(system);
  setup.services.tools = std::move(tool_list);
  // The chain gets the turn's real kind, unlike the trial toolbox above, which runs on the recipe
  // chain.
  setup.services.hooks = hook_chain(input.kind, strict, input.sink, input.refresh_scope);
  setup.services.provider = std::move(*provider);
  setup.services.sink = input.sink;
  setup.services.image_source = image_source(guard);
  setup.services.max_steps =
      step_budget(input.kind, input.step_limit, input.live_tab(input.session));
  setup.services.max_output_tokens = kMaxOutputTokens;
  return setup;
}

}  // namespace qm::desktop
