/*
 * Translates general mail requests into Gmail's model, where the inbox, stars and unread marks are
 * all labels on a message. A search becomes one query string, a label-list reply becomes an
 * ordered list that names can be looked up in, and a request to organise mail becomes a plan of
 * label ids to add, ids to remove and names to create. The functions keep no state between calls;
 * what they share is the table kGmailSystemLabels, which ties system label ids to shown names.
 * Failures come back as error text in a Result.
 */
#include "connectors_google/gmail_labels.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/unicode.h"
#include "mail/text.h"

namespace qm::connectors::google {
namespace {

bool has_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // The loop has no increment of its own: unicode::next moves i past the character it reads, so
    // whole characters are tested, not bytes.
    if (unicode::is_white_space(unicode::next(text, i))) return true;
  }
  return false;
}

// Gmail ends an operator's value at a space, so a value with white space goes in quotes: from with
// Ann Lee gives from:"Ann Lee", while subject with invoice gives subject:invoice.
std::string field_term(const char* name, const std::string& value) {
  std::string term = std::string(name) + ":";
  if (has_white_space(value)) return term + "\"" + value + "\"";
  return term + value;
}

// Zero padding keeps the fixed year/month/day form, so 7 March 2024 gives 2024/03/07.
std::string slashed_date(std::chrono::year_month_day day) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02u/%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buf;
}

void push_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// Null means the table has no such id: parse_label_list then drops the label, and
// label_change_plan looks for another name to show.
const char* system_label_name(std::string_view id) {
  for (const auto& label : kGmailSystemLabels)
    if (id == label.id) return label.name;
  return nullptr;
}

// Returns shown names, not ids, in the table's order.
std::vector<std::string> gmail_mark_labels() {
  std::vector<std::string> out;
  for (const auto& label : kGmailSystemLabels) {
    const std::string_view id = label.id;
    if (id == "STARRED" || id == "UNREAD") out.emplace_back(label.name);
  }
  return out;
}

// Criteria that are set add terms, and Gmail combines terms separated by spaces as AND. A sender
// of Ann Lee with unread set to true gives from:"Ann Lee" is:unread. With nothing set the query is
// empty.
std::string gmail_search_query(const mail::SearchCriteria& criteria) {
  std::vector<std::string> terms;
  if (criteria.text) terms.push_back(*criteria.text);
  if (criteria.from) terms.push_back(field_term("from", *criteria.from));
  if (criteria.to) terms.push_back(field_term("to", *criteria.to));
  if (criteria.subject) terms.push_back(field_term("subject", *criteria.subject));
  if (criteria.after) terms.push_back("after:" + slashed_date(*criteria.after));
  if (criteria.before) terms.push_back("before:" + slashed_date(*criteria.before));
  if (criteria.folder) {
    if (const auto* known = criteria.folder->known()) {
      switch (*known) {
        case mail::SearchFolder::Known::inbox:
          terms.push_back("in:inbox");
          break;
        case mail::SearchFolder::Known::sent:
          terms.push_back("in:sent");
          break;
        case mail::SearchFolder::Known::drafts:
          terms.push_back("in:drafts");
          break;
        case mail::SearchFolder::Known::archive:
          // Archived mail has no label of its own in Gmail, so it is found by exclusion: whatever
          // is in none of these three places.
          terms.push_back("-in:inbox -in:sent -in:drafts");
          break;
      }
    }
  }
  // Unset and false differ: unset adds no term, while false asks for the opposite. The same holds
  // for the two criteria below.
  if (criteria.unread) terms.push_back(*criteria.unread ? "is:unread" : "is:read");
  if (criteria.has_attachment)
    terms.push_back(*criteria.has_attachment ? "has:attachment" : "-has:attachment");
  if (criteria.starred) terms.push_back(*criteria.starred ? "is:starred" : "-is:starred");
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) out += (i ? " " : "") + terms[i];
  return out;
}

// Puts system labels first, in the order of the reply, then the user's own sorted by name. A reply
// of the wrong shape gives an empty list, and a malformed entry is skipped without losing the
// rest.
std::vector<mail::MailLabel> parse_label_list(const Json& reply) {
  std::vector<mail::MailLabel> system;
  std::vector<std::pair<std::string, mail::MailLabel>> user;  // lower-cased name, label
  if (!reply.is_object()) return {};
  auto labels = reply.find("labels");
  if (labels == reply.end() || !labels->is_array()) return {};
  for (const Json& entry : *labels) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    auto name = entry.find("name");
    if (id == entry.end() || !id->is_string() || name == entry.end() || !name->is_string())
      continue;
    // An entry without a type, or with one other than "system", counts as the user's own label.
    auto type = entry.find("type");
    if (type != entry.end() && type->is_string() &&
        type->get_ref<const std::string&>() == "system") {
      // A system label the table has no name for is left out, not shown under its raw id.
      if (const char* shown = system_label_name(id->get_ref<const std::string&>()))
        system.push_back({id->get<std::string>(), shown});
      continue;
    }
    std::string cleaned = mail::clean_field(name->get_ref<const std::string&>());
    // The key must be made before the next line moves cleaned away. It serves only for sorting, so
    // the shown name keeps its case.
    std::string key = mail::lower_unicode(cleaned);
    user.push_back({std::move(key), {id->get<std::string>(), std::move(cleaned)}});
  }
  // A stable sort keeps labels with equal keys, such as Work and work, in the order of the reply.
  std::stable_sort(user.begin(), user.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, label] : user) system.push_back(std::move(label));
  return system;
}

// The first match wins, ignoring ASCII case, so with a list from parse_label_list a system label
// is found before a user label of the same name.
Result<std::string, std::string> label_id_by_name(const std::vector<mail::MailLabel>& labels,
                                                  std::string_view name) {
  for (const auto& label : labels)
    if (ascii_iequals(label.name, name)) return label.id;
  std::string names;
  // At most 40 names are listed, which bounds the message for a mailbox with many labels.
  for (size_t i = 0; i < labels.size() && i < 40; ++i) names += (i ? ", " : "") + labels[i].name;
  return Err("this mailbox has no folder named \"" + std::string(name) +
             "\". Its labels are: " + names);
}

// Gathers raw additions, removals and names first, then removes duplicates, then looks for
// contradictions. A target or tag with an id is added by id; one without goes to create by name.
Result<LabelPlan, std::string> label_change_plan(const mail::OrganiseRequest& request) {
  LabelPlan plan;
  std::vector<std::string> create;
  if (request.move_to) {
    if (request.move_to_id) {
      plan.add.push_back(*request.move_to_id);
    } else {
      create.push_back(*request.move_to);
    }
    // Moving takes the message out of the inbox, unless the inbox is the target: removing INBOX as
    // well would then trip the clash check at the end.
    if (!request.move_to_id || *request.move_to_id != "INBOX") plan.remove.push_back("INBOX");
  }
  // With a move this may list INBOX twice, which the pass below reduces to one. With a move to
  // INBOX it is a real contradiction and ends in the error.
  if (request.archive) plan.remove.push_back("INBOX");
  if (request.mark) {
    if (*request.mark == mail::MarkChange::read) {
      plan.remove.push_back("UNREAD");
    } else {
      plan.add.push_back("UNREAD");
    }
  }
  if (request.star) (*request.star ? plan.add : plan.remove).push_back("STARRED");
  for (const auto& tag : request.add_tags) {
    if (tag.id) {
      plan.add.push_back(*tag.id);
    } else {
      create.push_back(tag.name);
    }
  }
  // A tag without an id is passed over: there is no label to take off, and removal never creates
  // one.
  for (const auto& tag : request.remove_tags)
    if (tag.id) plan.remove.push_back(*tag.id);

  LabelPlan unique;
  for (const auto& id : plan.add) push_unique(unique.add, id);
  for (const auto& id : plan.remove) push_unique(unique.remove, id);
  // Names are compared without ASCII case and the first spelling is kept, so Work and work lead to
  // one new label.
  for (const auto& name : create) {
    const bool seen = std::any_of(unique.create.begin(), unique.create.end(),
                                  [&](const std::string& n) { return ascii_iequals(n, name); });
    if (!seen) unique.create.push_back(name);
  }
  // An id in both lists has no clear meaning, so the whole plan is refused. The error shows the
  // system name, else the name the request used, and the bare id only if neither is found.
  for (const auto& id : unique.add) {
    if (std::find(unique.remove.begin(), unique.remove.end(), id) == unique.remove.end()) continue;
    std::string shown = id;
    if (const char* system = system_label_name(id)) {
      shown = system;
    } else if (request.move_to && request.move_to_id && *request.move_to_id == id) {
      shown = *request.move_to;
    } else {
      for (const auto& tag : request.add_tags) {
        if (tag.id && *tag.id == id) {
          shown = tag.name;
          break;
        }
      }
    }
    return Err("this would both add and remove the Gmail label \"" + shown +
               "\"; ask for one of the two");
  }
  return unique;
}

// Attachment ids are the dotted part numbers that find_part looks up: pieces of 1 to 4 digits, 32
// characters in all. So 0.1.2 passes, while 1..2 and 12345 are refused. Other ids are 1 to 64
// ASCII letters, digits, hyphens or underscores.
Result<void, std::string> check_gmail_id(mail::IdKind kind, std::string_view id) {
  auto refuse = [] { return Result<void, std::string>(Err(std::string(kNotGmailId))); };
  if (kind == mail::IdKind::attachment) {
    if (id.empty() || id.size() > 32) return refuse();
    // Counts the digits in the current piece; zero at a dot means an empty piece.
    size_t piece = 0;
    for (char c : id) {
      if (c == '.') {
        if (piece == 0) return refuse();
        piece = 0;
      } else if (c >= '0' && c <= '9') {
        if (++piece > 4) return refuse();
      } else {
        return refuse();
      }
    }
    // Catches a trailing dot, as in "1.", which the loop alone would let through.
    if (piece == 0) return refuse();
    return {};
  }
  if (id.empty() || id.size() > 64) return refuse();
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return refuse();
  }
  return {};
}

}  // namespace qm::connectors::google
