// The mail and calendar tools of a turn: the constant facts of each (effect,
// whether every call needs approval, retry hint), the account wrapper that
// reports which accounts a successful call acted for, and `mail_tools`,
// which builds the list for the turn's connected accounts and back ends.
// The list, the sets and the wrappers are built once per turn, immutable
// and shared; their calls may run at the same time on any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "core/tool.h"
#include "mail/accounts.h"

namespace qm::wasm {
class FileGuard;
}

namespace qm::mail {

// What a tool needs before the turn offers it.
enum class ToolNeeds { calendar_accounts, mail_accounts, mail_accounts_and_file_guard };

struct MailToolFacts {
  std::string_view name;
  ToolNeeds needs;
  bool all_allowed;  // the read form of the account property
  core::ToolEffect effect;
  bool overwrites;     // every call needs the user's approval
  bool own_leave_out;  // narrows a call to the parts kept on its card
  std::string_view retry_hint;
};

// The twelve tools in the order a turn offers them: the calendar three,
// then the e-mail nine.
const std::vector<MailToolFacts>& mail_tool_table();
// The facts of one of them; null for any other name.
const MailToolFacts* mail_tool_facts(std::string_view name);

// A mail or calendar tool whose effect, approval rule and retry hint are its
// row of the table. Precondition: `name` is one of the table's.
class MailTool : public core::Tool {
 public:
  explicit MailTool(std::string_view name);
  core::ToolEffect effect() const override { return facts_->effect; }
  bool overwrites(const core::ToolContext&, const Json&) const override {
    return facts_->overwrites;
  }
  std::string retry_hint() const override { return std::string(facts_->retry_hint); }

 protected:
  const MailToolFacts& facts() const { return *facts_; }

 private:
  const MailToolFacts* facts_;
};

// Wraps a tool of one kind: every operation is the wrapped tool's, and a
// successful call whose content is a JSON object gains `acted_for`, one
// {"provider", "account_id", "email", "label"} entry per account the call's
// `account` argument names under the read rule. A failed call (an error or
// an output marked failed), or one whose
// argument names no account, is answered unchanged.
class AccountTool final : public core::Tool {
 public:
  AccountTool(std::shared_ptr<core::Tool> wrapped, std::shared_ptr<const AccountList> accounts);

  core::ToolSpec spec() const override { return wrapped_->spec(); }
  core::ToolEffect effect() const override { return wrapped_->effect(); }
  Result<std::optional<Json>, core::ToolError> prepare(const core::ToolContext& ctx,
                                                       const Json& args,
                                                       const CancellationToken& stop) override {
    return wrapped_->prepare(ctx, args, stop);
  }
  bool overwrites(const core::ToolContext& ctx, const Json& args) const override {
    return wrapped_->overwrites(ctx, args);
  }
  Result<Json, std::string> leave_out(const Json& card_args, const Json& choice) const override {
    return wrapped_->leave_out(card_args, choice);
  }
  std::string retry_hint() const override { return wrapped_->retry_hint(); }
  Result<core::ToolOutput, core::ToolError> call(core::ToolContext ctx, Json args,
                                                 CancellationToken stop) override;

  const std::shared_ptr<core::Tool>& wrapped() const { return wrapped_; }

 private:
  std::shared_ptr<core::Tool> wrapped_;
  std::shared_ptr<const AccountList> accounts_;
};

// The `acted_for` array for `accounts`, in order.
Json acted_for(const AccountList& accounts);

// What a tool is made over: the turn's two sets, its file guard and the
// runtime whose pools a call fans out on.
struct MailToolInputs {
  std::shared_ptr<const MailAccountSet> mail;
  std::shared_ptr<const CalendarAccountSet> calendar;
  std::shared_ptr<wasm::FileGuard> file_guard;  // absent: no attachment saving
  Runtime* runtime = nullptr;  // absent: a call asks its back ends one after another
};
using MailToolMaker = std::function<std::shared_ptr<core::Tool>(const MailToolInputs&)>;
// By tool name; a tool without a maker is not offered.
using MailToolMakers = std::map<std::string, MailToolMaker, std::less<>>;

// The makers of the mail and calendar tools this build has.
const MailToolMakers& built_mail_tools();

// The turn's mail and calendar tools, each in its AccountTool: the calendar
// tools when a calendar account is served, then the e-mail tools when a
// mail account is (the attachment saving only with a file guard); empty
// without accounts. Cannot fail.
core::ToolList mail_tools(const std::vector<ConnectedAccount>& connected,
                          const ProviderRegistry& registry,
                          std::shared_ptr<wasm::FileGuard> file_guard, Runtime* runtime = nullptr,
                          const MailToolMakers& makers = built_mail_tools());

}  // namespace qm::mail
