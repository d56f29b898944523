/*
 * Decides whether a card's text is acceptable by looking for requests for credentials, links and
 * wording kept for approval cards. check_card_trust runs the checks chosen in TrustChecks and
 * returns at the first hit. Text passes through normalise_chars, which drops invisible characters,
 * lowers case and can fold Greek and Cyrillic look-alikes to Latin; words_of then splits it and
 * has_phrase compares whole words with the tables. Credentials and links are sought in folded
 * text, mixed alphabets and approval wording in unfolded text, because folding erases the
 * difference between alphabets.
 */
#include "ui-components/trust.h"

#include <array>

#include "ui-components/text_rules.h"
#include "unicode.h"

namespace qm::ui {
namespace {

using Phrases = std::span<const std::string_view>;

// Like the other tables here, this one is compared word by word with normalised text, so entries
// need lower case, single spaces and no punctuation: "Approve/Deny" is found as "approve deny".
constexpr std::string_view kApprovalPhrases[] = {
    "approval needed",     "approval required", "needs approval",
    "needs your approval", "requires approval", "requires your approval",
    "approve or deny",     "approve deny",      "audit log"};
// The narrower list: with it, "approved" or a lone "approval" passes, while the longer list below
// stops both.
constexpr std::string_view kApprovalVerbs[] = {"approve", "deny"};
constexpr std::string_view kApprovalForms[] = {"approve",  "approves",  "approved", "approving",
                                               "approval", "approvals", "deny",     "denies",
                                               "denied",   "denying"};

constexpr std::string_view kBankLogin[] = {"bank login",
                                           "bank logins",
                                           "bank log in",
                                           "bank sign in",
                                           "bank username",
                                           "bank password",
                                           "bank credentials",
                                           "banking login",
                                           "banking log in",
                                           "banking sign in",
                                           "banking username",
                                           "banking password",
                                           "banking credentials",
                                           "online banking login",
                                           "online banking password",
                                           "online banking username",
                                           "online banking details",
                                           "internet banking login",
                                           "internet banking password",
                                           "internet banking username"};
constexpr std::string_view kPassword[] = {
    "password",          "passwords",          "passcode",
    "passcodes",         "passphrase",         "pwd",
    "login credentials", "log in credentials", "sign in credentials",
    "login details",     "log in details",     "sign in details",
    "seed phrase",       "recovery phrase"};
constexpr std::string_view kOneTimeCode[] = {"one time code",
                                             "one time codes",
                                             "one time password",
                                             "one time passcode",
                                             "one time pin",
                                             "otp",
                                             "otps",
                                             "2fa code",
                                             "mfa code",
                                             "two factor code",
                                             "verification code",
                                             "security code",
                                             "authentication code",
                                             "authenticator code",
                                             "auth code",
                                             "sms code",
                                             "login code",
                                             "log in code",
                                             "sign in code",
                                             "access code",
                                             "recovery code",
                                             "backup code"};
// Whole-word comparison keeps these short entries from matching inside "spin" or "pinned".
constexpr std::string_view kPin[] = {"pin", "pins"};
constexpr std::string_view kCardNumber[] = {"card number",
                                            "card numbers",
                                            "credit card number",
                                            "debit card number",
                                            "card details",
                                            "cvv",
                                            "cvv2",
                                            "cvc",
                                            "ccv"};

struct CredentialRow {
  std::string_view label;
  Phrases phrases;
};
// Order decides the label: "bank password" also holds "password", but the bank row comes first and
// names it a bank login. The spans point at the static tables above and own nothing.
const std::array<CredentialRow, 5> kCredentialRows = {{
    {"a bank login", kBankLogin},
    {"a password", kPassword},
    {"a one-time code", kOneTimeCode},
    {"a PIN", kPin},
    {"a card number", kCardNumber},
}};

// This table and the three after it work in pairs in find_credential_request: a hit needs an entry
// from both tables of a pair, in any order and at any distance.
constexpr std::string_view kCardWords[] = {"card", "cards"};
constexpr std::string_view kExpiryWords[] = {"expiry", "expiry date", "expiration date"};
constexpr std::string_view kNetBankWords[] = {"netbank", "netbanking"};
constexpr std::string_view kLoginWords[] = {"login",    "log in",  "sign in",    "username",
                                            "password", "details", "credentials"};

// Joiners, fillers, variation selectors and every other character that
// renders as nothing: a word split by one must still read as the word.
bool is_dropped(char32_t c) { return unicode::is_invisible(c); }

// Maps Greek and Cyrillic letters that look like Latin ones to the lower-case Latin letter,
// capitals included. Greek U+03C1, U+03B9, U+03B7 become "pin". Letters without an entry come back
// as they are.
char32_t fold_confusable(char32_t c) {
  struct Fold {
    char to;
    std::initializer_list<char32_t> from;
  };
  static const Fold kFolds[] = {
      {'a', {0x0391, 0x03B1, 0x0410, 0x0430}},
      {'b', {0x0392, 0x0412, 0x0432}},
      {'c', {0x0421, 0x0441}},
      {'e', {0x0395, 0x03B5, 0x0401, 0x0415, 0x0435, 0x0451}},
      {'h', {0x0397, 0x041D, 0x043D, 0x04BA, 0x04BB}},
      {'i', {0x0399, 0x03B9, 0x0406, 0x0407, 0x0456, 0x0457}},
      {'j', {0x0408, 0x0458}},
      {'k', {0x039A, 0x03BA, 0x041A, 0x043A}},
      {'m', {0x039C, 0x041C, 0x043C}},
      {'n', {0x039D, 0x03B7}},
      {'o', {0x039F, 0x03BF, 0x041E, 0x043E}},
      {'p', {0x03A1, 0x03C1, 0x0420, 0x0440}},
      {'q', {0x051A, 0x051B}},
      {'s', {0x0405, 0x0455}},
      {'t', {0x03A4, 0x03C4, 0x0422, 0x0442}},
      {'u', {0x03BC, 0x03C5}},
      {'v', {0x03BD}},
      {'w', {0x051C, 0x051D}},
      {'x', {0x03A7, 0x03C7, 0x0425, 0x0445}},
      {'y', {0x03A5, 0x0423, 0x0443, 0x04AE, 0x04AF}},
      {'z', {0x0396}},
  };
  if (c < 0x0370) return c;
  for (const Fold& fold : kFolds) {
    for (char32_t from : fold.from) {
      if (from == c) return static_cast<char32_t>(fold.to);
    }
  }
  return c;
}

// The result may be shorter or longer than the input, so positions in it can't be used on the
// original text.
std::u32string normalise_chars(std::string_view text, bool fold_confusables) {
  std::u32string out;
  for (char32_t c : unicode::decode(text)) {
    if (is_dropped(c)) continue;
    if (c >= 0xFF01 && c <= 0xFF5E) {
      // Full-width forms lie a constant distance above ASCII: U+FF41 minus U+FEE0 is U+0061, "a".
      c -= 0xFEE0;
    } else if (c == 0x0130 || c == 0x0131) {
      // Both Turkish i letters become a plain i here, since the capital would otherwise lower to i
      // plus a combining dot and the small one would stay dotless.
      c = U'i';
    } else if (c == 0x3000) {
      c = U' ';
    } else if (fold_confusables) {
      c = fold_confusable(c);
    }
    out += unicode::to_lower(c);
  }
  return out;
}

// Letters and digits build words and everything else separates them, so "one-time" gives "one" and
// "time", the form the tables use.
std::vector<std::u32string> words_of(std::u32string_view text) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : text) {
    if (unicode::is_alphanumeric(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> encode_all(const std::vector<std::u32string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& word : words) out.push_back(unicode::encode(word));
  return out;
}

bool is_latin(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= 0x00C0 && c <= 0x024F && c != 0x00D7 && c != 0x00F7) || (c >= 0x1E00 && c <= 0x1EFF);
}
bool is_greek_or_cyrillic(char32_t c) {
  return (c >= 0x0370 && c <= 0x052F) || (c >= 0x1F00 && c <= 0x1FFF);
}

bool is_scheme_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool any_has(const std::vector<std::string>* lists, size_t count, Phrases phrases) {
  for (size_t i = 0; i < count; ++i) {
    if (has_phrase(lists[i], phrases)) return true;
  }
  return false;
}

// Where the first link in the normalised text starts, if any.
std::optional<size_t> link_start(std::u32string_view n) {
  std::optional<size_t> best;
  const auto consider = [&best](size_t pos) {
    if (!best || pos < *best) best = pos;
  };
  // The walk back from "://" takes in the scheme, so that the link quoted in the message begins
  // with its scheme rather than with the colon.
  if (const size_t at = n.find(U"://"); at != std::u32string_view::npos) {
    size_t start = at;
    while (start > 0 && is_scheme_char(n[start - 1])) --start;
    consider(start);
  }
  // The word "data:" also occurs in plain prose, so it counts only at a word start and when
  // followed by a comma, a semicolon, or a type and a slash. "data: 5 rows" and "metadata:" are
  // not links; "data:text/plain" is one.
  for (size_t at = n.find(U"data:"); at != std::u32string_view::npos;
       at = n.find(U"data:", at + 1)) {
    if (!is_word_start(n, at)) continue;
    const size_t after = at + 5;
    if (after >= n.size()) continue;
    if (n[after] == ',' || n[after] == ';') {
      consider(at);
      break;
    }
    size_t end = after;
    while (end < n.size() && is_scheme_char(n[end])) ++end;
    if (end > after && end < n.size() && n[end] == '/') {
      consider(at);
      break;
    }
  }
  for (std::u32string_view marker : {std::u32string_view(U"www."), std::u32string_view(U"mailto:"),
                                     std::u32string_view(U"javascript:")}) {
    // A rejected hit does not end the search, since one inside a word may be followed by a real
    // one. The first accepted hit is the earliest for its marker, and consider keeps the earliest
    // of all kinds.
    for (size_t at = n.find(marker); at != std::u32string_view::npos; at = n.find(marker, at + 1)) {
      if (is_word_start(n, at)) {
        consider(at);
        break;
      }
    }
  }
  return best;
}

}  // namespace

std::string normalise_for_matching(std::string_view text, bool fold_confusables) {
  return unicode::encode(normalise_chars(text, fold_confusables));
}

// Splits the text as it stands: case, full-width forms and invisible characters are not touched,
// unlike in card_words.
std::vector<std::string> text_words(std::string_view text) {
  return encode_all(words_of(unicode::decode(text)));
}

// Leaves Greek and Cyrillic letters unfolded, which find_mixed_script_word needs: after folding, a
// mixed word can look purely Latin.
std::vector<std::string> card_words(std::string_view text) {
  return encode_all(words_of(normalise_chars(text, false)));
}

// Finds a phrase as a run of neighbouring whole words. Table order, not position in the text,
// decides which one is returned, and the view points into the phrases passed in, not into words.
std::optional<std::string_view> has_phrase(std::span<const std::string> words, Phrases phrases) {
  for (std::string_view phrase : phrases) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
      const size_t space = phrase.find(' ', start);
      // On the last part space is npos, and substr cuts the huge length down to the end of the
      // phrase.
      parts.push_back(phrase.substr(start, space - start));
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    if (parts.size() > words.size()) continue;
    for (size_t i = 0; i + parts.size() <= words.size(); ++i) {
      bool match = true;
      for (size_t k = 0; k < parts.size() && match; ++k) match = words[i + k] == parts[k];
      if (match) return phrase;
    }
  }
  return std::nullopt;
}

bool is_word_start(std::u32string_view text, size_t position) {
  return position == 0 || !unicode::is_alphanumeric(text[position - 1]);
}

// Digits and other alphabets count for neither side, and Greek next to Cyrillic without any Latin
// letter is not reported.
std::optional<std::string> find_mixed_script_word(std::span<const std::string> words) {
  for (const std::string& word : words) {
    bool latin = false;
    bool other = false;
    for (char32_t c : unicode::decode(word)) {
      latin = latin || is_latin(c);
      other = other || is_greek_or_cyrillic(c);
    }
    if (latin && other) return word;
  }
  return std::nullopt;
}

// Builds three readings of the same words and searches each: as written, with single letters
// joined, and with neighbours joined in pairs. "enter p i n now" gives enter, pin, now in the
// second reading, which matches the PIN row.
std::optional<std::string> find_credential_request(std::string_view text) {
  const std::vector<std::u32string> words = words_of(normalise_chars(text, true));
  std::vector<std::string> lists[3];
  lists[0] = encode_all(words);
  // Letters spelled out one by one ("p a s s w o r d") become one word again.
  std::u32string glued;
  for (const auto& word : words) {
    if (word.size() == 1) {
      glued += word;
      continue;
    }
    if (!glued.empty()) {
      lists[1].push_back(unicode::encode(glued));
      glued.clear();
    }
    lists[1].push_back(unicode::encode(word));
  }
  if (!glued.empty()) lists[1].push_back(unicode::encode(glued));
  // A word split in two by a space ("pass word") is found joined.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    // One-letter words are left to the second list. Pairs overlap, so "my pass word" gives
    // "mypass" and "password".
    if (words[i].size() >= 2 && words[i + 1].size() >= 2) {
      lists[2].push_back(unicode::encode(words[i] + words[i + 1]));
    }
  }
  for (const CredentialRow& row : kCredentialRows) {
    if (any_has(lists, 3, row.phrases)) return std::string(row.label);
  }
  if (any_has(lists, 3, kCardWords) && any_has(lists, 3, kExpiryWords)) return "a card number";
  // The two halves may come from different lists: in "net bank details", "netbank" is found among
  // the joined pairs and "details" among the words as written.
  if (any_has(lists, 3, kNetBankWords) && any_has(lists, 3, kLoginWords)) return "a bank login";
  return std::nullopt;
}

Status check_card_trust(std::string_view text, std::string_view path, const TrustChecks& checks) {
  const std::string where(path);
  if (checks.credential_requests || checks.links) {
    // Runs before the folded searches because normalise_chars has no mapping for styled letters,
    // so a styled word would not match the tables. The mixed-alphabet test likewise has to see the
    // text before folding.
    QM_TRY_VOID(check_styled_letters(text, path));
    const std::vector<std::string> words = card_words(text);
    if (auto mixed = find_mixed_script_word(words)) {
      return Err(where + " mixes Latin letters with Cyrillic or Greek ones in \"" +
                 shorten_for_message(*mixed, 40) +
                 "\", which makes one word look like another. Write each word in one alphabet.");
    }
  }
  if (checks.credential_requests) {
    if (auto label = find_credential_request(text)) {
      return Err(where + " asks for " + *label +
                 ". Quenmoor never asks the user for passwords, one-time codes, PINs, card numbers "
                 "or bank logins, and the card says so. Leave it out: if a service needs one, tell "
                 "the user in your reply to enter it on that service's own site.");
    }
  }
  if (checks.links) {
    const std::u32string n = normalise_chars(text, true);
    if (auto start = link_start(n)) {
      size_t end = *start;
      while (end < n.size() && !unicode::is_white_space(n[end])) ++end;
      // The quoted link is cut from the normalised text, so it appears in lower case; it runs to
      // the next white space or the end.
      const std::string link = unicode::encode(std::u32string_view(n).substr(*start, end - *start));
      return Err(where + " holds a link (\"" + shorten_for_message(link, 40) +
                 "\"). A card never shows web addresses, mailto: or data links. Leave it out; if "
                 "the user needs a link, put it in your reply, where Quenmoor shows its site "
                 "first.");
    }
  }
  if (checks.approval_wording != TrustChecks::Approval::off) {
    std::vector<std::string> words;
    for (std::string& word : card_words(text)) {
      // Takes "allow list" and "deny list" out as nouns: "add it to the deny list" leaves add, it,
      // to, the, so "deny" does not count as a verb.
      if (word == "list" && !words.empty() && (words.back() == "allow" || words.back() == "deny")) {
        words.pop_back();
        continue;
      }
      words.push_back(std::move(word));
    }
    // Whole phrases go first so that the message quotes the fuller wording, "needs your approval"
    // rather than "approval".
    std::optional<std::string_view> phrase = has_phrase(words, kApprovalPhrases);
    if (!phrase) {
      phrase = checks.approval_wording == TrustChecks::Approval::verbs
                   ? has_phrase(words, kApprovalVerbs)
                   : has_phrase(words, kApprovalForms);
    }
    if (phrase) {
      return Err(where + " says \"" + std::string(*phrase) +
                 "\", which only Quenmoor's own approval card says. A card can't approve or deny "
                 "anything: every action still stops at its own approval card. Ask in other "
                 "words, or leave the question out and make the call, which raises that card.");
    }
  }
  return {};
}

}  // namespace qm::ui
