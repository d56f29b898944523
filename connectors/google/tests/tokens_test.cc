/*
 * Checks the Google connector's token, error, client and host functions by feeding them literal
 * inputs and comparing whole results, down to the exact wording of each sentence. The tests are
 * mostly tables: a loop runs each row through the function under test, and a scoped trace or
 * streamed value tells which row failed. No request is sent, since reply bodies, statuses and
 * settings are all given as values. The last two tests also write process environment variables,
 * which outlive a row unless they are overwritten or removed.
 */
#include "connectors_google/tokens.h"

#include <gtest/gtest.h>

#include "connectors_google/client_config.h"
#include "connectors_google/connector.h"

namespace qm::connectors::google::tokens_test {
namespace {

// `reads` is the expected ok() of the parse. `body` owns its text because some rows are built by
// concatenation at run time.
struct ReplyCase {
  const char* name;
  std::string body;
  bool reads;
};

// A reply must be one JSON object with a text access_token and a whole, non-negative expires_in;
// refresh_token and scope may be missing or null. Unknown members are ignored, but a repeated one
// still refuses the whole reply.
TEST(GoogleTokenReply, ReadsOnlyWhatGoogleMeans) {
  // Rows sit on both sides of a limit where there is one: 18446744073709551615 (2^64 - 1) reads
  // and one more does not. 3e3 is refused although it equals 3000, so the way the number is
  // written counts too. The too-large body holds kMaxTokenReply letters plus the JSON around them,
  // which puts it past that constant.
  const std::vector<ReplyCase> cases = {
      {"all four", R"({"access_token":"a","refresh_token":"r","expires_in":3599,"scope":"s t"})",
       true},
      {"no refresh token", R"({"access_token":"a","expires_in":3599})", true},
      {"nulls", R"({"access_token":"a","expires_in":0,"refresh_token":null,"scope":null})", true},
      {"extra members",
       R"({"access_token":"a","expires_in":1,"token_type":"Bearer","id_token":{}})", true},
      {"white space after", "{\"access_token\":\"a\",\"expires_in\":1} \r\n\t", true},
      {"largest lifetime", R"({"access_token":"a","expires_in":18446744073709551615})", true},
      {"not JSON", "<html>502</html>", false},
      {"empty", "", false},
      {"an array", R"([{"access_token":"a","expires_in":1}])", false},
      {"text after", R"({"access_token":"a","expires_in":1} x)", false},
      {"two values", R"({"access_token":"a","expires_in":1}{})", false},
      {"member twice", R"({"access_token":"a","access_token":"b","expires_in":1})", false},
      {"skipped member twice", R"({"access_token":"a","expires_in":1,"x":1,"x":2})", false},
      {"no expires_in", R"({"access_token":"a"})", false},
      {"no access_token", R"({"expires_in":1})", false},
      {"expires_in a text", R"({"access_token":"a","expires_in":"3599"})", false},
      {"expires_in negative", R"({"access_token":"a","expires_in":-1})", false},
      {"expires_in a fraction", R"({"access_token":"a","expires_in":3599.5})", false},
      {"expires_in with exponent", R"({"access_token":"a","expires_in":3e3})", false},
      {"expires_in past 64 bits", R"({"access_token":"a","expires_in":18446744073709551616})",
       false},
      {"access_token a number", R"({"access_token":7,"expires_in":1})", false},
      {"refresh_token a number", R"({"access_token":"a","expires_in":1,"refresh_token":1})", false},
      {"scope a list", R"({"access_token":"a","expires_in":1,"scope":["x"]})", false},
      {"bad UTF-8", "{\"access_token\":\"\xFF\",\"expires_in\":1}", false},
      {"cut off", R"({"access_token":"a","expires_in":1)", false},
      {"deep nesting",
       R"({"access_token":"a","expires_in":1,"x":)" + std::string(500, '[') +
           std::string(500, ']') + "}",
       false},
      {"too large",
       R"({"access_token":")" + std::string(kMaxTokenReply, 'a') + R"(","expires_in":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_token_response(c.body);
    EXPECT_EQ(read.ok(), c.reads);
    // The reason never repeats the body, which may carry a token.
    if (!read.ok()) {
      // The search includes the quotation marks, so a lone letter a in an ordinary word of the
      // reason does not match.
      EXPECT_EQ(read.error().find("\"a\""), std::string::npos);
    }
  }
  auto full = read_token_response(
      R"({"access_token":"a","refresh_token":"r","expires_in":3599,"scope":"s t"})");
  // ASSERT ends the test here on failure, so the result is not dereferenced when it holds an
  // error.
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->expires_in, 3599u);
  EXPECT_EQ(full->scope, "s t");
  // Covers both ways a member can be absent: refresh_token is left out and scope is null. Either
  // must give an empty optional, not an empty text.
  auto bare = read_token_response(R"({"access_token":"a","expires_in":1,"scope":null})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->refresh_token);
  EXPECT_FALSE(bare->scope);
}

TEST(GoogleTokenReply, RefusalsAreWordedAsGoogleSaysThem) {
  struct Case {
    int status;
    std::string body;
    std::string sentence;
  };
  // Only the exact lower-case code invalid_grant, as a member of an object, leads to the reconnect
  // sentence; Invalid_Grant gets the general one. An error that is missing or not a text becomes
  // unknown_error, and a description like that becomes empty, which leaves "()" or a trailing
  // blank in the expected text.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant"})",
       "Google rejected the stored credentials () \xE2\x80\x94 disconnect and reconnect"},
      {400, R"({"error":"invalid_grant","error_description":"Token has been revoked."})",
       "Google rejected the stored credentials (Token has been revoked.) \xE2\x80\x94 disconnect "
       "and reconnect"},
      {400, R"({"error":"Invalid_Grant","error_description":"x"})",
       "Google token endpoint returned 400 Bad Request: Invalid_Grant x"},
      {400, "<html><body>Bad</body></html>",
       "Google token endpoint returned 400 Bad Request: unknown_error "},
      {503, "", "Google token endpoint returned 503 Service Unavailable: unknown_error "},
      {401, R"({"error":7,"error_description":["x"]})",
       "Google token endpoint returned 401 Unauthorized: unknown_error "},
      {499, R"({"error":"slow_down","error_description":"line\nbreak"})",
       "Google token endpoint returned 499 <unknown status code>: slow_down line\nbreak"},
      {400, R"(["invalid_grant"])",
       "Google token endpoint returned 400 Bad Request: unknown_error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The body is first reduced to its error fields, then joined with the status, so each sentence
    // tests both steps together.
    EXPECT_EQ(token_refusal_error(c.status, read_token_refusal(c.body)).message, c.sentence);
  }
}

TEST(GoogleApiError, CutsTheBodyAtThreeHundredCharacters) {
  EXPECT_EQ(google_api_error(404, "{\"error\":1}").message,
            "Google API returned 404 Not Found: {\"error\":1}");
  const std::string long_body(1000, 'x');
  EXPECT_EQ(google_api_error(500, long_body).message,
            "Google API returned 500 Internal Server Error: " + std::string(300, 'x'));
  // Two-byte characters are cut between characters, never inside one.
  std::string wide;
  // Each character takes two bytes, so 400 of them are 800 bytes and the expected cut keeps 600. A
  // limit counted in bytes would keep only 150 characters and fail here.
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(google_api_error(403, wide).message, "Google API returned 403 Forbidden: " + expected);
  // Broken UTF-8 is replaced, not passed on.
  EXPECT_EQ(google_api_error(400, "a\xFF").message,
            "Google API returned 400 Bad Request: a\xEF\xBF\xBD");
}

TEST(GoogleClientConfig, TakesEachValueFromTheEnvironmentOrTheFile) {
  const std::string file = R"( {"client_id":"file-id","client_secret":"file-secret"} )";
  // Built from builtin_client_path() so that the expected sentence follows the path if it changes.
  const std::string unset = "Google OAuth client is not configured: fill " +
                            std::string(builtin_client_path()) +
                            " or set GOOGLE_OAUTH_CLIENT_ID / GOOGLE_OAUTH_CLIENT_SECRET";
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> id, secret;  // as env_setting gives them
    std::string expected;                   // "id|secret" or the sentence
  };
  // The placeholder test is a case-sensitive prefix match on YOUR_, so your_id and the shorter YOU
  // pass. A placeholder from the environment is refused even when the file holds a usable id. A
  // file that does not parse does no harm once both values come from the environment.
  const std::vector<Case> cases = {
      {"file only", file, {}, {}, "file-id|file-secret"},
      {"both from the environment", file, "env-id", "env-secret", "env-id|env-secret"},
      {"secret only from the environment", file, {}, "env-secret", "file-id|env-secret"},
      {"placeholder id", R"({"client_id":"YOUR_CLIENT_ID","client_secret":"s"})", {}, {}, unset},
      {"id exactly YOUR_", file, "YOUR_", {}, unset},
      {"id in lower case passes", file, "your_id", {}, "your_id|file-secret"},
      {"short id passes", file, "YOU", {}, "YOU|file-secret"},
      {"empty secret", R"({"client_id":"id","client_secret":"  "})", {}, {}, unset},
      {"file not JSON", "client_id=x", {}, {}, unset},
      {"file not JSON, environment set", "client_id=x", "i", "s", "i|s"},
      {"members of the wrong type", R"({"client_id":1,"client_secret":true})", {}, {}, unset},
      {"file a list", R"(["id","secret"])", {}, {}, unset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the environment lookup, so this test depends on no real variables. Any name
    // other than GOOGLE_OAUTH_CLIENT_ID is answered with the secret.
    auto client = resolve_google_client(c.file, [&](const char* name) {
      return std::string(name) == "GOOGLE_OAUTH_CLIENT_ID" ? c.id : c.secret;
    });
    // Folds success and failure into one text, so a single comparison covers both outcomes.
    EXPECT_EQ(
        client.ok() ? client->client_id + "|" + client->client_secret : client.error().message,
        c.expected);
  }
  // The repository's own file holds placeholders.
  auto shipped = resolve_google_client(builtin_client_text(),
                                       [](const char*) { return std::optional<std::string>(); });
  ASSERT_FALSE(shipped.ok());
  EXPECT_EQ(shipped.error().message, unset);
}

TEST(GoogleClientConfig, EnvironmentValuesAreTrimmedAndBlankOnesUnset) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  // Blank text and invalid UTF-8 both count as unset, which lets a caller fall back as if the
  // variable did not exist.
  const std::vector<Case> cases = {
      {"  id \t", "id"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xFF", std::nullopt},
      {"\xE2\x80\x83id\xE2\x80\x83", "id"},  // em spaces are white space too
  };
  for (const auto& c : cases) {
    // The final 1 makes setenv overwrite; with 0 the first row's value would stay for all later
    // rows.
    setenv("QM_GOOGLE_TEST_SETTING", c.value, 1);
    EXPECT_EQ(env_setting("QM_GOOGLE_TEST_SETTING"), c.expected) << c.value;
  }
  // Removing the variable tests true absence, which differs from the empty value above, and leaves
  // nothing behind for later tests.
  unsetenv("QM_GOOGLE_TEST_SETTING");
  EXPECT_EQ(env_setting("QM_GOOGLE_TEST_SETTING"), std::nullopt);
}

TEST(GoogleHosts, TheTestSwitchMovesHostsOnlyToLoopbackHttps) {
  struct Case {
    bool harness;
    const char* value;
    std::string expected;
  };
  // Each refused row breaks one condition: the harness switch, the https scheme, a literal
  // loopback address instead of the name localhost, a loopback host, no path, no user part.
  // Refusal is not an error; the normal host is used instead.
  const std::vector<Case> cases = {
      {true, "https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {true, "https://[::1]:8443", "https://[::1]:8443"},
      {false, "https://127.0.0.1:8443", "https://oauth2.googleapis.com"},
      {true, "http://127.0.0.1:8443", "https://oauth2.googleapis.com"},
      {true, "https://localhost:8443", "https://oauth2.googleapis.com"},
      {true, "https://evil.example", "https://oauth2.googleapis.com"},
      {true, "https://127.0.0.1:8443/path", "https://oauth2.googleapis.com"},
      {true, "https://user@127.0.0.1:8443", "https://oauth2.googleapis.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Set again for every row because the call below removes it.
    setenv(kTestOauthVar, c.value, 1);
    EXPECT_EQ(google_hosts_for_run(c.harness).oauth, c.expected);
    // The variable must be gone after the call whatever the outcome, even when the switch is off
    // or the value was refused.
    EXPECT_EQ(std::getenv(kTestOauthVar), nullptr);
  }
}

}  // namespace
}  // namespace qm::connectors::google::tokens_test
