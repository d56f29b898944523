// The connected accounts as the mail and calendar tools see them: the turn's
// registry of back ends, the accounts of one kind with theirs, the handle
// that names an account to the model, the routing of a call's `account`
// argument (the read rule: one account or "all"; the write rule: exactly
// one), thread-reference account parts, and the checks that tie an approved
// write to the account the user approved, with the stable key a repeated
// approved write carries.
//
// Every resolution is made before any back end is asked, and one that fails
// has used no account. Registry and sets are built once per turn and then
// only read: any number of threads may read them at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/tool.h"
#include "mail/provider.h"
#include "store/accounts.h"

namespace qm::store {
class Store;
}

namespace qm::mail {

inline constexpr std::string_view kGoogleProvider = "google";
inline constexpr std::string_view kMicrosoftProvider = "microsoft";
// The domain of an approved send's Message-ID when the sender's own cannot
// be used.
inline constexpr std::string_view kFallbackMessageDomain = "quenmoor.invalid";
inline constexpr std::string_view kAccountsLogTarget = "mail::accounts";

// The turn's back ends by provider id (compared exactly). Registering an id
// again replaces (and releases) the earlier back end.
class ProviderRegistry {
 public:
  void add_mail(std::string provider_id, std::shared_ptr<MailProvider> provider);
  void add_calendar(std::string provider_id, std::shared_ptr<CalendarProvider> provider);
  const std::map<std::string, std::shared_ptr<MailProvider>>& mail() const { return mail_; }
  const std::map<std::string, std::shared_ptr<CalendarProvider>>& calendar() const {
    return calendar_;
  }

 private:
  std::map<std::string, std::shared_ptr<MailProvider>> mail_;
  std::map<std::string, std::shared_ptr<CalendarProvider>> calendar_;
};

// An account as the tools see it. `handle` names it to the model: its
// address, or "provider:account_id" when another account of the turn has
// the same address (ASCII case folded).
struct ToolAccount {
  std::string provider;
  std::string account_id;
  std::string email;
  std::vector<std::string> scopes;
  std::string handle;
  std::optional<std::string> label;

  // The connected account this stands for, as the back ends take it.
  ConnectedAccount connected() const;
  // "provider:account_id".
  std::string reference() const { return provider + ":" + account_id; }
  bool operator==(const ToolAccount&) const = default;
};

using AccountList = std::vector<ToolAccount>;

// The accounts of one kind in stored order, with the back end of each
// provider id among them (and only those).
template <class Provider>
struct AccountSet {
  AccountList accounts;
  std::map<std::string, std::shared_ptr<Provider>> providers;
};
using MailAccountSet = AccountSet<MailProvider>;
using CalendarAccountSet = AccountSet<CalendarProvider>;

// The store's connected accounts in stored order; on failure an empty list,
// and the reason goes to the log ("could not read the connected accounts:
// ..."), so the turn goes on without mail and calendar tools.
std::vector<ConnectedAccount> connected_accounts(store::Store& store);

bool has_scope(const ConnectedAccount& account, std::string_view scope);
bool has_scope(const ToolAccount& account, std::string_view scope);

// The enabled accounts whose provider has a back end in `providers`, in
// stored order, with their handles.
template <class Provider>
AccountSet<Provider> build_account_set(
    const std::vector<ConnectedAccount>& connected,
    const std::map<std::string, std::shared_ptr<Provider>>& providers);
// The handles alone, over the accounts `keep` answers true for.
AccountList tool_accounts(const std::vector<ConnectedAccount>& connected,
                          const std::function<bool(const ConnectedAccount&)>& keep);

// "address", "address (label)", "address (handle)" or
// "address (label, handle)".
std::string account_title(const ToolAccount& account);
std::vector<std::string> account_titles(const AccountList& accounts);

// The JSON schema of the `account` argument: the handles in order, then
// "all" when `all_allowed`.
Json account_schema(const AccountList& accounts, bool all_allowed);

// The write rule: exactly one account, never "all".
Result<ToolAccount, std::string> resolve_one_account(const AccountList& accounts, const Json& args);
// The read rule: one account, or every account for "all".
Result<AccountList, std::string> resolve_accounts(const AccountList& accounts, const Json& args);
// One mailbox: the providers equal byte for byte, the ids ASCII case folded.
bool same_account(const ToolAccount& a, const ToolAccount& b);
// By "provider:account_id" (ASCII case folded), else by address.
Result<ToolAccount, std::string> match_account(const AccountList& accounts, std::string_view text);

// The back end of an account of `set`. Precondition: the account is one of
// the set's, so its provider is a key of `providers`.
template <class Provider>
std::shared_ptr<Provider> provider_for(const AccountSet<Provider>& set,
                                       const ToolAccount& account) {
  auto found = set.providers.find(account.provider);
  return found == set.providers.end() ? nullptr : found->second;
}

// The account part of a thread reference ("google:id", "gmail:id"): the
// account, nothing when the text is no account reference (it has no ":"),
// or the not-connected refusal.
Result<std::optional<ToolAccount>, std::string> account_for_reference(const MailAccountSet& set,
                                                                      std::string_view text);

// {"account", "provider", "account_id"}: what an approval card records of
// the account it is for.
Json card_account_record(const ToolAccount& account);
// Whether the card value names `account`; an error for a card without the
// account's provider and id.
Result<bool, std::string> card_names_account(const Json& card, const ToolAccount& account);
// Every write's check before it acts: the call carries its own approval,
// whose card names `account`.
Result<void, std::string> check_card_account(const core::ToolContext& ctx,
                                             const ToolAccount& account);

// The first 32 hexadecimal digits of SHA-256("{session}:{key}").
std::string approval_digest(const Uuid& session, std::string_view key);
// "<qm.{digest}@{domain}>" for a send under the call's own approval.
Result<std::string, std::string> message_id_for_send(const core::ToolContext& ctx,
                                                     const ToolAccount& account);

template <class Provider>
AccountSet<Provider> build_account_set(
    const std::vector<ConnectedAccount>& connected,
    const std::map<std::string, std::shared_ptr<Provider>>& providers) {
  AccountSet<Provider> set;
  set.accounts = tool_accounts(connected, [&providers](const ConnectedAccount& a) {
    return providers.count(a.provider) > 0;
  });
  for (const auto& account : set.accounts)
    set.providers.emplace(account.provider, providers.at(account.provider));
  return set;
}

// The account lists of the sets, for the rules above.
template <class Provider>
Result<ToolAccount, std::string> resolve_one_account(const AccountSet<Provider>& set,
                                                     const Json& args) {
  return resolve_one_account(set.accounts, args);
}
template <class Provider>
Result<AccountList, std::string> resolve_accounts(const AccountSet<Provider>& set,
                                                  const Json& args) {
  return resolve_accounts(set.accounts, args);
}

}  // namespace qm::mail
