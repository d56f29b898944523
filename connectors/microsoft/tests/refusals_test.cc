/*
 * Pins down the wording of Microsoft's refusals and the settings the connector starts from. The
 * refusal cases go from the bottom up: an error code and description are matched to a sentence, a
 * description is cut to its first line, and then whole HTTP replies are parsed and worded using
 * both. The app cases check that a registration is usable only when its client id is not blank,
 * and that environment overrides count only in a test run. Each test is a table of rows that share
 * no state, except that the last one changes the process environment.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "connectors_microsoft/app.h"
#include "connectors_microsoft/tokens.h"

namespace qm::connectors::microsoft::refusals_test {
namespace {

// The sentences are spelled out here, so a change of wording in the connector fails these tests
// until both agree.
constexpr const char* kAdmin =
    "Your IT admin needs to approve Quenmoor before this Microsoft account can connect. Ask them "
    "to approve Quenmoor for your organisation in the Microsoft Entra admin centre, then connect "
    "again.";
constexpr const char* kPolicy =
    "Your organisation's sign-in policy blocked Quenmoor from connecting this Microsoft account. "
    "Ask your IT admin to allow Quenmoor, then connect again.";
constexpr const char* kDeclined = "Microsoft access was declined on the consent screen.";

// Matching is case-sensitive for both the error and the code, and the code may stand anywhere in
// the description, even on a later line. Admin approval comes before policy, and policy before
// declined, whatever order the codes have in the text: "AADSTS53003 and AADSTS65001" gives the
// admin sentence although the policy code is first.
TEST(MicrosoftRefusals, EveryRowOfTheTableAndNothingElse) {
  struct Case {
    std::string error;
    std::string description;
    // Empty when the table has no sentence for the pair; a refused exchange then gets a general
    // wording, as the AADSTS70000 reply further down shows.
    std::optional<std::string> sentence;
  };
  const std::vector<Case> cases = {
      {"consent_required", "", kAdmin},
      {"consent_required", "AADSTS65004: declined", kAdmin},
      {"access_denied", "AADSTS65001: The user or administrator has not consented", kAdmin},
      {"x", "AADSTS90094: admin consent", kAdmin},
      {"x", "AADSTS90095: admin consent", kAdmin},
      {"x", "trace\r\nAADSTS900941: admin consent", kAdmin},
      {"x", "AADSTS900981: admin consent", kAdmin},
      {"access_denied", "AADSTS53003: Access has been blocked by Conditional Access", kPolicy},
      {"access_denied", "AADSTS65004: User declined to consent", kDeclined},
      // The first row that holds decides.
      {"access_denied", "AADSTS65004 then AADSTS53003", kPolicy},
      {"access_denied", "AADSTS53003 and AADSTS65001", kAdmin},
      {"access_denied", "aadsts65004: lower case", std::nullopt},
      {"access_denied", "AADSTS6500 nearly", std::nullopt},
      {"Consent_Required", "", std::nullopt},
      {"invalid_grant", "AADSTS70000: expired", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.description);
    EXPECT_EQ(aadsts_message(c.error, c.description), c.sentence);
  }
}

// The cut is made at the first line feed and the rest is trimmed, Unicode spaces included. So
// "\r\nsecond" gives an empty text, not "second", and a lone carriage return inside a line stays,
// as in "a\rb".
TEST(MicrosoftRefusals, TheFirstLineOfADescription) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  one line  ", "one line"},
      {"AADSTS70000: expired\r\nTrace ID: 1\r\nCorrelation ID: 2", "AADSTS70000: expired"},
      {"first\nsecond", "first"},
      {"\r\nsecond", ""},
      {"ends in CR\r", "ends in CR"},
      {"\xC2\xA0non-breaking\xE2\x80\x83\n", "non-breaking"},
      {"a\rb\nc", "a\rb"},
  };
  for (const auto& [description, first] : cases) {
    SCOPED_TRACE(description);
    EXPECT_EQ(description_first_line(description), first);
  }
}

// The table is asked before the invalid_grant wording, so AADSTS65001 under invalid_grant yields
// the admin sentence. An error that is not a string, or a body that is not JSON, counts as
// unknown_error with an empty description, which leaves the space at the end of those sentences.
TEST(MicrosoftRefusals, ARefusedExchangeIsWordedThroughTheTable) {
  struct Case {
    int status;
    std::string body;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant","error_description":" AADSTS70000: gone \r\nTrace ID: 1"})",
       "Microsoft rejected the stored credentials (AADSTS70000: gone) \xE2\x80\x94 disconnect and "
       "reconnect"},
      {400, R"({"error":"invalid_grant","error_description":"AADSTS65001: consent"})", kAdmin},
      {400, R"({"error":"Invalid_Grant","error_description":"x"})",
       "Microsoft token endpoint returned 400 Bad Request: Invalid_Grant x"},
      {500, "<html><body>Server Error</body></html>",
       "Microsoft token endpoint returned 500 Internal Server Error: unknown_error "},
      {499, R"({"error":7,"error_description":["x"]})",
       "Microsoft token endpoint returned 499 <unknown status code>: unknown_error "},
      {401, R"({"error":"invalid_client","error_description":"line one\r\nline two"})",
       "Microsoft token endpoint returned 401 Unauthorized: invalid_client line one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(token_refusal_error(c.status, connectors::read_token_refusal(c.body)).message,
              c.sentence);
  }
}

TEST(MicrosoftApp, TheRegistrationIsTrimmedAndAnEmptyOneIsNotSetUp) {
  MicrosoftSettings settings{"", "https://login.example/common/oauth2/v2.0",
                             "https://graph.example/v1.0"};
  // The last blank is an em space in UTF-8, so trimming only ASCII whitespace would let it pass as
  // a client id.
  for (const char* blank : {"", " ", "\t\r\n", "\xE2\x80\x83"}) {
    settings.client_id = blank;
    EXPECT_FALSE(microsoft_app_configured(settings));
    auto app = microsoft_app(settings, std::make_shared<keys::MemoryKeychain>());
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().message, kNotSetUp);
  }
  settings.client_id = "  1234-abcd \n";
  EXPECT_TRUE(microsoft_app_configured(settings));
  auto app = microsoft_app(settings, std::make_shared<keys::MemoryKeychain>());
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->client_id, "1234-abcd");
  EXPECT_EQ(app->authorize_url, "https://login.example/common/oauth2/v2.0/authorize");
  EXPECT_EQ(app->token_url, "https://login.example/common/oauth2/v2.0/token");
  EXPECT_EQ(app->profile_url, "https://graph.example/v1.0/me?$select=id,mail,userPrincipalName");
  // A plain build has no registration.
  EXPECT_FALSE(microsoft_app_configured(build_microsoft_settings()));
}

// Each override is judged by itself: a login address that is plain http, not loopback or carries a
// path falls back to the built authority, while the app id and graph address of the same run are
// still taken.
TEST(MicrosoftApp, OnlyATestRunTakesItsSettingsFromTheEnvironment) {
  struct Case {
    bool harness;
    std::string login;
    std::string authority;  // expected
  };
  const MicrosoftSettings built = build_microsoft_settings();
  const std::vector<Case> cases = {
      {true, "https://127.0.0.1:4443", "https://127.0.0.1:4443/common/oauth2/v2.0"},
      {false, "https://127.0.0.1:4443", built.authority},
      {true, "http://127.0.0.1:4443", built.authority},
      {true, "https://login.example", built.authority},
      {true, "https://127.0.0.1:4443/path", built.authority},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    // Set again for each row, because reading the settings removes all three variables, even when
    // the run is no test run and ignores them.
    setenv(kTestAppIdVar, " test-app ", 1);
    setenv(kTestLoginVar, c.login.c_str(), 1);
    setenv(kTestGraphVar, "https://[::1]:4444", 1);
    const MicrosoftSettings run = microsoft_settings_for_run(c.harness);
    EXPECT_EQ(run.authority, c.authority);
    EXPECT_EQ(run.client_id, c.harness ? "test-app" : built.client_id);
    EXPECT_EQ(run.graph_root, c.harness ? "https://[::1]:4444/v1.0" : built.graph_root);
    // No process started later sees them.
    EXPECT_EQ(getenv(kTestAppIdVar), nullptr);
    EXPECT_EQ(getenv(kTestLoginVar), nullptr);
    EXPECT_EQ(getenv(kTestGraphVar), nullptr);
  }
}

}  // namespace
}  // namespace qm::connectors::microsoft::refusals_test
