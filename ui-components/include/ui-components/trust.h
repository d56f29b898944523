// The trust check of card texts. A card carries the application's authority,
// so its texts must not imitate the application's own approval cards, ask for
// passwords, codes, PINs, card numbers or bank logins, carry links, or hide
// words behind look-alike letters. Matching runs on normalised copies (full
// width folded, look-alikes folded, lower-cased); a text that passes is used
// unchanged. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::ui {

struct TrustChecks {
  enum class Approval : uint8_t { off = 0, verbs = 1, all_forms = 2 };
  bool credential_requests = false;
  bool links = false;
  Approval approval_wording = Approval::off;
};

// The first failing step's sentence: styled letters, mixed scripts, a
// credential request, a link, approval wording.
Status check_card_trust(std::string_view text, std::string_view path, const TrustChecks& checks);

// "a bank login", "a password", "a one-time code", "a PIN", "a card number",
// or nothing.
std::optional<std::string> find_credential_request(std::string_view text);

std::string normalise_for_matching(std::string_view text, bool fold_confusables);
// The maximal runs of alphanumeric characters.
std::vector<std::string> text_words(std::string_view text);
// text_words of the normalised text, without folding.
std::vector<std::string> card_words(std::string_view text);
// The first phrase (words separated by single spaces) that stands as
// consecutive entries of `words`.
std::optional<std::string_view> has_phrase(std::span<const std::string> words,
                                           std::span<const std::string_view> phrases);
// True at the text's start or after a character that is not alphanumeric;
// `position` counts characters.
bool is_word_start(std::u32string_view text, size_t position);
// The first word mixing Latin letters with Greek or Cyrillic ones.
std::optional<std::string> find_mixed_script_word(std::span<const std::string> words);

}  // namespace qm::ui
