// Gmail's side of the neutral search criteria, folders and tags: the search
// text, the system labels shown and their names, the label list read from
// Gmail's reply, a label found by the name the user sees, the label changes
// an organise request makes, and the shape of Gmail's ids. Pure functions,
// any thread; none throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mail/records.h"

namespace qm::connectors::google {

struct SystemLabel {
  const char* id;
  const char* name;
};
// The system labels that are listed, in the order shown.
inline constexpr SystemLabel kGmailSystemLabels[] = {
    {"INBOX", "Inbox"},
    {"STARRED", "Starred"},
    {"IMPORTANT", "Important"},
    {"UNREAD", "Unread"},
    {"CATEGORY_PERSONAL", "Primary"},
    {"CATEGORY_SOCIAL", "Social"},
    {"CATEGORY_PROMOTIONS", "Promotions"},
    {"CATEGORY_UPDATES", "Updates"},
    {"CATEGORY_FORUMS", "Forums"},
};
// The shown name of a listed system label, or nullptr.
const char* system_label_name(std::string_view id);
// "Starred", "Unread": the two labels that mark rather than file.
std::vector<std::string> gmail_mark_labels();

// Gmail's search text for the criteria; a named folder adds no term (the
// search filters by its label instead).
std::string gmail_search_query(const mail::SearchCriteria& criteria);

// The listed system labels in the reply's order under their shown names,
// then every other label, its name cleaned, ordered by the lower-cased name
// (full Unicode case mapping), equal names in the reply's order.
std::vector<mail::MailLabel> parse_label_list(const Json& reply);

// The id of the first label named `name` (ASCII case ignored), or the
// sentence naming the folder and at most the first 40 labels.
Result<std::string, std::string> label_id_by_name(const std::vector<mail::MailLabel>& labels,
                                                  std::string_view name);

struct LabelPlan {
  std::vector<std::string> add;     // label ids
  std::vector<std::string> remove;  // label ids
  std::vector<std::string> create;  // names of labels to create first
  bool operator==(const LabelPlan&) const = default;
};
// The label changes of an organise request, or why it cannot be carried
// out (one label both added and removed).
Result<LabelPlan, std::string> label_change_plan(const mail::OrganiseRequest& request);

inline constexpr const char* kNotGmailId = "not a Gmail id";
// An attachment part: pieces of 1 to 4 digits separated by single points,
// at most 32 characters. Any other kind: 1 to 64 of A-Z a-z 0-9 - _.
Result<void, std::string> check_gmail_id(mail::IdKind kind, std::string_view id);

}  // namespace qm::connectors::google
