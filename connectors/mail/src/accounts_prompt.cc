/*
 * Builds the prompt text that tells the model which email and calendar accounts are connected and
 * how to name one in a tool call. It keeps the accounts whose provider is registered for mail or
 * calendar, writes a line for each, and appends rules chosen by what the list held: one account or
 * several, ids that differ from addresses, hints from the mail providers. With nothing to list the
 * result is an empty string, without the heading.
 */
#include "mail/accounts_prompt.h"

namespace qm::mail {
namespace {

constexpr const char* kHeading = "\n\nConnected email and calendar accounts:\n";
constexpr const char* kOneAccountRule =
    "Pass this address as the account argument of every email and calendar tool.";
constexpr const char* kSeveralAccountsRule =
    "Every email and calendar tool takes an account argument naming one of these addresses. When "
    "searching email, listing events or finding free time, use \"all\" unless the user names a "
    "mailbox or calendar; free time over \"all\" is time free in every calendar. Writing, "
    "drafting, sending and organising email always name exactly one account: if it is unclear "
    "which account a new email or event should come from, ask the user before drafting. A reply "
    "always comes from the mailbox the thread is in \xE2\x80\x94 pass the thread reference from "
    "email_search with that thread's account. Say which account each email or event came from "
    "when it matters.";
constexpr const char* kSharedAddress =
    " Some of these accounts share an address: pass such an account's id as the account "
    "argument, never the shared address, which is refused because it does not say which account "
    "to use.";

}  // namespace

std::string accounts_prompt(const std::vector<ConnectedAccount>& connected,
                            const ProviderRegistry& registry) {
  const auto& mail = registry.mail();
  const auto& calendar = registry.calendar();
  const AccountList listed = tool_accounts(connected, [&](const ConnectedAccount& a) {
    return mail.count(a.provider) > 0 || calendar.count(a.provider) > 0;
  });
  if (listed.empty()) return {};

  std::string lines;
  bool any_shared = false;
  std::vector<std::string> hints;
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto& a = listed[i];
    if (i) lines += "\n";
    lines += "- " + a.email;
    auto backend = mail.find(a.provider);
    // An account served by a calendar provider alone has no mail entry, so its line gets neither a
    // provider name nor a hint.
    if (backend != mail.end() && backend->second) {
      const MailProviderInfo info = backend->second->info();
      lines += " (" + info.display_name + ")";
      // Two accounts at one provider would repeat its hint, so each distinct text is kept once, in
      // order of first appearance.
      bool seen = false;
      for (const auto& h : hints) seen = seen || h == info.organising_hint;
      if (!seen) hints.push_back(info.organising_hint);
    }
    // Where the handle is not the address, the line has to show it, because the shared-address
    // rule added below tells the model to pass that id.
    if (a.handle != a.email) {
      lines += ", account id " + a.handle;
      any_shared = true;
    }
    if (a.label) lines += " (the user calls it \"" + *a.label + "\")";
  }
  std::string rules = listed.size() == 1 ? kOneAccountRule : kSeveralAccountsRule;
  if (any_shared) rules += kSharedAddress;
  for (const auto& h : hints) rules += " " + h;
  return kHeading + lines + "\n" + rules;
}

}  // namespace qm::mail
