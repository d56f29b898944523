// The arguments of an e-mail search as the model writes them: the text
// fields (capped, free of control characters, identifiers masked, and in
// word mode cut to plain words so no operator reaches a mailbox's query),
// the dates, the criteria as a whole, and the page token, which goes out in
// groups of eight so that identifier masking leaves it alone. Pure
// functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "mail/records.h"

namespace qm::mail {

inline constexpr size_t kMaxSearchTextChars = 400;
inline constexpr size_t kMaxSearchFieldChars = 200;
inline constexpr size_t kMaxPageTokenChars = 200;

// The member `field`, trimmed; absent when missing, no string, blank, or
// nothing is left of it. Sets `masked` when an identifier was masked.
Result<std::optional<std::string>, std::string> search_text_arg(const Json& args,
                                                                std::string_view field,
                                                                size_t max_chars, bool word_mode,
                                                                bool& masked);

// The member `field` as YYYY-MM-DD; absent when missing, no string or blank.
Result<std::optional<std::chrono::year_month_day>, std::string> date_arg(const Json& args,
                                                                         std::string_view field);

// Every criterion of a search, read in the order the fields are listed.
Result<SearchCriteria, std::string> parse_search_query(const Json& args);

// "pt" and the back end's token in groups of 8 characters joined by "_".
std::string page_token_text(std::string_view provider_token);
// The back end's token within a page token, or none when it is malformed.
std::optional<std::string> read_page_token(std::string_view text);

}  // namespace qm::mail
