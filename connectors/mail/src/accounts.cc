/*
 * Turns connected accounts into the list a turn's tools work with, and resolves the text of an
 * `account` argument or reference to entries of that list. tool_accounts settles a handle for each
 * entry; schemas, titles and refusals show that handle, and match_account reads it back. The
 * resolvers answer an account or an error text for the model, and do not substitute another
 * account. Before a write, the card checks compare provider and account id with what
 * card_account_record put on the approval card, and message_id_for_send derives its id from the
 * approved call.
 */
#include "mail/accounts.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/digests.h"
#include "mail/email_helpers.h"
#include "store/store.h"
#include "tools/tool_frame.h"

namespace qm::mail {
namespace {

std::string handles_text(const AccountList& accounts) {
  std::vector<std::string> handles;
  for (const auto& a : accounts) handles.push_back(a.handle);
  return join_texts(handles, ", ");
}

std::string not_connected(std::string_view text) {
  return "the account " + std::string(text) +
         " is not connected (it may have been disconnected or turned off). Ask the user to "
         "reconnect it under Connections; no other account was used";
}

// The `account` argument as the two rules read it.
Result<std::string, std::string> account_argument(const AccountList& accounts, const Json& args) {
  // A string counts as given even when trimming leaves it empty, so a blank `account` goes on to
  // matching instead of falling back to the only account. A number or null counts as missing.
  if (args.is_object()) {
    auto it = args.find("account");
    if (it != args.end() && it->is_string())
      return std::string(unicode::trim_white_space(it->get_ref<const std::string&>()));
  }
  // The default exists only with exactly one account. Its handle then passes through the same
  // matching as a typed one.
  if (accounts.size() == 1) return accounts.front().handle;
  return Err("account is required: pass one of " + handles_text(accounts));
}

bool is_all(std::string_view text) { return ascii_iequals(text, "all"); }

// The domain ends up inside a message id, so a space, an angle bracket or a non-ASCII byte must
// not get through; an empty domain is refused too.
bool domain_usable(std::string_view domain) {
  if (domain.empty()) return false;
  for (char c : domain) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

const char* const kNoApprovalCard =
    "this call has no approval card that names the account it acts for, so it does not say "
    "which account was approved. Nothing was done: ask the user to ask for it again";
const char* const kCardWithoutIds =
    "this approval card was raised before Quenmoor told accounts apart by their id, so it does "
    "not say which account it approved. Nothing was done: ask the user to ask for it again";

}  // namespace

// Registering a provider id again replaces the earlier back end.
void ProviderRegistry::add_mail(std::string provider_id, std::shared_ptr<MailProvider> provider) {
  mail_[std::move(provider_id)] = std::move(provider);
}

void ProviderRegistry::add_calendar(std::string provider_id,
                                    std::shared_ptr<CalendarProvider> provider) {
  calendar_[std::move(provider_id)] = std::move(provider);
}

ConnectedAccount ToolAccount::connected() const {
  ConnectedAccount a;
  a.provider = provider;
  a.account_id = account_id;
  a.email = email;
  a.label = label;
  a.scopes = scopes;
  // tool_accounts drops disabled accounts, so an entry it built was enabled.
  a.enabled = true;
  return a;
}

// A failed read is logged and answered like an empty store, so callers cannot tell the two apart.
std::vector<ConnectedAccount> connected_accounts(store::Store& store) {
  auto accounts = store.connected_accounts();
  if (accounts.ok()) return std::move(accounts).value();
  const std::string reason = accounts.error().full_text();
  log::warn(kAccountsLogTarget, "could not read the connected accounts: " + reason,
            {{"error", reason}});
  return {};
}

bool has_scope(const ConnectedAccount& account, std::string_view scope) {
  for (const auto& s : account.scopes)
    if (s == scope) return true;
  return false;
}

bool has_scope(const ToolAccount& account, std::string_view scope) {
  for (const auto& s : account.scopes)
    if (s == scope) return true;
  return false;
}

AccountList tool_accounts(const std::vector<ConnectedAccount>& connected,
                          const std::function<bool(const ConnectedAccount&)>& keep) {
  AccountList out;
  for (const auto& c : connected) {
    // `keep` is asked about enabled accounts only.
    if (!c.enabled || !keep(c)) continue;
    // The handle starts as the plain address; the loop below replaces it where that address is
    // ambiguous.
    out.push_back(ToolAccount{c.provider, c.account_id, c.email, c.scopes, c.email, c.label});
  }
  // Shared addresses: sort a copy of the folded addresses once, so a turn
  // with many accounts costs n log n, not n squared.
  std::vector<std::pair<std::string, size_t>> folded;
  folded.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    std::string f = out[i].email;
    for (char& ch : f) ch = ascii_lower(ch);
    // The index travels with the address, so sorting this copy leaves the order of `out` alone.
    // Folding is ASCII only, matching the comparison in match_account.
    folded.emplace_back(std::move(f), i);
  }
  std::sort(folded.begin(), folded.end());
  for (size_t i = 0; i < folded.size(); ++i) {
    // Equal addresses are neighbours after the sort, and looking both ways catches the first and
    // last of a group. Addresses Ann, bob, ANN sort to (ann,0), (ann,2), (bob,1): entries 0 and 2
    // get their reference as handle, entry 1 keeps its address.
    const bool shared = (i > 0 && folded[i - 1].first == folded[i].first) ||
                        (i + 1 < folded.size() && folded[i + 1].first == folded[i].first);
    if (shared) {
      auto& a = out[folded[i].second];
      a.handle = a.reference();
    }
  }
  return out;
}

std::string account_title(const ToolAccount& account) {
  std::vector<std::string> parts;
  if (account.label) parts.push_back(*account.label);
  // The handle differs from the address only when the address is shared, so a labelled shared
  // account reads "address (label, reference)".
  if (account.handle != account.email) parts.push_back(account.handle);
  if (parts.empty()) return account.email;
  return account.email + " (" + join_texts(parts, ", ") + ")";
}

std::vector<std::string> account_titles(const AccountList& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(account_title(a));
  return out;
}

// `all_allowed` must agree with the resolver the tool calls: resolve_accounts takes "all",
// resolve_one_account refuses it.
Json account_schema(const AccountList& accounts, bool all_allowed) {
  Json names = Json::array();
  for (const auto& a : accounts) names.push_back(a.handle);
  if (all_allowed) names.push_back("all");
  Json schema = Json::object();
  schema["type"] = "string";
  schema["enum"] = std::move(names);
  schema["description"] =
      all_allowed ? "Which connected account to use, or \"all\" for every connected account."
                  : "Which connected account to act for. Exactly one account, never \"all\".";
  return schema;
}

bool same_account(const ToolAccount& a, const ToolAccount& b) {
  return a.provider == b.provider && ascii_iequals(a.account_id, b.account_id);
}

// References are tried across the whole list before any address, since a reference settles the
// account even where its address is shared. An address is accepted only when exactly one account
// has it; with two, the refusal lists both references.
Result<ToolAccount, std::string> match_account(const AccountList& accounts, std::string_view text) {
  for (const auto& a : accounts)
    if (ascii_iequals(a.reference(), text)) return a;
  std::vector<const ToolAccount*> by_address;
  for (const auto& a : accounts)
    if (ascii_iequals(a.email, text)) by_address.push_back(&a);
  if (by_address.size() == 1) return *by_address.front();
  if (by_address.empty()) return Err(not_connected(text));
  std::vector<std::string> ids;
  for (const auto* a : by_address) ids.push_back(a->reference());
  return Err(std::string(text) + " is the address of " + std::to_string(by_address.size()) +
             " connected accounts, so it does not say which one to use: pass the account id "
             "instead, one of " +
             join_texts(ids, ", ") + ". Nothing was done");
}

Result<ToolAccount, std::string> resolve_one_account(const AccountList& accounts,
                                                     const Json& args) {
  auto argument = account_argument(accounts, args);
  if (!argument.ok()) return Err(std::move(argument).error());
  // Tested before matching, so "all" gets its own refusal rather than being reported as an account
  // that is not connected.
  if (is_all(*argument))
    return Err("this tool acts for exactly one account, not \"all\": pass one of " +
               handles_text(accounts));
  return match_account(accounts, *argument);
}

Result<AccountList, std::string> resolve_accounts(const AccountList& accounts, const Json& args) {
  auto argument = account_argument(accounts, args);
  if (!argument.ok()) return Err(std::move(argument).error());
  // With an empty list, "all" succeeds with no accounts.
  if (is_all(*argument)) return accounts;
  auto one = match_account(accounts, *argument);
  if (!one.ok()) return Err(std::move(one).error());
  return AccountList{std::move(one).value()};
}

// Three outcomes: no colon gives success without an account, leaving the caller to read the text
// another way; a match gives the account; a colon without a match is an error.
Result<std::optional<ToolAccount>, std::string> account_for_reference(const MailAccountSet& set,
                                                                      std::string_view text) {
  // Splitting at the first colon lets the id hold more of them: "p:a:b" is provider "p", id "a:b".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::optional<ToolAccount>();
  const std::string_view before = text.substr(0, colon);
  const std::string_view after = text.substr(colon + 1);
  for (const auto& a : set.accounts) {
    bool provider_matches = ascii_iequals(before, a.provider);
    if (!provider_matches) {
      // The back end's own id is a second accepted spelling of the provider, compared exactly,
      // while the account's provider name ignores ASCII case.
      auto backend = provider_for(set, a);
      provider_matches = backend && backend->info().id == before;
    }
    if (provider_matches && ascii_iequals(after, a.account_id)) return std::optional(a);
  }
  return Err(not_connected(text));
}

Json card_account_record(const ToolAccount& account) {
  Json record = Json::object();
  // This member is for display; the two ids below are what card_names_account compares. A label
  // appears here only when the address is shared.
  record["account"] = account.handle == account.email ? account.email : account_title(account);
  record["provider"] = account.provider;
  record["account_id"] = account.account_id;
  return record;
}

// An error means the card cannot say which account it approved, because an id is missing, empty or
// no string; false means it names a different one.
Result<bool, std::string> card_names_account(const Json& card, const ToolAccount& account) {
  auto text_member = [&card](const char* key) -> const std::string* {
    if (!card.is_object()) return nullptr;
    auto it = card.find(key);
    if (it == card.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* provider = text_member("provider");
  const std::string* id = text_member("account_id");
  if (!provider || !id) return Err(std::string(kCardWithoutIds));
  return *provider == account.provider && ascii_iequals(*id, account.account_id);
}

Result<void, std::string> check_card_account(const core::ToolContext& ctx,
                                             const ToolAccount& account) {
  // The order matters: the approval is dereferenced only once has_matching_approval has said yes.
  if (!tools::has_matching_approval(ctx) || !ctx.approval->resolved)
    return Err(std::string(kNoApprovalCard));
  const Json& card = *ctx.approval->resolved;
  auto names = card_names_account(card, account);
  if (!names.ok()) return Err(std::move(names).error());
  if (*names) return {};
  // Taken from the card's display text for the message only; the decision was already made on the
  // ids.
  std::string named = "another account";
  if (card.is_object()) {
    auto it = card.find("account");
    if (it != card.end() && it->is_string()) named = it->get<std::string>();
  }
  return Err("the approval card named the account " + named + ", but this call would act for " +
             account_title(account) + "; ask for approval again");
}

// The same session and key give the same 32 characters, the first half of the SHA-256 hex text.
std::string approval_digest(const Uuid& session, std::string_view key) {
  std::string text = session.text();
  text += ':';
  text += key;
  return core::sha256_hex(text).substr(0, 32);
}

// Built from the session and the approved call's id rather than at random, so repeating the send
// under one approval yields the same message id.
Result<std::string, std::string> message_id_for_send(const core::ToolContext& ctx,
                                                     const ToolAccount& account) {
  auto approval = tools::check_card_approval(ctx, "Sending an email");
  if (!approval.ok()) return Err(std::move(approval).error());
  std::string_view domain;
  // The last "@" starts the domain, as a quoted local part may itself contain one. Without any "@"
  // the domain stays empty and the fallback applies.
  const size_t at = account.email.rfind('@');
  if (at != std::string::npos) domain = std::string_view(account.email).substr(at + 1);
  if (!domain_usable(domain)) domain = kFallbackMessageDomain;
  return "<qm." + approval_digest(ctx.session_id, approval->call_id) + "@" + std::string(domain) +
         ">";
}

}  // namespace qm::mail
