// Graph's mail routes of the fake Microsoft: messages, mail folders and
// categories, with the query options and the paging Graph gives them.
#include <algorithm>

#include "base/url.h"
#include "fake_microsoft/fake_microsoft.h"

namespace qm::testing {
namespace {

// Wraps the code and message in the nested error object Graph clients parse; the HTTP status
// travels beside it, not inside it.
FakeReply mail_error(int status, const char* code, const std::string& message) {
  return FakeReply::json(Json{{"error", {{"code", code}, {"message", message}}}}, status);
}

FakeReply bad_request(const std::string& message) { return mail_error(400, "BadRequest", message); }

// Looks through each Prefer header, since a client may send several, and finds the wanted text as
// a case-sensitive substring. The header name is recognised in two spellings, "Prefer" and
// "prefer".
bool prefer_has(const FakeRequest& request, std::string_view wanted) {
  for (const auto& [name, value] : request.headers) {
    if (name.size() != 6 || (name != "Prefer" && name != "prefer")) continue;
    if (value.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// Folds ASCII letters and leaves other bytes alone, so UTF-8 text stays intact but accented
// capitals keep their case.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A case-blind substring test, not a whole-word one: "art" matches "Party". A value that is not a
// string never matches, and an empty word matches any string.
bool contains_word(const Json& value, const std::string& word) {
  return value.is_string() &&
         lower(value.get<std::string>()).find(lower(word)) != std::string::npos;
}

bool address_matches(const Json& recipient, const std::string& word) {
  if (!recipient.is_object() || !recipient["emailAddress"].is_object()) return false;
  const Json& address = recipient["emailAddress"];
  // Either the address or the display name is enough, so "ada" finds a sender by both.
  return contains_word(address.value("address", Json()), word) ||
         contains_word(address.value("name", Json()), word);
}

// Gives an empty string for a missing or non-string member, so callers can compare and sort
// without checking first.
std::string text_of(const Json& item, const char* name) {
  auto it = item.find(name);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result has at least one element: empty text gives one empty string, and "a,,b" gives three
// parts with an empty one in the middle. This is why the path code may read parts[0] without a
// size check.
std::vector<std::string> split(const std::string& text, const std::string& by) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(by, from);
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + by.size();
  }
  return out;
}

using Test = std::function<bool(const Json&)>;

// One term of the KQL the connector sends; none for any other.
std::optional<Test> kql_term(const std::string& term) {
  // Returns what follows "name:" at the start of the term, so field("from") turns "from:ada" into
  // "ada". The prefix is case-sensitive, and nullopt means the term is for another field, not that
  // it is wrong.
  auto field = [&](const char* name) -> std::optional<std::string> {
    const std::string prefix = std::string(name) + ":";
    if (term.rfind(prefix, 0) != 0) return std::nullopt;
    return term.substr(prefix.size());
  };
  // The word is copied into the test, because the returned function is called after the term and
  // this optional are gone.
  if (auto word = field("from"))
    return Test([w = *word](const Json& m) { return address_matches(m.value("from", Json()), w); });
  if (auto word = field("to")) {
    return Test([w = *word](const Json& m) {
      const Json to = m.value("toRecipients", Json());
      if (!to.is_array()) return false;
      return std::any_of(to.begin(), to.end(),
                         [&](const Json& r) { return address_matches(r, w); });
    });
  }
  if (auto word = field("subject"))
    return Test(
        [w = *word](const Json& m) { return contains_word(m.value("subject", Json()), w); });
  if (auto flag = field("hasattachment")) {
    // Any other value refuses the whole search. A message without hasAttachments holds null here,
    // which equals neither true nor false, so it matches neither form.
    if (*flag != "true" && *flag != "false") return std::nullopt;
    const bool want = *flag == "true";
    return Test([want](const Json& m) { return m.value("hasAttachments", Json()) == Json(want); });
  }
  // Both operators are ten characters long, which fixes the substr(10) below and puts the '>' or
  // '<' at index 8.
  for (const char* op : {"received>=", "received<="}) {
    if (term.rfind(op, 0) != 0) continue;
    const std::string day = term.substr(10);
    if (day.size() != 10) return std::nullopt;
    const bool after = op[8] == '>';
    return Test([day, after](const Json& m) {
      // ISO dates sort as text, so the first ten characters are compared as strings. A message
      // from "2024-05-01T23:59:00Z" becomes "2024-05-01" and meets both received>=2024-05-01 and
      // received<=2024-05-01: the two bounds include their day.
      const std::string at = text_of(m, "receivedDateTime").substr(0, 10);
      return after ? at >= day : at <= day;
    });
  }
  // A term still holding an operator character is syntax not handled above, such as "cc:ada" or
  // "received>2024-01-01". Refusing it makes the query fail visibly instead of quietly matching
  // nothing.
  if (term.empty() || term.find_first_of(":\"()<>=*") != std::string::npos) return std::nullopt;
  // A bare term searches the subject, the preview and the sender. Spaces inside it stay, so two
  // words joined without AND must appear together as one phrase.
  return Test([term](const Json& m) {
    return contains_word(m.value("subject", Json()), term) ||
           contains_word(m.value("bodyPreview", Json()), term) ||
           address_matches(m.value("from", Json()), term);
  });
}

// Clauses are compared as exact text, so a change in spacing or case makes them unsupported and
// the caller answers 400.
std::optional<Test> filter_clause(const std::string& clause) {
  // Tests for "not true" rather than "is false", so a message stored without isRead counts as
  // unread and each message meets exactly one of the two isRead clauses.
  if (clause == "isRead eq false")
    return Test([](const Json& m) { return m.value("isRead", Json()) != Json(true); });
  if (clause == "isRead eq true")
    return Test([](const Json& m) { return m.value("isRead", Json()) == Json(true); });
  const auto flagged = [](const Json& m) {
    return m.contains("flag") && m["flag"].is_object() &&
           text_of(m["flag"], "flagStatus") == "flagged";
  };
  if (clause == "flag/flagStatus eq 'flagged'") return Test(flagged);
  // The plain negation of the test above, so a message with no flag member at all passes too.
  if (clause == "flag/flagStatus ne 'flagged'")
    return Test([flagged](const Json& m) { return !flagged(m); });
  return std::nullopt;
}

// Only the selected members (Graph always adds the OData annotations), the
// body as text when asked and the message has a text form.
Json served_item(const Json& item, const FakeRequest& request, bool mutable_ids) {
  Json out = Json::object();
  const std::string* select = request.query_value("$select");
  std::vector<std::string> wanted;
  if (select) wanted = split(*select, ",");
  for (const auto& [name, value] : item.items()) {
    // These top-level members exist for the fake's own use and stay hidden even when $select names
    // them; raw attachment bytes leave through the $value route instead.
    if (name == "textContent" || name == "attachments" || name == "content") continue;
    const bool annotation = name.rfind("@odata.", 0) == 0;
    // Names in $select that the item lacks are ignored without an error.
    if (select && !annotation && std::find(wanted.begin(), wanted.end(), name) == wanted.end())
      continue;
    out[name] = value;
  }
  // The body was copied whole, so its nested textContent is still inside. It either becomes the
  // content of a text body or is erased below; without that the client would see a member Graph
  // does not have.
  if (out.contains("body") && out["body"].is_object() && item["body"].is_object() &&
      item["body"].contains("textContent") &&
      prefer_has(request, "outlook.body-content-type=\"text\"")) {
    out["body"] = Json{{"contentType", "text"}, {"content", item["body"]["textContent"]}};
  } else if (out.contains("body") && out["body"].is_object()) {
    out["body"].erase("textContent");
  }
  // The prefix is added to the reply and not to the store, so "X" is served as "AAMkMUTABLEX" and
  // looking that up finds nothing unless a stored message bears this id. A client that forgets to
  // ask for immutable ids is thus noticed.
  if (mutable_ids && out.contains("id") && out["id"].is_string())
    out["id"] = "AAMkMUTABLE" + out["id"].get<std::string>();
  return out;
}

}  // namespace

void FakeMicrosoft::add_message(Json message) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
}

void FakeMicrosoft::add_folder(Json folder, const std::string& parent_id,
                               const std::string& well_known) {
  std::lock_guard lock(mu_);
  folders_.push_back({std::move(folder), parent_id, well_known});
}

void FakeMicrosoft::set_categories(Json value) {
  std::lock_guard lock(mu_);
  categories_ = std::move(value);
}

// Takes mu_ once for the whole request. The methods ending in _locked do not lock and count on the
// caller holding it. The Graph-wide refusal comes before the path is examined, so it wins over a
// 404 or 400.
FakeReply FakeMicrosoft::mailbox(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  if (auto refused = graph_refusal_locked(request)) return std::move(*refused);
  return mailbox_locked(request);
}

// Accepts an id, compared exactly, or a well-known name in any case, which works only if the
// stored name is in lower case. The first match wins. The pointer leads into folders_, so use it
// only under mu_ and before a folder is added.
const Json* FakeMicrosoft::folder_locked(const std::string& id_or_name) const {
  for (const Folder& folder : folders_) {
    if (folder.item.value("id", Json()) == id_or_name ||
        (!folder.well_known.empty() && folder.well_known == lower(id_or_name)))
      return &folder.item;
  }
  return nullptr;
}

FakeReply FakeMicrosoft::mailbox_locked(const FakeRequest& request) {
  // A canned reply is chosen by the exact path, without the query, and skips all checks of path
  // and parameters below.
  if (auto raw = behaviour_.raw_replies.find(request.path); raw != behaviour_.raw_replies.end())
    return FakeReply::text(200, raw->second, "application/json");
  const std::string me = "/v1.0/me";
  // At least one character must follow "/v1.0/me/". The rest is cut at slashes:
  // "/v1.0/me/messages/42/attachments" gives "messages", "42" and "attachments".
  if (request.path.size() <= me.size() + 1 || request.path.compare(0, me.size() + 1, me + "/") != 0)
    return bad_request("Resource not found for the segment.");
  const std::vector<std::string> parts = split(request.path.substr(me.size() + 1), "/");
  const auto not_found = [] {
    return mail_error(404, "ErrorItemNotFound", "The specified object was not found in the store.");
  };
  if (parts[0] == "messages") {
    // An empty folder means no folder restriction, so this lists the whole mailbox.
    if (parts.size() == 1) return messages_locked(request, "");
    if (parts.size() == 2) {
      for (const Json& message : messages_) {
        if (message.value("id", Json()) == parts[1])
          return FakeReply::json(served_item(message, request, false));
      }
      return not_found();
    }
    // Four parts ask for the attachment's description, five with "$value" for its bytes. Another
    // fifth part fails this test and ends in the 400 below.
    if (parts.size() >= 4 && parts.size() <= 5 && parts[2] == "attachments" &&
        (parts.size() == 4 || parts[4] == "$value")) {
      for (const Json& message : messages_) {
        if (message.value("id", Json()) != parts[1]) continue;
        if (!message.contains("attachments") || !message["attachments"].is_array()) break;
        for (const Json& a : message["attachments"]) {
          if (a.value("id", Json()) != parts[3]) continue;
          if (parts.size() == 4) return FakeReply::json(served_item(a, request, false));
          // The raw bytes: the test's content, or as many bytes as its size.
          if (a.contains("content") && a["content"].is_string())
            return FakeReply::text(200, a["content"].get<std::string>(),
                                   "application/octet-stream");
          // A missing, non-integer or negative size gives an empty body; a size of 5 gives
          // "xxxxx". Tests can thus serve large attachments without storing their bytes.
          const Json size_member = a.value("size", Json(0));
          const size_t size = size_member.is_number_integer() && size_member.get<int64_t>() > 0
                                  ? size_member.get<size_t>()
                                  : 0;
          return FakeReply::text(200, std::string(size, 'x'), "application/octet-stream");
        }
        break;
      }
      return not_found();
    }
    if (parts.size() == 3 && parts[2] == "attachments") {
      for (const Json& message : messages_) {
        if (message.value("id", Json()) != parts[1]) continue;
        // A known message without an attachments array gives an empty page; only an unknown
        // message gives 404.
        std::vector<Json> items;
        if (message.contains("attachments") && message["attachments"].is_array())
          for (const Json& a : message["attachments"]) items.push_back(a);
        return page_locked(request, std::move(items), false, true);
      }
      return not_found();
    }
    return bad_request("Resource not found for the segment.");
  }
  if (parts[0] == "mailFolders") {
    if (parts.size() == 1) return folders_locked(request, "");
    // The folder is resolved before the rest of the path, so an unknown folder gives 404 even when
    // the later segments are wrong as well.
    const Json* folder = folder_locked(parts[1]);
    if (!folder) return not_found();
    // The path may say "inbox", but messages and child folders refer to their parent by id, so the
    // lists below need the stored id.
    const std::string id = text_of(*folder, "id");
    if (parts.size() == 2) return FakeReply::json(served_item(*folder, request, false));
    if (parts.size() == 3 && parts[2] == "childFolders") return folders_locked(request, id);
    if (parts.size() == 3 && parts[2] == "messages") return messages_locked(request, id);
    return bad_request("Resource not found for the segment.");
  }
  if (parts.size() == 2 && parts[0] == "outlook" && parts[1] == "masterCategories") {
    return FakeReply::json(Json{
        {"@odata.context", base_url() + "/v1.0/$metadata#users('me')/outlook/masterCategories"},
        {"value", categories_}});
  }
  return bad_request("Resource not found for the segment.");
}

// Turns the query into a list of tests that must all hold, then filters, sorts and pages. Parsing
// comes first, so a bad query is refused even when the mailbox is empty.
FakeReply FakeMicrosoft::messages_locked(const FakeRequest& request, const std::string& folder) {
  std::vector<Test> tests;
  const std::string* filter = request.query_value("$filter");
  const std::string* search = request.query_value("$search");
  const std::string* orderby = request.query_value("$orderby");
  if (search && (filter || orderby))
    return bad_request("SearchWithOrderBy and SearchWithFilter are not supported.");
  if (filter) {
    const std::string conv = "conversationId eq '";
    const std::string dated = "receivedDateTime ge 1900-01-01T00:00:00Z and ";
    // The prefix ends in the opening quote, so the size check makes sure the last quote is a
    // second one and the substr length below cannot wrap.
    if (filter->rfind(conv, 0) == 0 && filter->size() > conv.size() && filter->back() == '\'') {
      const std::string quoted = filter->substr(conv.size(), filter->size() - conv.size() - 1);
      std::string id;
      for (size_t i = 0; i < quoted.size(); ++i) {
        // OData writes a quote inside a literal as two. The text a''b yields a'b: the first quote
        // is skipped and the second appended. A lone quote, as in a'b, is refused.
        if (quoted[i] == '\'') {
          if (i + 1 >= quoted.size() || quoted[i + 1] != '\'')
            return bad_request("Invalid filter clause: a quote ends the literal early.");
          ++i;
        }
        id += quoted[i];
      }
      tests.push_back([id](const Json& m) { return m.value("conversationId", Json()) == id; });
    } else if (filter->rfind(dated, 0) == 0) {
      // The leading date clause only has to be present and adds no test. With "isRead eq false"
      // after it there is one test; with nothing after its " and " the empty clause is refused.
      for (const auto& clause : split(filter->substr(dated.size()), " and ")) {
        auto test = filter_clause(clause);
        if (!test) return bad_request("Invalid filter clause.");
        tests.push_back(*test);
      }
    } else {
      return bad_request("Invalid filter clause.");
    }
  }
  if (search) {
    // The length check keeps a single quote character from passing as both the opening and the
    // closing one. Inside the quotes, "from:ada AND budget" becomes two tests, and an empty search
    // is refused as an empty term.
    if (search->size() < 2 || search->front() != '"' || search->back() != '"')
      return bad_request("Syntax error: the search must be one quoted KQL text.");
    for (const auto& term : split(search->substr(1, search->size() - 2), " AND ")) {
      auto test = kql_term(term);
      if (!test) return bad_request("Syntax error: character or term not supported in $search.");
      tests.push_back(*test);
    }
  }
  if (orderby && *orderby != "receivedDateTime desc")
    return bad_request("The $orderby expression is not supported.");
  std::vector<Json> items;
  for (const Json& message : messages_) {
    if (!folder.empty() && message.value("parentFolderId", Json()) != folder) continue;
    // Without tests all_of is true, so a plain list keeps each message of the folder.
    if (std::all_of(tests.begin(), tests.end(), [&](const Test& t) { return t(message); }))
      items.push_back(message);
  }
  // Timestamps in one ISO format sort as text. The stable sort keeps insertion order for equal
  // times, so pages do not shift between requests; messages without a date come last.
  if (orderby) {
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
      return text_of(a, "receivedDateTime") > text_of(b, "receivedDateTime");
    });
  }
  const bool immutable = prefer_has(request, "IdType=\"ImmutableId\"");
  return page_locked(request, std::move(items), true, immutable);
}

FakeReply FakeMicrosoft::folders_locked(const FakeRequest& request, const std::string& parent) {
  std::vector<Json> items;
  for (const Folder& folder : folders_) {
    if (folder.parent != parent) continue;
    // Works on a copy, as the computed count must not be written back into the store.
    Json item = folder.item;
    // An absent count is computed from the folders naming this one as parent. A stored null tells
    // the fake to leave the member out, and any other stored value is served as it is, even if it
    // disagrees with the real children.
    if (!item.contains("childFolderCount")) {
      const std::string id = text_of(item, "id");
      item["childFolderCount"] = std::count_if(folders_.begin(), folders_.end(),
                                               [&](const Folder& f) { return f.parent == id; });
    } else if (item["childFolderCount"].is_null()) {
      item.erase("childFolderCount");
    }
    items.push_back(std::move(item));
  }
  return page_locked(request, std::move(items), false, true);
}

// Receives the complete result and cuts one page from it. Nothing is kept between pages but the
// offset, so each request builds the list afresh, and messages added or moved in between shift
// what the next page shows.
FakeReply FakeMicrosoft::page_locked(const FakeRequest& request, std::vector<Json> items,
                                     bool messages, bool immutable) {
  const auto number = [](const std::string* text, size_t fallback) -> std::optional<size_t> {
    if (!text) return fallback;
    // Nine digits at most keep stoul from overflowing even where unsigned long has 32 bits. Signs,
    // spaces and empty text are refused.
    if (text->empty() || text->size() > 9 ||
        text->find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return static_cast<size_t>(std::stoul(*text));
  };
  const auto top = number(request.query_value("$top"), 10);
  if (!top || *top == 0 || *top > 1000) return bad_request("Invalid $top value.");
  auto skip = number(request.query_value("$skip"), 0);
  if (!skip) return bad_request("Invalid $skip value.");
  // A token decides the offset even if $skip is present. It is not removed on use, so the same
  // link can be fetched again.
  if (const std::string* token = request.query_value("$skiptoken")) {
    auto found = skiptokens_.find(*token);
    if (found == skiptokens_.end()) return bad_request("Invalid $skiptoken value.");
    skip = found->second;
  }
  // An offset beyond the end is clamped and gives an empty page. With 25 items, $skip=20 and
  // $top=10, the page runs from 20 to 25 and carries no next link.
  const size_t from = std::min(*skip, items.size());
  const size_t end = std::min(items.size(), from + *top);
  Json page{{"@odata.context", base_url() + "/v1.0/$metadata#Collection"},
            {"value", Json::array()}};
  if (const std::string* count = request.query_value("$count"); count && *count == "true") {
    // The override has two levels: unset means the true count, set to null means no count even
    // though one was asked for, and any other value is served as the count.
    if (behaviour_.count_override) {
      if (!behaviour_.count_override->is_null()) page["@odata.count"] = *behaviour_.count_override;
    } else {
      // Counts all matches, not just those on this page.
      page["@odata.count"] = items.size();
    }
  }
  for (size_t i = from; i < end; ++i)
    page["value"].push_back(served_item(items[i], request, messages && !immutable));
  if (end < items.size()) {
    url::FormPairs pairs;
    // Drops the old position and keeps the other options, so the next page has the same $top,
    // $filter and $select.
    for (const auto& pair : request.query)
      if (pair.first != "$skip" && pair.first != "$skiptoken") pairs.push_back(pair);
    if (behaviour_.skiptoken_length > 0) {
      // Pads the token to the wished length: with serial 1 and length 8, "Mk1x" becomes
      // "Mk1xefgh". The length must leave room for the serial, since resize also cuts, and equal
      // tokens would overwrite each other's offset.
      std::string token = "Mk" + std::to_string(++serial_) + "x";
      while (token.size() < behaviour_.skiptoken_length)
        token += static_cast<char>('a' + token.size() % 26);
      token.resize(behaviour_.skiptoken_length);
      skiptokens_[token] = end;
      pairs.emplace_back("$skiptoken", token);
    } else {
      pairs.emplace_back("$skip", std::to_string(end));
    }
    const std::string origin =
        behaviour_.mail_next_origin.empty() ? base_url() : behaviour_.mail_next_origin;
    page["@odata.nextLink"] = origin + request.path + "?" + url::form_encode(pairs);
  }
  return FakeReply::json(page);
}

std::vector<Json> FakeMicrosoft::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::optional<Json> FakeMicrosoft::message(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const Json& m : messages_)
    if (m.value("id", Json()) == id) return m;
  return std::nullopt;
}

FakeReply FakeMicrosoft::mailbox_write(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  if (auto refused = graph_refusal_locked(request)) return std::move(*refused);
  return mailbox_write_locked(request);
}

FakeReply FakeMicrosoft::mailbox_write_locked(const FakeRequest& request) {
  // The canned reply is sent as 201 and nothing in the store changes.
  if (auto raw = behaviour_.raw_replies.find(request.path); raw != behaviour_.raw_replies.end())
    return FakeReply::text(201, raw->second, "application/json");
  const std::string me = "/v1.0/me/";
  if (request.path.compare(0, me.size(), me) != 0)
    return bad_request("Resource not found for the segment.");
  const std::vector<std::string> parts = split(request.path.substr(me.size()), "/");
  const auto not_found = [] {
    return mail_error(404, "ErrorItemNotFound", "The specified object was not found in the store.");
  };
  // Falls back to the well-known name itself when the test has added no such folder, so drafts and
  // sent mail still get a usable parentFolderId.
  const auto folder_id = [this](const char* well_known) {
    const Json* folder = folder_locked(well_known);
    return folder ? text_of(*folder, "id") : std::string(well_known);
  };
  const auto find = [this](const std::string& id) -> Json* {
    for (Json& m : messages_)
      if (m.value("id", Json()) == id) return &m;
    return nullptr;
  };
  // The answer shows the draft as saved; the change comes after it.
  const auto saved = [this, &request](Json& stored, int status) {
    FakeReply reply = FakeReply::json(served_item(stored, request, false), status);
    // Imitates someone else changing the message right after the save. It happens once, as the
    // patch is cleared, and by merge-patch rules a null in it removes the member.
    if (behaviour_.alter_after_save) {
      stored.merge_patch(*behaviour_.alter_after_save);
      behaviour_.alter_after_save.reset();
    }
    return reply;
  };
  // Numbers drafts by their own counter: the first gets "AAMkDraft1" and, unless the caller gave a
  // conversation, "AAQkConv1". The reference returned, like pointers from find, holds only until
  // messages_ grows again.
  const auto new_draft = [&](Json item) -> Json& {
    item["id"] = "AAMkDraft" + std::to_string(++drafts_);
    if (!item.contains("conversationId"))
      item["conversationId"] = "AAQkConv" + std::to_string(drafts_);
    item["isDraft"] = true;
    item["parentFolderId"] = folder_id("drafts");
    if (!item.contains("attachments")) item["attachments"] = Json::array();
    messages_.push_back(std::move(item));
    return messages_.back();
  };
  if (request.method == "POST" && parts[0] == "mailFolders" &&
      (parts.size() == 1 || (parts.size() == 3 && parts[2] == "childFolders"))) {
    std::string parent;
    if (parts.size() == 3) {
      const Json* folder = folder_locked(parts[1]);
      if (!folder) return not_found();
      parent = text_of(*folder, "id");
    }
    // With exceptions off, bad JSON yields a discarded value that is not an object. That check
    // must come first, because indexing a non-object by name throws; a missing displayName reads
    // as null and is refused.
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["displayName"].is_string())
      return bad_request("displayName is required.");
    Json item{{"id", "AAMkFolder" + std::to_string(++serial_)},
              {"displayName", body["displayName"]}};
    // Stored without childFolderCount, so later listings compute it.
    folders_.push_back({item, parent, ""});
    return FakeReply::json(item, 201);
  }
  if (request.method == "POST" && parts.size() == 2 && parts[0] == "outlook" &&
      parts[1] == "masterCategories") {
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["displayName"].is_string())
      return bad_request("displayName is required.");
    Json item{{"id", "cat-" + std::to_string(++serial_)},
              {"displayName", body["displayName"]},
              {"color", body.value("color", Json("none"))}};
    categories_.push_back(item);
    return FakeReply::json(item, 201);
  }
  if (parts[0] != "messages") return bad_request("Resource not found for the segment.");
  if (request.method == "POST" && parts.size() == 1) {
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return bad_request("The request body is not a message.");
    body.erase("id");
    return saved(new_draft(std::move(body)), 201);
  }
  if (parts.size() < 2) return bad_request("Resource not found for the segment.");
  Json* message = find(parts[1]);
  if (!message) return not_found();
  // Blocks PATCH and move for the listed ids; send, createReply and deleting attachments still
  // work on them.
  if (behaviour_.refuse_changes_to.count(parts[1]) > 0 &&
      (request.method == "PATCH" || (parts.size() == 3 && parts[2] == "move")))
    return mail_error(403, "ErrorAccessDenied", "Access is denied.");
  if (request.method == "PATCH" && parts.size() == 2) {
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return bad_request("The request body is not a message.");
    // Replaces each named top-level member whole, without merging: a new body drops the old
    // textContent as well. The id cannot be changed.
    for (const auto& [name, value] : body.items())
      if (name != "id") (*message)[name] = value;
    return saved(*message, 200);
  }
  if (request.method == "POST" && parts.size() == 3 && parts[2] == "createReply") {
    Json reply{{"subject", "RE: " + text_of(*message, "subject")},
               {"conversationId", message->value("conversationId", Json())},
               {"toRecipients", Json::array({message->value("from", Json())})},
               {"ccRecipients", message->value("ccRecipients", Json::array())},
               {"bccRecipients", Json::array()},
               {"body", {{"contentType", "Text"}, {"content", "\r\n> quoted"}}},
               {"attachments", Json::array()}};
    if (behaviour_.reply_copies_inline && message->contains("attachments") &&
        (*message)["attachments"].is_array()) {
      // Each part is copied by value, so the new id goes to the reply's copy and the original
      // attachment keeps its own. Parts not marked inline are left behind.
      for (Json part : (*message)["attachments"]) {
        if (part.value("isInline", Json()) != Json(true)) continue;
        part["id"] = "AAMkCopy" + std::to_string(++serial_);
        reply["attachments"].push_back(std::move(part));
      }
    }
    // Adding the draft may move the vector's elements, so message must not be used after this. The
    // reply does not go through saved, which leaves a pending alter_after_save for a later save.
    Json& made = new_draft(std::move(reply));
    return FakeReply::json(served_item(made, request, false), 201);
  }
  if (request.method == "POST" && parts.size() == 3 && parts[2] == "move") {
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["destinationId"].is_string())
      return bad_request("destinationId is required.");
    // The destination may be an id or a well-known name. The message keeps its id after the move.
    const Json* folder = folder_locked(body["destinationId"].get<std::string>());
    if (!folder) return not_found();
    (*message)["parentFolderId"] = text_of(*folder, "id");
    return FakeReply::json(served_item(*message, request, false), 201);
  }
  if (request.method == "POST" && parts.size() == 3 && parts[2] == "send") {
    // Sending clears isDraft, so a second send of the same message is refused here. The message
    // stays in the store under its id, now in the sent folder.
    if (message->value("isDraft", Json()) != Json(true))
      return mail_error(400, "ErrorInvalidRequest", "Only drafts can be sent.");
    (*message)["isDraft"] = false;
    (*message)["parentFolderId"] = folder_id("sentitems");
    return FakeReply::text(202, "");
  }
  if (request.method == "DELETE" && parts.size() == 4 && parts[2] == "attachments") {
    if (behaviour_.refuse_attachment_delete)
      return mail_error(403, "ErrorAccessDenied", "Access is denied.");
    Json& attachments = (*message)["attachments"];
    if (!attachments.is_array()) return not_found();
    for (auto it = attachments.begin(); it != attachments.end(); ++it) {
      if (it->value("id", Json()) != parts[3]) continue;
      // Erasing invalidates the iterator, so the loop is left at once.
      attachments.erase(it);
      return FakeReply::text(204, "");
    }
    return not_found();
  }
  if (request.method == "POST" && parts.size() == 4 && parts[2] == "attachments" &&
      parts[3] == "createUploadSession")
    return bad_request("Upload sessions are not served here.");
  return bad_request("Resource not found for the segment.");
}

}  // namespace qm::testing
