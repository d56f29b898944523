// The table of the 104 commands: names, arguments in reading order, services,
// where each runs, and what each answers while its feature is not built.
#include <unordered_map>

#include "desktop/commands/dispatcher.h"

namespace qm::desktop {
namespace {

using A = ArgType;
using S = Service;

// These sentences belong to features, not to single commands, so changing one changes the answer
// of every row that names it. They are string literals, so the pointers stay valid for the whole
// run.
constexpr const char* kTurns = "Chatting with the assistant is not in this build of Quenmoor yet.";
// Chosen by feature and not by service: dashboard_refresh_save needs the scheduler service but
// answers with this sentence, not with kScheduler.
constexpr const char* kDashboards = "Dashboards are not in this build of Quenmoor yet.";
constexpr const char* kScheduler = "Scheduled tasks are not in this build of Quenmoor yet.";
constexpr const char* kProjects = "Projects are not in this build of Quenmoor yet.";
// Also given by state_get and state_set, which need the store service as well.
constexpr const char* kStore = "The chat store is not in this build of Quenmoor yet.";
// Covers approvals, questions and chat titles too, so the wording has to suit resolve_approval as
// much as sessions.
constexpr const char* kChats = "Chats are not in this build of Quenmoor yet.";
constexpr const char* kSkills = "Skills are not in this build of Quenmoor yet.";
constexpr const char* kConnections =
    "Mail and calendar connections are not in this build of Quenmoor yet.";
// Used by the four preview rows, preview_dashboard among them; check_dashboard takes kDashboards
// instead.
constexpr const char* kPreviews = "Previews are not in this build of Quenmoor yet.";
constexpr const char* kAttachments = "Attachments are not in this build of Quenmoor yet.";
constexpr const char* kLogin = "Starting at login is not in this build of Quenmoor yet.";
constexpr const char* kWindow = "Saving the window layout is not in this build of Quenmoor yet.";
constexpr const char* kWord = "Word review is not in this build of Quenmoor yet.";
constexpr const char* kAccounts = "Quenmoor accounts are not in this build yet.";
constexpr const char* kUpdates = "Updates are not in this build of Quenmoor yet.";
constexpr const char* kSecurity = "";

// The three helpers fill a CommandSpec by position, so their values must follow the order of its
// fields; a field added in the middle would shift the rest. The empty fifth value is the place
// where blocking puts its failure prefix. The last field, which async sets from long_running, is
// left out here and takes its default. Arguments come by value and are moved on, so the lists
// written in the table are not copied again at this step.
CommandSpec sync(std::string name, std::vector<ArgSpec> args, std::vector<Service> services,
                 const char* unavailable) {
  return {std::move(name), std::move(args), std::move(services), Runs::sync, "", unavailable};
}
// long_running is for commands that may wait on something slow: check_dashboard sets it because
// its measurement can take half a minute, and the browser pane rows because they wait on the
// browser. Short ones such as scheduled_tasks and notion_status leave it false. It has a default,
// so a new row that waits a long time must pass true itself; nothing here would point out that it
// was forgotten.
CommandSpec async(std::string name, std::vector<ArgSpec> args, std::vector<Service> services,
                  const char* unavailable, bool long_running = false) {
  return {std::move(name), std::move(args), std::move(services), Runs::async, "",
          unavailable,     long_running};
}
// what is the start of a failure text, not a label for the command: "Project open" becomes
// "Project open task failed: ", with the colon and space at the end ready for a reason to follow.
// Several rows may share one, as store_status and store_restore both use "Store". The order of the
// last two parameters matters, since both are C strings and swapping them would still compile.
CommandSpec blocking(std::string name, std::vector<ArgSpec> args, std::vector<Service> services,
                     const char* what, const char* unavailable) {
  return {std::move(name),
          std::move(args),
          std::move(services),
          Runs::blocking,
          std::string(what) + " task failed: ",
          unavailable};
}

// Each row ties a command name to its arguments, the services it uses and the way it runs. The
// ArgType in a row decides what read_arg accepts. In chat_events, `from` is opt_int64, so -1
// passes, while `limit` is opt_uint64, so -1 is refused; leaving either out gives null. In
// account_update_member, `role` is opt_role, so an absent key can be told apart from null. Command
// names must be unique, because find_command can reach only the first row with a given name.
std::vector<CommandSpec> build_table() {
  // Argument specs shared by many rows. The key the caller sends is the string, not the variable
  // name: project stands for "projectId" and session for "sessionId". All four are required
  // strings, so a command that can run without one spells out its own entry, as run_turn does with
  // an optional "sessionId" and browser_view with optional "sessionId" and "projectId". Changing a
  // key or type here changes every row that uses it, and the callers of those commands have to
  // change with it.
  const ArgSpec root{"root", A::string}, project{"projectId", A::string},
      session{"sessionId", A::string}, path{"path", A::string};
  // The elements of a braced list are const, so the vector copies the rows out of it instead of
  // moving them. That cost is paid once, because command_table keeps the result. The order of rows
  // has no effect on lookup by name as long as the names differ.
  return {
      // Turns.
      async("run_turn",
            {root,
             project,
             {"sessionId", A::opt_string},
             {"turnId", A::string},
             {"text", A::string},
             {"attachments", A::attachments},
             {"model", A::opt_string},
             {"taskId", A::opt_string},
             {"onEvent", A::channel}},
            {S::app, S::resources, S::store, S::scheduler, S::accounts}, kTurns, true),
      sync("cancel_turn", {{"turnId", A::string}}, {}, kTurns),
      async("notion_connect", {}, {S::app, S::store, S::connections}, "", true),
      // Small synchronous commands.
      sync("browser_control", {session, {"action", A::string}}, {}, ""),
      sync("release_dashboard_preview", {{"token", A::string}}, {S::dashboards}, kDashboards),
      sync("scheduler_hold_for_update", {}, {S::scheduler}, kScheduler),
      sync("scheduler_release_update_hold", {}, {S::scheduler}, kScheduler),
      sync("dashboard_check_done", {{"id", A::string}, {"widths", A::layout_reports}},
           {S::dashboards}, kDashboards),
      sync("security_status", {}, {}, kSecurity),
      // Projects.
      blocking("project_homes", {}, {}, "Project lookup", kProjects),
      blocking("open_project", {path}, {S::store}, "Project open", kProjects),
      blocking("create_project", {{"title", A::string}}, {S::store}, "Project creation", kProjects),
      blocking("add_project_folder", {root, project, path, {"writable", A::boolean}}, {S::store},
               "Folder", kProjects),
      blocking("update_project_folder",
               {root, project, {"name", A::string}, {"writable", A::opt_bool}}, {S::store},
               "Folder", kProjects),
      blocking("update_project", {root, project, {"change", A::project_change}}, {S::store},
               "Project", kProjects),
      blocking("set_project_image", {root, project, path}, {S::store}, "Icon", kProjects),
      blocking("project_storage_usage", {root, project}, {}, "Project storage", kProjects),
      blocking("empty_project_trash", {root, project}, {}, "Empty trash", kProjects),
      blocking("delete_project", {root, project}, {S::store}, "Project deletion", kProjects),
      blocking("save_memory", {root, project, {"text", A::string}, {"revision", A::string}},
               {S::store}, "Memory save", kProjects),
      blocking("open_project_folder", {root, project, {"name", A::opt_string}}, {}, "Open",
               kProjects),
      blocking("reveal_file", {root, project, path}, {}, "Reveal", kProjects),
      blocking("open_file", {root, project, path}, {}, "Open", kProjects),
      // Store lock and recovery.
      blocking("store_status", {}, {S::app, S::store}, "Store", kStore),
      blocking("store_start_fresh", {}, {S::app, S::store}, "Store", kStore),
      blocking("store_dismiss_moved_aside", {}, {S::store}, "Store", kStore),
      blocking("store_restore", {{"recoveryKey", A::string}}, {S::app, S::store}, "Store", kStore),
      blocking("store_recovery_key", {}, {S::store}, "Store", kStore),
      // Interface state and window layout.
      blocking("state_get", {{"key", A::string}}, {S::store}, "State", kStore),
      blocking("state_set", {{"key", A::string}, {"value", A::string}}, {S::app, S::store}, "State",
               kStore),
      blocking("save_window_layout", {}, {S::app}, "Window layout", kWindow),
      // Chats.
      blocking("sessions", {project}, {S::store}, "Session lookup", kChats),
      blocking("chat_events",
               {project,
                session,
                {"from", A::opt_int64},
                {"before", A::opt_int64},
                {"limit", A::opt_uint64}},
               {S::store}, "Chat lookup", kChats),
      blocking("delete_chat", {project, session}, {S::app, S::store}, "Chat deletion", kChats),
      blocking("transcript", {session}, {S::store}, "Transcript", kChats),
      blocking("search_chats", {project, {"query", A::string}}, {S::store}, "Search", kChats),
      // Skills.
      blocking("skills_list", {root}, {S::resources}, "Skill listing", kSkills),
      blocking("skill_set_enabled", {{"name", A::string}, {"enabled", A::boolean}}, {},
               "Skill settings", kSkills),
      blocking("skill_acknowledge", {root, {"name", A::string}}, {S::resources}, "Skill review",
               kSkills),
      // Connections.
      blocking("google_status", {}, {S::store}, "Google status", kConnections),
      blocking("microsoft_status", {}, {S::store, S::connections}, "Microsoft status",
               kConnections),
      async("microsoft_connect", {}, {S::app, S::store, S::connections}, kConnections, true),
      blocking("connection_update",
               {{"provider", A::string},
                {"accountId", A::string},
                {"label", A::opt_string},
                {"enabled", A::opt_bool}},
               {S::store}, "Connection", kConnections),
      // Previews and checks.
      blocking("preview_docx", {root, path}, {}, "Preview", kPreviews),
      blocking("preview_html", {root, path}, {}, "Preview", kPreviews),
      blocking("preview_pdf", {root, path}, {}, "Preview", kPreviews),
      blocking("preview_dashboard", {root, path}, {S::store, S::dashboards}, "Preview", kPreviews),
      // Waits up to half a minute for its measurement: the elastic pool.
      async("check_dashboard", {root, path}, {S::store, S::dashboards}, kDashboards, true),
      // Approvals, questions and chat titles.
      blocking("resolve_approval",
               {session, {"id", A::string}, {"approved", A::boolean}, {"choice", A::opt_json}},
               {S::app, S::store}, "Approval", kChats),
      blocking("answer_question", {session, {"id", A::string}, {"answers", A::json}}, {S::store},
               "Answer", kChats),
      blocking("rename_chat", {project, session, {"title", A::string}}, {S::store}, "Chat rename",
               kChats),
      // Attachments and image views.
      blocking("attach_files", {root, project, {"paths", A::string_list}}, {S::resources},
               "Attachment", kAttachments),
      blocking("attach_pasted_image", {root, project, {"data", A::string}}, {S::resources},
               "Attachment", kAttachments),
      blocking("image_view", {root, project, path, {"sha256", A::opt_string}, {"full", A::boolean}},
               {S::resources}, "Image", kAttachments),
      // Scheduler.
      async("scheduled_tasks", {}, {S::scheduler}, kScheduler),
      async("scheduled_task_save", {{"input", A::task_input}}, {S::scheduler}, kScheduler),
      async("scheduled_task_delete", {{"taskId", A::string}}, {S::scheduler}, kScheduler),
      async("scheduled_task_set_enabled", {{"taskId", A::string}, {"enabled", A::boolean}},
            {S::scheduler}, kScheduler),
      async("scheduled_task_runs", {{"taskId", A::string}, {"limit", A::opt_uint64}},
            {S::scheduler}, kScheduler),
      async("scheduled_task_run_now", {{"taskId", A::string}}, {S::scheduler}, kScheduler),
      async("scheduled_run_stop", {{"runId", A::string}}, {S::scheduler}, kScheduler),
      blocking("launch_at_login", {}, {S::app}, "Login item", kLogin),
      blocking("set_launch_at_login", {{"enabled", A::boolean}}, {S::app}, "Login item", kLogin),
      // Word review.
      blocking("save_docx_decisions",
               {root,
                path,
                {"sha256", A::string},
                {"decisions", A::docx_decisions},
                {"overwrite", A::boolean}},
               {S::resources}, "Save", kWord),
      // Dashboard refreshes.
      blocking("dashboard_refresh_info", {root, path}, {S::store}, "Refresh settings", kDashboards),
      async("dashboard_refresh_save", {root, path, {"schedule", A::opt_schedule}}, {S::scheduler},
            kDashboards),
      async("dashboard_refresh_now", {root, path}, {S::scheduler}, kDashboards),
      // Browser pane: each waits on the browser, so none holds a short task.
      async("browser_view",
            {{"sessionId", A::opt_string},
             {"projectId", A::opt_string},
             {"visible", A::boolean},
             {"onUpdate", A::channel}},
            {S::app}, "", true),
      async("browser_tab", {session, {"action", A::string}, {"tabId", A::opt_string}}, {}, "",
            true),
      async("browser_navigate", {session, {"tabId", A::opt_string}, {"input", A::string}}, {}, "",
            true),
      async("browser_history", {session, {"action", A::string}}, {}, "", true),
      async("browser_dialog", {session, {"accept", A::boolean}, {"text", A::opt_string}}, {}, "",
            true),
      async("browser_input", {session, {"event", A::json}}, {}, "", true),
      async("browser_resize", {{"width", A::uint32}, {"height", A::uint32}}, {}, "", true),
      // Google, Microsoft and Notion.
      async("google_connect", {}, {S::app, S::store, S::connections}, kConnections, true),
      async("google_disconnect", {{"accountId", A::string}}, {S::store, S::connections},
            kConnections, true),
      async("microsoft_disconnect", {{"accountId", A::string}}, {S::store, S::connections},
            kConnections, true),
      async("notion_status", {}, {S::store, S::connections}, ""),
      async("notion_disconnect", {}, {S::store, S::connections}, "", true),
      // Account, organisation and billing.
      async("account_session", {}, {S::accounts}, kAccounts, true),
      async("account_start_sign_in", {{"email", A::string}}, {S::accounts}, kAccounts, true),
      async("account_submit_code", {{"code", A::string}}, {S::accounts}, kAccounts, true),
      async("account_resend_code", {}, {S::accounts}, kAccounts, true),
      async("account_sign_out", {}, {S::accounts}, kAccounts, true),
      async("account_me", {}, {S::accounts}, kAccounts, true),
      async("account_members", {}, {S::accounts}, kAccounts, true),
      async("account_invite", {{"email", A::string}}, {S::accounts}, kAccounts, true),
      async("account_revoke_invite", {{"email", A::string}}, {S::accounts}, kAccounts, true),
      async("account_remove_member", {{"sub", A::string}}, {S::accounts}, kAccounts, true),
      async("account_update_member", {{"sub", A::string}, {"role", A::opt_role}}, {S::accounts},
            kAccounts, true),
      async("account_create_org", {{"name", A::string}}, {S::accounts}, kAccounts, true),
      async("account_update_org", {{"name", A::opt_string}}, {S::accounts}, kAccounts, true),
      async("account_leave", {}, {S::accounts}, kAccounts, true),
      async("account_accept_invite", {{"accountId", A::string}}, {S::accounts}, kAccounts, true),
      async("account_decline_invite", {{"accountId", A::string}}, {S::accounts}, kAccounts, true),
      async("account_billing_portal", {}, {S::app, S::accounts}, kAccounts, true),
      async("account_billing_checkout", {}, {S::app, S::accounts}, kAccounts, true),
      // Diagnostics, error reports and updates.
      async("error_reports", {}, {S::store}, ""),
      async("error_reports_set", {{"on", A::boolean}}, {S::app, S::store, S::reporter}, ""),
      async("app_notices", {}, {S::store, S::scheduler}, ""),
      async("app_notices_seen", {{"kinds", A::string_list}}, {S::store, S::scheduler}, ""),
      async("diagnostics_bundle", {}, {S::store, S::accounts, S::scheduler}, ""),
      async("update_download", {{"rid", A::uint32}, {"onEvent", A::channel}}, {S::app, S::updater},
            kUpdates, true),
      async("update_install", {{"rid", A::uint32}}, {S::app, S::updater}, kUpdates, true),
  };
}

}  // namespace

// The reference is to one table that lives until the program ends its static objects. It is const
// and never grows, so a pointer to a row stays good between calls; find_command depends on this.
const std::vector<CommandSpec>& command_table() {
  // Built on the first call, not at program start. The language makes the first initialisation of
  // a local static happen once even if several threads arrive together, so no lock is needed here.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Gives null for an unknown name, so callers must test the result. The match is exact and case
// matters: "open_project" is found and "Open_Project" is not. The row belongs to the table and
// must not be deleted.
const CommandSpec* find_command(std::string_view name) {
  // The index is built by the first lookup, and command_table is called inside, so the table
  // exists before pointers to its rows are taken. The map is allocated and never freed, so it has
  // no destructor to run at exit. After this it is only read.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const CommandSpec*>();
    // spec must be a reference: the key is a view of the row's own name and the value is the row's
    // address, and with a copy both would point at something gone after each turn of the loop.
    // emplace does not replace an existing key, so if two rows had the same name the earlier one
    // would be kept and the later one never found.
    for (const auto& spec : command_table()) m->emplace(spec.name, &spec);
    return m;
  }();
  // The map is keyed by string_view, so a lookup needs no temporary string and name has to live
  // only for the length of the call.
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

// The views point at string literals, so callers may keep them. The switch has no default, which
// lets a compiler with that warning turned on point out a Service that has no case.
std::string_view service_name(Service service) {
  switch (service) {
    case Service::app:
      return "app";
    case Service::store:
      return "store";
    case Service::resources:
      return "resources";
    case Service::scheduler:
      return "scheduler";
    case Service::accounts:
      return "accounts";
    case Service::dashboards:
      return "dashboards";
    case Service::reporter:
      return "reporter";
    case Service::connections:
      return "connections";
    case Service::updater:
      return "updater";
  }
  // Reached only by a value without a case above. A new Service needs its own case, since without
  // one it would be reported under the name "app" and be mistaken for Service::app.
  return "app";
}

}  // namespace qm::desktop
