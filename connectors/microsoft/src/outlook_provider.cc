// The Outlook back end's neutral face: its description, the shape of its
// ids, the account check every Graph request begins with, the mail forms
// of a request.
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/state.h"
#include "mail/accounts.h"

namespace qm::connectors::microsoft {

// Only the message and the causes cross into the neutral error. The search and thread methods hand
// their failed Graph calls back through here.
mail::MailError mail_error(const MicrosoftError& error) {
  return mail::MailError::failure(error.message, error.causes);
}

// An allow-list, checked byte by byte. A slash passes only for a thread id, which goes into a
// $filter value; a message id is spliced into a URL path, where a slash would start a new segment.
// So "AAQk/x=" is accepted as a thread and refused as a message.
Result<void, std::string> check_outlook_id(mail::IdKind kind, std::string_view id) {
  const std::string refusal = "not an Outlook id";
  if (id.empty() || id.size() > kMaxOutlookId) return Err(refusal);
  for (char c : id) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '=' || c == '_' ||
                      (c == '/' && kind == mail::IdKind::thread);
    if (!fits) return Err(refusal);
  }
  return {};
}

std::optional<std::string> outlook_id(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // Checked as a message id, the stricter kind, so an id holding a slash gives nothing. Search
  // also uses this for folder ids.
  if (!check_outlook_id(mail::IdKind::message, text).ok()) return std::nullopt;
  return text;
}

Result<std::string, MicrosoftError> MicrosoftConnector::connected_account(
    const store::ConnectedAccount& account) const {
  // The lookup goes through lower_key, but the id handed back keeps the spelling the account came
  // with.
  if (account.provider == kProvider && account_ids_.count(lower_key(account.account_id)) > 0)
    return account.account_id;
  const mail::ToolAccount shown{account.provider, account.account_id, account.email,
                                account.scopes,   account.email,      account.label};
  // An account that is not connected ends here with an error; there is no fallback to another one.
  return Err(MicrosoftError("the Microsoft account " + mail::account_title(shown) +
                            " is not connected. Ask the user to reconnect it under Connections; "
                            "no other account was used"));
}

Result<Json, MicrosoftError> MicrosoftConnector::graph_request(
    const store::ConnectedAccount& account, router::HttpMethod method, std::string_view path,
    const QueryPairs& query, const std::optional<Json>& body, const CancellationToken& stop) const {
  // The account check comes first, so a disconnected account fails before a request is made.
  auto id = connected_account(account);
  if (!id.ok()) return Err(std::move(id).error());
  // The path is appended straight to the base address, so it must bring its own leading slash.
  return graph_.mail_request(*id, method, graph_.base() + std::string(path), query, body, stop);
}

// Takes a whole address, such as the next link of a listing, and sends it as it stands. No query
// pairs are added because the link already carries them. The account is checked again for each
// page.
Result<Json, MicrosoftError> MicrosoftConnector::graph_send_guarded(
    const store::ConnectedAccount& account, const std::string& address,
    const CancellationToken& stop) const {
  auto id = connected_account(account);
  if (!id.ok()) return Err(std::move(id).error());
  return graph_.mail_request(*id, router::HttpMethod::get, address, {}, std::nullopt, stop);
}

mail::MailProviderInfo MicrosoftConnector::info() const {
  return {"outlook", "Outlook", kOutlookWebLink, kOutlookOrganiseHint};
}

Result<void, std::string> MicrosoftConnector::check_id(mail::IdKind kind,
                                                       const std::string& id) const {
  return check_outlook_id(kind, id);
}

Result<void, std::string> MicrosoftConnector::organise_permission(
    const mail::ConnectedAccount&) const {
  return {};
}

Result<void, std::string> MicrosoftConnector::check_organise(const mail::OrganiseRequest&) const {
  return {};
}

}  // namespace qm::connectors::microsoft
