// An Outlook search: one page of matching messages from Graph, what must
// not be shown left out (Junk Email and Deleted Items, and the read and
// flag states KQL cannot say), the rest grouped by conversation and each
// conversation listed in one batch for its summary.
#include <algorithm>
#include <cstdio>

#include "base/unicode.h"
#include "base/url.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/outlook_mail.h"
#include "mail/json_members.h"
#include "mail/rendering.h"

namespace qm::connectors::microsoft {
namespace {

namespace jm = mail::json_members;

// Gives -1 for a character that is not a hex digit, so a caller must test the sign before
// combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Zero-padded to the year-month-day form the received terms of a search use, as in 2024-03-05.
std::string day_text(std::chrono::year_month_day day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buf;
}

// Splits on Unicode white space, so a run of spaces yields no empty word and blank text yields an
// empty list.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    // unicode::next moves i past the character, so its start is kept here to copy its bytes
    // unchanged.
    const size_t at = i;
    const char32_t c = unicode::next(text, i);
    if (unicode::is_white_space(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      // After the move the string's content is unspecified; clearing it makes it fit for the next
      // word.
      word.clear();
    } else {
      word.append(text.substr(at, i - at));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The date is compared as text, which follows time order as long as the timestamps share one
// format and zone. A message without a date gets an empty key and counts as the oldest.
std::string page_date_key(const Json& message) {
  return jm::text_member(message, "receivedDateTime").value_or("");
}

}  // namespace

// Reads back what next_page_token_from_link writes: "s" and a decimal count to skip, or "k" and
// Graph's own skip token in hex. "s25" gives a skip of 25 and "k4142" gives the token "AB". The
// result holds exactly one of the two, and other forms are refused.
Result<PagePosition, MicrosoftError> decode_page_token(std::string_view token) {
  if (token.empty()) return Err(page_token_error());
  if (token.front() == 's') {
    auto count = decimal_count(token.substr(1));
    if (!count) return Err(page_token_error());
    return PagePosition{*count, std::nullopt};
  }
  if (token.front() == 'k') {
    // One letter plus whole pairs of digits makes an odd length of at least 3, so "k" and "k414"
    // are both refused.
    if (token.size() < 3 || token.size() % 2 == 0) return Err(page_token_error());
    std::string bytes;
    for (size_t i = 1; i + 1 < token.size(); i += 2) {
      const int high = hex_value(token[i]);
      const int low = hex_value(token[i + 1]);
      if (high < 0 || low < 0) return Err(page_token_error());
      bytes += static_cast<char>(high * 16 + low);
    }
    // The decoded bytes go into the query as text, so they must be valid UTF-8.
    if (!unicode::is_valid(bytes)) return Err(page_token_error());
    return PagePosition{std::nullopt, std::move(bytes)};
  }
  return Err(page_token_error());
}

// Keeps only the paging position from Graph's next link, so the caller never holds a full address.
// A $skiptoken wins over a $skip when a link has both, and nothing is returned when neither is
// usable.
std::optional<std::string> next_page_token_from_link(std::string_view link) {
  const auto parsed = url::parse(link);
  if (!parsed || !parsed->query) return std::nullopt;
  std::optional<std::string> token;
  // The outer optional says whether $skip was present, the inner one whether its value was a
  // number; both must hold before it is used.
  std::optional<std::optional<uint64_t>> skip;
  for (const auto& [name, value] : url::form_decode(*parsed->query)) {
    if (name == "$skiptoken") token = value;
    if (name == "$skip") skip = decimal_count(value);
  }
  if (token) {
    // An empty token would be written as a bare "k", which decode_page_token refuses, so no next
    // page is offered.
    if (token->empty() || token->size() > kMaxSkipToken) return std::nullopt;
    static const char* kHex = "0123456789abcdef";
    std::string out = "k";
    // The bytes must be unsigned: a negative char would shift to a negative index into the digit
    // table.
    for (unsigned char c : *token) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  }
  if (skip && *skip) return "s" + std::to_string(**skip);
  return std::nullopt;
}

// Builds one of two kinds of request. With at least one term it is a $search, and the unread and
// starred wishes are left for matches_flags; without terms it is a $filter with an explicit
// newest-first order. Graph does not combine $search with $filter or $orderby on messages, so the
// two must stay apart.
SearchQuery search_query(const mail::SearchCriteria& criteria, const std::string& folder_segment,
                         uint32_t max_results, const PagePosition& position) {
  SearchQuery out;
  out.pairs = {{"$top", std::to_string(max_results)}, {"$select", kSearchSelect}};
  std::vector<std::string> terms;
  if (criteria.text)
    for (auto& word : words(*criteria.text)) terms.push_back(std::move(word));
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"from", &criteria.from}, {"to", &criteria.to}, {"subject", &criteria.subject}};
  for (const auto& [name, value] : fields) {
    if (!*value) continue;
    // The field name goes before each word on its own, so a sender of "Ann Lee" becomes from:Ann
    // AND from:Lee, in which both words must match.
    for (auto& word : words(**value)) terms.push_back(std::string(name) + ":" + word);
  }
  if (criteria.after) terms.push_back("received>=" + day_text(*criteria.after));
  if (criteria.before) {
    // The before date is exclusive while the search term includes its day, so it steps back one
    // day. Going through sys_days handles month ends: before 2024-03-01 becomes
    // received<=2024-02-29.
    const std::chrono::year_month_day before{std::chrono::sys_days(*criteria.before) -
                                             std::chrono::days(1)};
    if (before.ok()) terms.push_back("received<=" + day_text(before));
  }
  if (criteria.has_attachment)
    terms.push_back(std::string("hasattachment:") + (*criteria.has_attachment ? "true" : "false"));
  if (!terms.empty()) {
    std::string joined;
    for (const auto& term : terms) joined += (joined.empty() ? "" : " AND ") + term;
    out.pairs.emplace_back("$search", "\"" + joined + "\"");
    out.local_check = criteria.unread.has_value() || criteria.starred.has_value();
  } else {
    std::vector<std::string> clauses;
    if (criteria.unread) clauses.push_back(*criteria.unread ? "isRead eq false" : "isRead eq true");
    if (criteria.starred)
      clauses.push_back(*criteria.starred ? "flag/flagStatus eq 'flagged'"
                                          : "flag/flagStatus ne 'flagged'");
    if (!clauses.empty()) {
      // Graph wants a property used in $orderby to appear in the $filter too, ahead of the others.
      // This date clause meets that rule and is early enough to leave out no real mail.
      std::string filter = "receivedDateTime ge 1900-01-01T00:00:00Z and ";
      for (size_t i = 0; i < clauses.size(); ++i) filter += (i == 0 ? "" : " and ") + clauses[i];
      out.pairs.emplace_back("$filter", std::move(filter));
    }
    out.pairs.emplace_back("$orderby", "receivedDateTime desc");
  }
  // Both are unset for the first page; a decoded page token sets one of them.
  if (position.skip) out.pairs.emplace_back("$skip", std::to_string(*position.skip));
  if (position.skip_token) out.pairs.emplace_back("$skiptoken", *position.skip_token);
  out.path =
      folder_segment.empty() ? "/me/messages" : "/me/mailFolders/" + folder_segment + "/messages";
  return out;
}

// A message whose parent folder id is missing or unusable is dropped as well, since it cannot be
// shown to lie outside the special folders.
void drop_special_folder_messages(std::vector<Json>& messages,
                                  const std::vector<std::string>& ids) {
  std::erase_if(messages, [&](const Json& message) {
    auto folder = outlook_id(jm::member_or_null(message, "parentFolderId"));
    return !folder || std::find(ids.begin(), ids.end(), *folder) != ids.end();
  });
}

// Reads the states from the message itself. A missing or non-boolean isRead counts as unread, and
// a missing flag as not starred. Unread is the opposite of isRead, hence the unequal test: a wish
// for unread keeps a message whose isRead is false.
bool matches_flags(const mail::SearchCriteria& criteria, const Json& message) {
  const Json* read = jm::member(message, "isRead");
  const bool is_read = read && read->is_boolean() && read->get<bool>();
  const auto status = jm::text_member(jm::member_or_null(message, "flag"), "flagStatus");
  const bool flagged = status && *status == "flagged";
  return (!criteria.unread || is_read != *criteria.unread) &&
         (!criteria.starred || flagged == *criteria.starred);
}

// Sorting newest first before grouping puts the groups in order of their newest message and makes
// each group's front its newest. Messages of A at 9:00, B at 10:00 and A at 11:00 give A with two
// messages, then B. A message without a conversation id joins no group.
std::vector<ConversationGroup> group_by_conversation(std::vector<Json> messages) {
  std::stable_sort(messages.begin(), messages.end(), [](const Json& a, const Json& b) {
    return page_date_key(a) > page_date_key(b);
  });
  std::vector<ConversationGroup> groups;
  for (auto& message : messages) {
    auto id = jm::text_member(message, "conversationId");
    if (!id) continue;
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const ConversationGroup& g) { return g.conversation_id == *id; });
    if (group == groups.end()) {
      groups.push_back({std::move(*id), {}});
      // push_back may move the vector's storage, so the iterator is taken afresh.
      group = std::prev(groups.end());
    }
    group->messages.push_back(std::move(message));
  }
  return groups;
}

// One request per group, in the order of the groups; search relies on that order to match answers
// to groups by index.
std::vector<BatchRequest> thread_listing_requests(const std::vector<ConversationGroup>& groups) {
  std::vector<BatchRequest> out;
  for (const auto& group : groups) {
    out.push_back(
        {relative_url("/me/messages", thread_query(group.conversation_id, kSummarySelect)),
         std::nullopt, "GET"});
  }
  return out;
}

// Prefers the conversation's own listing. Without a usable one it falls back to the group's first
// message and the count of messages found on the search page.
mail::ThreadSummary summarise_thread(const ConversationGroup& group, const Json* answer,
                                     const mail::Zone& zone) {
  mail::ThreadSummary out;
  out.thread_id = group.conversation_id;
  const Json* representative = group.messages.empty() ? nullptr : &group.messages.front();
  out.message_count = group.messages.size();
  // The search page shows only the messages that matched, so until a listing says otherwise the
  // conversation is taken to have more.
  out.more_messages = true;
  const Json* listed = answer ? jm::member(*answer, "value") : nullptr;
  if (listed && listed->is_array() && !listed->empty()) {
    representative = &listed->front();
    // thread_query asks for no order, so the newest message is found by a full scan; among equal
    // dates the last one listed wins.
    for (const Json& message : *listed)
      if (page_date_key(message) >= page_date_key(*representative)) representative = &message;
    // The listing is a single page of at most 50. A conversation of 70 messages gives a count of
    // 50 with more_messages set by the next link.
    out.message_count = listed->size();
    out.more_messages = jm::member_or_null(*answer, "@odata.nextLink").is_string();
  }
  static const Json kNone;
  const Json& chosen = representative ? *representative : kNone;
  out.date = received_date_text(chosen, zone).value_or("(no date)");
  out.from = format_address(jm::member_or_null(chosen, "from")).value_or("(unknown sender)");
  auto subject = jm::text_member(chosen, "subject");
  out.subject = subject && !subject->empty() ? *subject : "(no subject)";
  out.snippet = jm::text_member(chosen, "bodyPreview").value_or("");
  return out;
}

// Resolves the page token and folder first, so a bad token costs no request. It then fetches one
// page, drops what must not be shown, groups the rest and summarises each group. Filtering has to
// come before grouping, or a hidden message could represent its conversation.
mail::MailResult<mail::SearchPage> MicrosoftConnector::search(
    const mail::ConnectedAccount& account, const mail::SearchCriteria& criteria,
    uint32_t max_results, const std::optional<std::string>& page_token,
    const CancellationToken& stop) {
  PagePosition position;
  if (page_token) {
    auto decoded = decode_page_token(*page_token);
    if (!decoded.ok()) return Err(mail_error(decoded.error()));
    position = std::move(*decoded);
  }
  // Left empty when no folder is asked for, which makes search_query look through the whole
  // mailbox.
  std::string segment;
  if (criteria.folder) {
    if (const auto* known = criteria.folder->known()) {
      switch (*known) {
        case mail::SearchFolder::Known::inbox:
          segment = "inbox";
          break;
        case mail::SearchFolder::Known::sent:
          segment = "sentitems";
          break;
        case mail::SearchFolder::Known::drafts:
          segment = "drafts";
          break;
        case mail::SearchFolder::Known::archive:
          segment = "archive";
          break;
      }
    } else {
      const std::string& name = *criteria.folder->name();
      auto map = mailbox_folders(account, stop);
      if (!map.ok()) return Err(mail_error(map.error()));
      auto found = find_folder(map->folders, name);
      if (!found.ok()) {
        // Only a complete folder list can prove that a name does not exist. With a cut list the
        // message says so instead of denying the folder.
        if (!map->completeness.cut) return Err(mail::MailError::failure(found.error()));
        return Err(mail::MailError::failure("could not find a folder named \"" + name +
                                            "\": the folder list is not complete (it shows the " +
                                            mail::partial_count(map->completeness, "folders") +
                                            "), so it may still exist"));
      }
      segment = std::move(*found);
    }
  }
  const SearchQuery query = search_query(criteria, segment, max_results, position);
  auto page =
      graph_request(account, router::HttpMethod::get, query.path, query.pairs, std::nullopt, stop);
  if (!page.ok()) return Err(mail_error(page.error()));
  mail::SearchPage out;
  if (auto link = jm::text_member(*page, "@odata.nextLink"))
    out.next_page_token = next_page_token_from_link(*link);
  std::vector<Json> messages;
  if (const Json* value = jm::member(*page, "value"); value && value->is_array())
    messages.assign(value->begin(), value->end());
  // Counted before anything is dropped, so that filtered_after_search can be worked out below.
  const size_t page_count = messages.size();

  // The special folders matter only when the whole mailbox is searched; a folder search stays in
  // the folder it names. An empty page has nothing to drop and skips the batch.
  if (!criteria.folder && page_count > 0) {
    const std::vector<BatchRequest> specials = {
        {"/me/mailFolders/junkemail?$select=id", std::nullopt, "GET"},
        {"/me/mailFolders/deleteditems?$select=id", std::nullopt, "GET"}};
    auto batch = graph_batch(account, specials, stop);
    if (!batch.ok()) return Err(mail_error(batch.error()));
    std::vector<std::string> ids;
    for (const BatchOutcome& outcome : *batch) {
      // A mailbox without one of these folders has no messages in it to leave out. Other failures
      // end the search, because junk or deleted mail could otherwise be shown.
      if (outcome.kind == BatchOutcome::Kind::not_found) continue;
      if (!outcome.ok())
        return Err(mail::MailError::failure(kSpecialFoldersMissing, {outcome.error.text()}));
      auto id = outlook_id(jm::member_or_null(outcome.body, "id"));
      if (!id)
        return Err(mail::MailError::failure(std::string(kSpecialFoldersMissing) +
                                            ": Outlook gave no usable id for one"));
      ids.push_back(std::move(*id));
    }
    drop_special_folder_messages(messages, ids);
  }
  if (query.local_check)
    std::erase_if(messages, [&](const Json& m) { return !matches_flags(criteria, m); });
  // Tells the caller that a short page is not the end of the results: 25 fetched and 3 dropped
  // leaves 22, possibly with a next page token.
  out.filtered_after_search = messages.size() < page_count;

  const std::vector<ConversationGroup> groups = group_by_conversation(std::move(messages));
  std::vector<BatchOutcome> listings;
  if (!groups.empty()) {
    auto batch = graph_batch(account, thread_listing_requests(groups), stop);
    // A summary from the page's own messages is still a summary.
    if (batch.ok()) listings = std::move(*batch);
  }
  const mail::Zone& zone = computer_zone();
  for (size_t i = 0; i < groups.size(); ++i) {
    // A group whose listing failed or is absent gets a null answer, so one bad listing does not
    // lose the other summaries.
    const Json* answer = i < listings.size() && listings[i].ok() ? &listings[i].body : nullptr;
    out.threads.push_back(summarise_thread(groups[i], answer, zone));
  }
  return out;
}

}  // namespace qm::connectors::microsoft
