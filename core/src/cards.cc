/*
 * Turns a tool call's JSON arguments, and the value its tool prepared, into the sentence and
 * details of an approval card, and handles question cards and their answers. build_approval_card
 * wraps both values in a Summary, whose build() picks the wording by tool name. The readers
 * beneath it accept missing or mistyped members and mostly show "?" for them, so a card can be
 * worded for any arguments. Nothing is kept between calls; the answer to a question is looked up
 * in the stored events.
 */
#include "core/cards.h"

#include "base/unicode.h"

#include <cstdio>

#include "core/changes.h"
#include "core/paths.h"
#include "ui-components/questions.h"

namespace qm::core {
namespace {

// Returns null for a null object, a value that is not an object and an absent key alike, so
// callers can pass a missing `resolved` straight in. The pointer aims into `object` and is valid
// only while that stays alive and unchanged.
const Json* member(const Json* object, const char* name) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

std::string text_or_unknown(const Json* object, const char* name) {
  const Json* v = member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string("?");
}

// Only a JSON true counts; the string "true" or the number 1 reads as false, as does an absent
// member.
bool is_true(const Json* object, const char* name) {
  const Json* v = member(object, name);
  return v && v->is_boolean() && v->get<bool>();
}

std::string dq(const std::string& text) { return "\"" + text + "\""; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// substr stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Holds a view and two pointers and owns nothing, so it must not outlive the call that made it.
// `resolved` is null when the tool prepared no value, and every R() then gives "?".
struct Summary {
  std::string_view tool;
  const Json* args;
  const Json* resolved;

  std::string A(const char* k) const { return text_or_unknown(args, k); }
  std::string R(const char* k) const { return text_or_unknown(resolved, k); }

  // The prepared account wins unless it is missing or "?", in which case the one in the arguments
  // is used. The suffix depends on the prepared provider alone: account "work" with provider
  // "google" reads "work (Google Calendar)" for a tool starting with calendar_ and "work (Gmail)"
  // for others. Another provider adds nothing.
  std::string account_label() const {
    std::string account = "?";
    const Json* r = member(resolved, "account");
    if (r && r->is_string() && r->get_ref<const std::string&>() != "?") {
      account = r->get<std::string>();
    } else if (const Json* a = member(args, "account"); a && a->is_string()) {
      account = a->get<std::string>();
    }
    const Json* provider = member(resolved, "provider");
    if (provider && provider->is_string()) {
      const auto& p = provider->get_ref<const std::string&>();
      if (p == "microsoft") return account + " (Outlook)";
      if (p == "google")
        return account + (starts_with(tool, "calendar_") ? " (Google Calendar)" : " (Gmail)");
    }
    return account;
  }

  // Role "button" with name "Save" gives: the button "Save". A missing, empty or "?" name leaves
  // just: the button.
  std::string element_label() const {
    std::string role = R("role");
    const Json* name = member(resolved, "name");
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty() &&
        name->get_ref<const std::string&>() != "?") {
      return "the " + role + " " + dq(sanitize_card_text(name->get_ref<const std::string&>()));
    }
    return "the " + role;
  }

  // A missing list and one that yields no addresses both become "?", which cc_clause relies on to
  // drop the clause altogether.
  std::string recipients(const char* k) const {
    const Json* list = member(args, k);
    if (!list || !list->is_array()) return "?";
    std::string joined = sanitize_card_text(join(address_list(*list), ", "));
    return joined.empty() ? "?" : joined;
  }

  std::string cc_clause() const {
    std::string cc = recipients("cc");
    return cc == "?" ? "" : " and cc " + cc;
  }

  // A reply takes its recipients from the prepared value and not from the arguments; entries that
  // are not strings are skipped.
  std::string reply_recipients() const {
    const Json* to = member(resolved, "to");
    std::vector<std::string> names;
    if (to && to->is_array()) {
      for (const auto& v : *to) {
        if (v.is_string()) names.push_back(v.get<std::string>());
      }
    }
    if (names.empty()) return "?";
    return sanitize_card_text(join(names, ", "));
  }

  // Drops everything up to the first slash, then a leading "thread/": "a/thread/42" becomes "42"
  // and "a/42" also becomes "42". An id without a slash is shown whole.
  std::string thread_label() const {
    std::string id = A("thread_id");
    size_t slash = id.find('/');
    if (slash == std::string::npos) return id;
    std::string rest = id.substr(slash + 1);
    if (rest.size() >= 7 && starts_with(rest, "thread/")) rest = rest.substr(7);
    return rest;
  }

  // Builds the list of actions from `resolved` alone. One thread with move_to "Bills" and archive
  // true reads: Organise 1 email thread in (account): move it to "Bills"; archive it (out of the
  // Inbox). With no recognised action the list is "?".
  std::string organise() const {
    std::string threads = "? email threads";
    std::string it = "them";
    // The sign is tested before the read as uint64_t, since a negative number would wrap to a huge
    // count. Such a number keeps the "?" wording.
    if (const Json* n = member(resolved, "threads");
        n && (n->is_number_unsigned() || (n->is_number_integer() && n->get<int64_t>() >= 0))) {
      uint64_t count = n->get<uint64_t>();
      threads = std::to_string(count) + " email thread" + (count == 1 ? "" : "s");
      it = count == 1 ? "it" : "them";
    }
    std::vector<std::string> actions;
    if (const Json* f = member(resolved, "move_to"); f && f->is_string()) {
      actions.push_back("move " + it + " to " + dq(f->get<std::string>()));
    }
    if (is_true(resolved, "archive")) actions.push_back("archive " + it + " (out of the Inbox)");
    if (const Json* m = member(resolved, "mark"); m && m->is_string()) {
      if (*m == "unread")
        actions.push_back("mark " + it + " unread");
      else if (*m == "read")
        actions.push_back("mark " + it + " read");
    }
    // An absent star means no change, while false is an action of its own, so the type is tested
    // and not just the truth.
    if (const Json* s = member(resolved, "star"); s && s->is_boolean()) {
      actions.push_back((s->get<bool>() ? "star " : "unstar ") + it);
    }
    if (const Json* t = member(resolved, "add_tags"); t && t->is_array()) {
      auto tags = quoted_list(*t);
      if (!tags.empty()) actions.push_back("tag " + it + " " + join(tags, ", "));
    }
    if (const Json* t = member(resolved, "remove_tags"); t && t->is_array()) {
      auto tags = quoted_list(*t);
      if (!tags.empty())
        actions.push_back("remove the tag" + std::string(tags.size() == 1 ? "" : "s") + " " +
                          join(tags, ", "));
    }
    std::string out = "Organise " + threads + " in " + account_label() + ": " +
                      (actions.empty() ? std::string("?") : join(actions, "; ")) + ".";
    if (const Json* c = member(resolved, "create"); c && c->is_array()) {
      auto names = quoted_list(*c);
      if (!names.empty()) {
        // One name gives "which does not exist yet", several give "which do not exist yet".
        out += " Creates " + join(names, ", ") + ", which do" + (names.size() == 1 ? "es" : "") +
               " not exist yet.";
      }
    }
    return out + " Nothing is deleted, and it can be undone.";
  }

  // The first matching tool name returns, so the general wording at the end serves only names not
  // listed above it. The argument text is fitted to each tool: what the user must weigh, such as
  // sending or replacing, is spelled out in the sentence.
  std::string build() const {
    if (tool == "remember") {
      const Json* action = member(args, "action");
      if (action && *action == "remove")
        return "Remove the project memory line with " + dq(A("old"));
      if (action && *action == "replace") {
        return "Change the project memory line with " + dq(A("old")) + " to " + dq(A("fact"));
      }
      // Any action other than "remove" or "replace", including none, is worded as a save.
      return "Save to project memory (" + A("section") + "): " + dq(A("fact"));
    }
    if (tool == "edit_docx") {
      const Json* ops = member(args, "operations");
      // Operations that are missing or not an array count as 0, and the plural follows the count:
      // "1 tracked change", "0 tracked changes".
      size_t count = ops && ops->is_array() ? ops->size() : 0;
      std::string what = is_true(resolved, "overwrite") ? "replace the original " + dq(A("path"))
                                                        : "save a copy as " + dq(R("target"));
      return "Make " + std::to_string(count) + " tracked change" + (count == 1 ? "" : "s") +
             " to " + dq(A("path")) + ", signed " + dq(sanitize_card_text(R("author"))) + ", and " +
             what;
    }
    if (tool == "create_pdf" || tool == "create_docx")
      return "Create the new document " + dq(A("filename"));
    if (tool == "create_html") {
      if (is_true(args, "replace")) {
        return "Update " + dq(A("filename")) +
               " (the previous version is kept in the project trash)";
      }
      return "Create the new page " + dq(A("filename"));
    }
    if (tool == "create_dashboard") {
      if (is_true(args, "replace")) {
        return "Replace the dashboard " + dq("dashboards/" + A("name")) +
               " (the previous files are kept in the project trash)";
      }
      return "Create the new dashboard " + dq("dashboards/" + A("name"));
    }
    if (tool == "rename_file") return "Rename " + dq(A("from")) + " to " + dq(A("to"));
    if (tool == "delete_file") return "Move " + dq(A("path")) + " to the project trash";
    if (tool == "create_skill") {
      return "Add the skill " + dq(A("name")) +
             " to your skill library, for every project: " + sanitize_card_text(A("description"));
    }
    if (tool == "run_python") {
      std::string mode =
          is_true(args, "replace")
              ? "create or replace (each previous version is kept in the project trash)"
              : "create";
      const Json* files = member(args, "output_files");
      std::string list =
          files && files->is_array() ? join(quoted_list(*files), ", ") : "spreadsheets";
      return "Run sandboxed Python to " + mode + " " + list;
    }
    if (tool == "web_search") return "Search the web for " + dq(sanitize_card_text(A("query")));
    if (tool == "read_web_page") {
      return "Send this web address to Firecrawl, which fetches the page: " +
             sanitize_card_text(A("url"));
    }
    if (tool == "browser_open") {
      const Json* first = member(resolved, "first_visit");
      std::string site = R("site"), url = sanitize_card_text(R("url"));
      // Only an explicit false selects the shorter wording. When first_visit is missing or not a
      // boolean, the card asks for use of the whole site.
      if (first && first->is_boolean() && !first->get<bool>()) {
        return "Open this address in this chat's browser; " + site + " receives all of it: " + url;
      }
      return "Let Quenmoor use " + site + " in this chat's browser, starting at " + url;
    }
    if (tool == "browser_click") return "Click " + element_label() + " on " + R("origin");
    if (tool == "browser_type") {
      return "Type " + dq(sanitize_card_text(A("text"))) + " into " + element_label() + " on " +
             R("origin") +
             (is_true(args, "submit") ? ", then press Enter, which can submit the form" : "");
    }
    if (tool == "browser_select") {
      return "Choose " + dq(sanitize_card_text(A("option"))) + " in " + element_label() + " on " +
             R("origin");
    }
    if (tool == "browser_upload_file") {
      return "Upload " + dq(R("path")) + " (" + R("size") + ") to " + R("site");
    }
    if (tool == "calendar_create_event") {
      return "Create the calendar event " + dq(A("summary")) + " (" + A("start") + " \u2013 " +
             A("end") + ") on the " + account_label() + " calendar";
    }
    if (tool == "email_draft") {
      return "Create a draft in " + account_label() + " to " + recipients("to") + cc_clause() +
             " \u2014 subject " + dq(A("subject")) + " (the draft is not sent)";
    }
    if (tool == "email_send") {
      return "SEND an email from " + account_label() + " to " + recipients("to") + cc_clause() +
             " \u2014 subject " + dq(A("subject")) +
             ". It leaves your mailbox immediately and cannot be recalled.";
    }
    if (tool == "email_draft_reply") {
      return "Create a draft reply in " + account_label() + " to " + reply_recipients() +
             " on thread " + thread_label() + " \u2014 subject " + dq(R("subject")) +
             " (the draft is not sent)";
    }
    if (tool == "email_send_reply") {
      return "SEND a reply from " + account_label() + " to " + reply_recipients() + " on thread " +
             thread_label() + " \u2014 subject " + dq(R("subject")) +
             ". It leaves your mailbox immediately and cannot be recalled.";
    }
    if (tool == "email_organise") return organise();
    if (tool == "email_save_attachments") {
      auto lines = attachment_lines(member(resolved, "files"));
      // With no lines to show, the count and the list are both "?" and the noun stays plural.
      std::string count = lines.empty() ? "?" : std::to_string(lines.size());
      std::string s = lines.size() == 1 ? "" : "s";
      std::string list = lines.empty() ? "?" : join(lines, "; ");
      return "Save " + count + " email attachment" + s + " from " + account_label() +
             " into this project's attachments/email folder, each checked in a sandbox first: " +
             list;
    }
    std::string arguments = args ? to_json_text(*args) : "null";
    if (starts_with(tool, "mcp.")) {
      std::string_view rest = tool.substr(4);
      // Splits at the last dot, so a server name may contain dots itself: "mcp.a.b.run" gives
      // server "a.b" and tool "run". With no second dot, as in "mcp.run", the server is "?" and
      // the full name is shown as the tool.
      size_t dot = rest.rfind('.');
      std::string server = "?", name;
      if (dot == std::string_view::npos) {
        name = sanitize_card_text(tool);
      } else {
        server = sanitize_card_text(rest.substr(0, dot));
        name = sanitize_card_text(rest.substr(dot + 1));
      }
      return "Send this to the " + dq(name) + " tool on the MCP server " + dq(server) + ": " +
             arguments;
    }
    return "Allow " + std::string(tool) + " with arguments " + arguments;
  }
};

// Covers the control characters below U+0020, U+007F to U+009F, the line and paragraph separators
// and whatever unicode::is_invisible reports, all of which could change how a card reads without
// being seen.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         unicode::is_invisible(c);
}

}  // namespace

std::string sanitize_card_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t cp = unicode::next(text, i);
    const size_t len = i - at;
    if (cp == '\t')
      out += "\\t";
    else if (cp == '\n')
      out += "\\n";
    else if (cp == '\r')
      out += "\\r";
    else if (needs_escape(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      // A length of 1 tells a broken byte from a U+FFFD that really stands in the text, which
      // takes three bytes in UTF-8 and is copied by the last branch.
      out += buf;
    } else if (cp == unicode::kReplacement && len == 1) {
      unicode::append(out, cp);  // a broken byte
    } else {
      out.append(text.substr(at, len));
    }
  }
  return out;
}

// The Summary points at `args` and `resolved` and is used up within this expression, so both only
// have to live until the return.
std::string build_approval_card(std::string_view tool, const Json& args,
                                const std::optional<Json>& resolved) {
  return Summary{tool, &args, resolved ? &*resolved : nullptr}.build();
}

std::string approval_justification(const Json& args) {
  const Json* j = member(&args, "justification");
  if (!j || !j->is_string()) return "";
  return std::string(trim_white_space(j->get_ref<const std::string&>()));
}

// The first non-empty string wins, in the order path, from, filename. "filename" is considered
// only with replace true, as it otherwise names a file still to be created. With neither a path
// nor a from, a plain create therefore has no preview.
std::optional<FileRef> approval_preview(const Json& args) {
  std::vector<const char*> names = {"path", "from"};
  if (is_true(&args, "replace")) names.push_back("filename");
  for (const char* name : names) {
    const Json* v = member(&args, name);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
      return FileRef{slash_path(v->get_ref<const std::string&>()), std::nullopt};
    }
  }
  return std::nullopt;
}

// Answers false only when at least one hook said no and none said yes. One yes outweighs any
// number of noes, and when no hook has an opinion, or there are no hooks, the session counts as
// tainted.
bool session_tainted(const HookChain& hooks, const Uuid& session,
                     const std::optional<std::string>& call_id) {
  bool any_no = false;
  bool any_yes = false;
  for (const auto& entry : hooks) {
    auto answer = entry.hook->classify_content(session, call_id);
    if (!answer) continue;
    if (*answer)
      any_yes = true;
    else
      any_no = true;
  }
  if (any_yes) return true;
  return !any_no;
}

Result<ui::Card, std::string> question_card(const Json& args) {
  auto card = ui::questions_from_arguments(args);
  if (!card.ok()) return Err("The question card was not shown: " + card.error());
  return std::move(card).value();
}

// Searches from the newest event back, so the latest answer with this id decides. A missing card,
// or an answer without a reply, is stale; no matching event at all means the question is still
// open.
QuestionState answer_for_question(const std::vector<StoredEvent>& events,
                                  const std::string& call_id, const std::optional<ui::Card>& card) {
  const Json stale =
      Json{{"error",
            "This question was asked in an older version of Quenmoor and can't be answered now. "
            "Ask again if you still need to know."}};
  // Tested before the search, because a reply cannot be turned into a result without the card it
  // answers.
  if (!card) return QuestionStale{stale};
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto* answered = std::get_if<events::QuestionAnswered>(&it->event);
    if (!answered || answered->id != call_id) continue;
    if (!answered->reply) return QuestionStale{stale};
    return QuestionAnswered{ui::answers_result(*answered->reply, *card)};
  }
  return QuestionOpen{};
}

}  // namespace qm::core
