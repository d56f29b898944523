/*
 * Builds the list of mail and calendar tools that the connected accounts allow. mail_tools walks
 * one fixed table, passes over rows whose accounts, file guard or maker are lacking, and wraps
 * each tool it makes in an AccountTool. The wrapper forwards a call and then adds to a successful
 * result which accounts it acted for. Table rows and makers are joined by tool name alone, so a
 * name must be spelt the same in both.
 */
#include "mail/tool_set.h"

#include "core/outcomes.h"
#include "mail/calendar_tools.h"
#include "mail/email_reading_tools.h"
#include "mail/email_writing_tools.h"
#include "mail/organise_tool.h"
#include "mail/save_attachments_tool.h"

namespace qm::mail {
namespace {

using core::ToolEffect;

// Row order is the order of the finished tool list, and a maker without a row here is never called
// by mail_tools. The read-only rows share the default retry hint; each row that changes something
// says where to look before asking again.
const std::vector<MailToolFacts> kTable = {
    {"calendar_list_events", ToolNeeds::calendar_accounts, true, ToolEffect::read_only, false,
     false, core::kDefaultRetryHint},
    {"calendar_find_free_time", ToolNeeds::calendar_accounts, true, ToolEffect::read_only, false,
     false, core::kDefaultRetryHint},
    {"calendar_create_event", ToolNeeds::calendar_accounts, false, ToolEffect::change_or_external,
     true, false, "Check your calendar for the event before you ask for it again."},
    {"email_search", ToolNeeds::mail_accounts, true, ToolEffect::read_only, false, false,
     core::kDefaultRetryHint},
    {"email_read_thread", ToolNeeds::mail_accounts, false, ToolEffect::read_only, false, false,
     core::kDefaultRetryHint},
    {"email_draft_reply", ToolNeeds::mail_accounts, false, ToolEffect::change_or_external, true,
     true, "Check your Drafts folder for the reply before you ask for it again."},
    {"email_draft", ToolNeeds::mail_accounts, false, ToolEffect::change_or_external, true, true,
     "Check your Drafts folder before you ask for it again."},
    {"email_send", ToolNeeds::mail_accounts, false, ToolEffect::change_or_external, true, true,
     "Check your Sent folder before you ask for it to be sent again."},
    {"email_send_reply", ToolNeeds::mail_accounts, false, ToolEffect::change_or_external, true,
     true, "Check your Sent folder before you ask for the reply to be sent again."},
    {"email_list_folders", ToolNeeds::mail_accounts, false, ToolEffect::read_only, false, false,
     core::kDefaultRetryHint},
    {"email_organise", ToolNeeds::mail_accounts, false, ToolEffect::change_or_external, true, false,
     "Check the mailbox to see which changes were made before you ask again."},
    {"email_save_attachments", ToolNeeds::mail_accounts_and_file_guard, false,
     ToolEffect::change_or_external, true, false,
     "Check the project's attachments/email folder before you ask again."},
};

}  // namespace

const std::vector<MailToolFacts>& mail_tool_table() { return kTable; }

// The name must match exactly; an unknown one gives nullptr. The pointer leads into the constant
// table, so callers may keep it but do not own it.
const MailToolFacts* mail_tool_facts(std::string_view name) {
  for (const auto& facts : kTable)
    if (facts.name == name) return &facts;
  return nullptr;
}

MailTool::MailTool(std::string_view name) : facts_(mail_tool_facts(name)) {}

AccountTool::AccountTool(std::shared_ptr<core::Tool> wrapped,
                         std::shared_ptr<const AccountList> accounts)
    : wrapped_(std::move(wrapped)), accounts_(std::move(accounts)) {}

Json acted_for(const AccountList& accounts) {
  Json out = Json::array();
  for (const auto& a : accounts) {
    Json entry = Json::object();
    entry["provider"] = a.provider;
    entry["account_id"] = a.account_id;
    entry["email"] = a.email;
    // An account without a label still gets the key, as null, so each entry has the same four
    // keys.
    entry["label"] = a.label ? Json(*a.label) : Json(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<core::ToolOutput, core::ToolError> AccountTool::call(core::ToolContext ctx, Json args,
                                                            CancellationToken stop) {
  // args is moved into the wrapped call on the next line, and resolve_accounts needs it
  // afterwards.
  const Json kept = args;
  auto result = wrapped_->call(std::move(ctx), std::move(args), std::move(stop));
  // Errors, results whose ok is false and content that is not an object pass through untouched; a
  // key can not be set on a JSON string or array.
  if (!result.ok() || !result->ok || !result->content.is_object()) return result;
  auto accounts = resolve_accounts(*accounts_, kept);
  // The tool has already done its work here, so a failure to resolve the accounts only leaves
  // acted_for out.
  if (accounts.ok()) result->content["acted_for"] = acted_for(*accounts);
  return result;
}

const MailToolMakers& built_mail_tools() {
  // Built once, on the first call; the reference stays valid for later callers.
  static const MailToolMakers makers = {
      {"calendar_list_events", make_calendar_list_events},
      {"calendar_find_free_time", make_calendar_find_free_time},
      {"calendar_create_event", make_calendar_create_event},
      {"email_search", make_email_search},
      {"email_read_thread", make_email_read_thread},
      {"email_draft_reply", make_email_draft_reply},
      {"email_draft", make_email_draft},
      {"email_send", make_email_send},
      {"email_send_reply", make_email_send_reply},
      {"email_list_folders", make_email_list_folders},
      {"email_organise", make_email_organise},
      {"email_save_attachments", make_email_save_attachments},
  };
  return makers;
}

core::ToolList mail_tools(const std::vector<ConnectedAccount>& connected,
                          const ProviderRegistry& registry,
                          std::shared_ptr<wasm::FileGuard> file_guard, Runtime* runtime,
                          const MailToolMakers& makers) {
  MailToolInputs inputs;
  auto mail = std::make_shared<MailAccountSet>(build_account_set(connected, registry.mail()));
  auto calendar =
      std::make_shared<CalendarAccountSet>(build_account_set(connected, registry.calendar()));
  inputs.mail = mail;
  inputs.calendar = calendar;
  inputs.file_guard = std::move(file_guard);
  inputs.runtime = runtime;
  // The wrappers share the sets; the aliases keep each whole set alive.
  const std::shared_ptr<const AccountList> mail_accounts(mail, &mail->accounts);
  const std::shared_ptr<const AccountList> calendar_accounts(calendar, &calendar->accounts);

  core::ToolList tools;
  for (const auto& facts : kTable) {
    // Whatever is not a calendar tool counts as a mail tool, the one that also needs the file
    // guard included.
    const bool calendar_tool = facts.needs == ToolNeeds::calendar_accounts;
    const auto& accounts = calendar_tool ? calendar->accounts : mail->accounts;
    if (accounts.empty()) continue;
    // The file_guard parameter was moved from above, so the test must read the copy in inputs.
    if (facts.needs == ToolNeeds::mail_accounts_and_file_guard && !inputs.file_guard) continue;
    auto maker = makers.find(facts.name);
    // A caller may pass a map that lacks some makers or holds empty ones; those tools are left
    // out, as is one whose maker returns null.
    if (maker == makers.end() || !maker->second) continue;
    auto tool = maker->second(inputs);
    if (!tool) continue;
    tools.push_back(std::make_shared<AccountTool>(
        std::move(tool), calendar_tool ? calendar_accounts : mail_accounts));
  }
  return tools;
}

}  // namespace qm::mail
