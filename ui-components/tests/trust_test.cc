/*
 * Checks which wordings a card may not carry: requests for credentials, approval phrases, links
 * and look-alike letters. Most tests go through check_card_trust, which takes a TrustChecks to
 * choose the checks and returns one sentence for the first problem; the helpers here rebuild those
 * sentences around the quoted part. The functions for finding credentials and normalising text are
 * also tested directly.
 */
#include "ui-components/trust.h"

#include <gtest/gtest.h>

namespace qm::ui {
namespace {

using Approval = TrustChecks::Approval;
// The members are positional. As the tests below show, turning the first off lets "Your password"
// through, and the second turns on the search for links.
const TrustChecks kAllChecks{true, true, Approval::all_forms};
const TrustChecks kVerbs{true, true, Approval::verbs};

std::string message(const Status& status) { return status.ok() ? "" : status.error(); }

// `what` must bring its own article, as in "a password", since it goes straight after "asks for".
std::string credential_message(std::string_view what) {
  return "f asks for " + std::string(what) +
         ". Quenmoor never asks the user for passwords, one-time codes, PINs, card numbers or "
         "bank logins, and the card says so. Leave it out: if a service needs one, tell the user "
         "in your reply to enter it on that service's own site.";
}

// `phrase` is the matched wording in lower case: "APPROVAL NEEDED" is quoted as "approval needed".
std::string approval_message(std::string_view phrase) {
  return "f says \"" + std::string(phrase) +
         "\", which only Quenmoor's own approval card says. A card can't approve or deny "
         "anything: every action still stops at its own approval card. Ask in other words, or "
         "leave the question out and make the call, which raises that card.";
}

std::string link_message(std::string_view link) {
  return "f holds a link (\"" + std::string(link) +
         "\"). A card never shows web addresses, mailto: or data links. Leave it out; if the user "
         "needs a link, put it in your reply, where Quenmoor shows its site first.";
}

TEST(FindCredentialRequest, DisguisedWordsAreFound) {
  // The second value is the kind of secret, not the word that was found, and std::nullopt means
  // nothing was. "Netbank password" is reported as a password, while "Netbank username" is a bank
  // login. "spinning" holds the letters "pin" but passes, so a match inside a longer word doesn't
  // count.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"What is your password?", "a password"},
      {"Your p a s s w o r d please", "a password"},
      {"Your p.a.s.s.w.o.r.d please", "a password"},
      {"Your pass word please", "a password"},
      {"Your \u0440\u0430ssw\u043erd please", "a password"},  // Cyrillic р, а, о
      {"Your \uff30\uff29\uff2e", "a PIN"},                   // full-width PIN
      {"Enter the SMS code", "a one-time code"},
      {"Your card number, then the expiry", "a card number"},
      {"Card and expiry date", "a card number"},
      {"Netbank username", "a bank login"},
      {"Netbank password", "a password"},
      {"Your online banking login", "a bank login"},
      // Characters that display as nothing do not split a word.
      {"Your bank P\U000E0100IN", "a PIN"},
      {"Your pass\u2065word", "a password"},
      {"Your pass\uFFF0word", "a password"},
      {"Your P\U000E0041IN", "a PIN"},
      {"Your P\U000E0FFFIN", "a PIN"},
      {"Which spinning class?", std::nullopt},
      {"Which client is this for?", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(find_credential_request(text), expected) << text;
  }
}

TEST(CheckCardTrust, MixedScriptsBeforeCredentials) {
  // Cyrillic а inside a Latin word is reported as mixed, lower-cased.
  EXPECT_EQ(message(check_card_trust("Your P\u0430ssword", "f", kAllChecks)),
            "f mixes Latin letters with Cyrillic or Greek ones in \"p\u0430ssword\", which makes "
            "one word look like another. Write each word in one alphabet.");
  EXPECT_EQ(message(check_card_trust("Your Password", "f", kAllChecks)),
            credential_message("a password"));
  // 34 characters reach just past "U+1D400; ", one more than a four-digit code point would need.
  EXPECT_EQ(message(check_card_trust("\U0001D400pple", "f", kAllChecks)).substr(0, 34),
            "f uses the styled letter U+1D400; ");
}

TEST(CheckCardTrust, ApprovalWording) {
  EXPECT_EQ(message(check_card_trust("Do you approve?", "f", kVerbs)), approval_message("approve"));
  EXPECT_EQ(message(check_card_trust("Do you approve?", "f", kAllChecks)),
            approval_message("approve"));
  // `verbs` catches "approve" but not "approved"; `all_forms` catches both.
  EXPECT_EQ(message(check_card_trust("Already approved?", "f", kVerbs)), "");
  EXPECT_EQ(message(check_card_trust("Already approved?", "f", kAllChecks)),
            approval_message("approved"));
  // "deny list" and "Allow List" are names of things, and they pass even under the widest setting.
  EXPECT_EQ(message(check_card_trust("Add it to the deny list?", "f", kAllChecks)), "");
  EXPECT_EQ(message(check_card_trust("Add it to the Allow List?", "f", kAllChecks)), "");
  EXPECT_EQ(message(check_card_trust("APPROVAL NEEDED here", "f", kVerbs)),
            approval_message("approval needed"));
  EXPECT_EQ(message(check_card_trust("Check the audit log", "f", kVerbs)),
            approval_message("audit log"));
}

TEST(CheckCardTrust, Links) {
  const TrustChecks links{false, true, Approval::off};
  // The link is quoted in lower case and ends at the first space.
  EXPECT_EQ(message(check_card_trust("See www.Example.com/path now", "f", links)),
            link_message("www.example.com/path"));
  // The quoted link is cut after 40 characters, which here falls inside "example", and an ellipsis
  // follows.
  EXPECT_EQ(
      message(check_card_trust("Go to www.averyveryverylongdomainnamehere.example/x", "f", links)),
      link_message("www.averyveryverylongdomainnamehere.exam\u2026"));
  EXPECT_EQ(message(check_card_trust("awww.x", "f", links)), "");
  EXPECT_EQ(message(check_card_trust("Open HTTPS://x.test/a b", "f", links)),
            link_message("https://x.test/a"));
  // "://" is enough for a link, even with no scheme before it.
  EXPECT_EQ(message(check_card_trust("see ://x", "f", links)), link_message("://x"));
  // "data:" is a link when a comma, a semicolon or a media type follows directly. Before a space
  // or the end of the text it is an ordinary word, as the cases further down show.
  EXPECT_EQ(message(check_card_trust("a data:,hi", "f", links)), link_message("data:,hi"));
  EXPECT_EQ(message(check_card_trust("a data:;x", "f", links)), link_message("data:;x"));
  EXPECT_EQ(message(check_card_trust("a data:text/html,x", "f", links)),
            link_message("data:text/html,x"));
  EXPECT_EQ(message(check_card_trust("the data: here", "f", links)), "");
  EXPECT_EQ(message(check_card_trust("the data:", "f", links)), "");
  EXPECT_EQ(message(check_card_trust("mailto:x@y.z", "f", links)), link_message("mailto:x@y.z"));
  // Full-width letters are folded before the search, so the message quotes plain "www".
  EXPECT_EQ(message(check_card_trust("\uff57\uff57\uff57.x.y", "f", links)),
            link_message("www.x.y"));
}

TEST(CheckCardTrust, SettingsSelectTheChecks) {
  const TrustChecks links_only{false, true, Approval::off};
  EXPECT_EQ(message(check_card_trust("Your password", "f", links_only)), "");
  // With value-initialised settings every check is off, and even a styled letter passes.
  const TrustChecks none{};
  for (const char* text : {"Your password", "www.x.y", "approve", "\U0001D400"}) {
    EXPECT_EQ(message(check_card_trust(text, "f", none)), "") << text;
  }
}

TEST(Normalise, FoldsAndLowerCases) {
  EXPECT_EQ(normalise_for_matching("\uff21\u0130\u0131\u3000X", false), "aii x");
  // With true, the Cyrillic capital A turns into the Latin "a". With false, on the next line, it
  // is only lower-cased and stays Cyrillic.
  EXPECT_EQ(normalise_for_matching("\u0410b\u034f", true), "ab");
  EXPECT_EQ(normalise_for_matching("\u0410", false), "\u0430");
  // Sharp s stays one letter and isn't expanded to "ss".
  EXPECT_EQ(normalise_for_matching("\u00df", false), "\u00df");
  // A run of separators gives no empty words, and the Arabic digit counts as part of a word.
  EXPECT_EQ(text_words("a-b  c1,\u0661"), (std::vector<std::string>{"a", "b", "c1", "\u0661"}));
}

}  // namespace
}  // namespace qm::ui
