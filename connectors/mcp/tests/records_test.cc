/*
 * Checks the readers and writers of the stored sign-in and of the sign-in server's replies, and
 * the small helpers for addresses, headers and error codes around them. No server or keychain
 * takes part: text goes in, and a value or an error comes out. sample() gives the record that the
 * round-trip test writes and that the table of unreadable texts is made from by removing or adding
 * one thing. Most checks are tables whose rows give an input and the exact value or part of the
 * error expected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/records.h"

namespace qm::mcp::records_test {
namespace {

Stored sample() {
  Stored s;
  s.resource = "https://mcp.example/mcp";
  s.auth.issuer = "https://auth.example";
  s.auth.authorization_endpoint = "https://auth.example/authorize";
  s.auth.token_endpoint = "https://auth.example/token";
  s.client.client_id = "cid";
  s.refresh_token = "r\"t\n\x01";
  return s;
}

TEST(McpRecords, StoredIsWrittenInMemberOrderAndReadsBack) {
  const Stored s = sample();
  const std::string text = write_stored(s);
  // Compared byte for byte: the order of the members is fixed, and an optional that is not set is
  // written as null, not left out.
  EXPECT_EQ(text,
            R"({"resource":"https://mcp.example/mcp","auth":{"issuer":"https://auth.example",)"
            R"("authorization_endpoint":"https://auth.example/authorize","token_endpoint":)"
            R"("https://auth.example/token","registration_endpoint":null,"revocation_endpoint":)"
            R"(null,"iss_in_callback":false},"client":{"client_id":"cid","client_secret":null},)"
            R"("refresh_token":"r\"t\n\u0001"})");
  auto back = read_stored(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);

  // The same record with each optional set and a 3,000-character refresh token, so a member lost
  // on either side would show.
  Stored full = s;
  full.auth.registration_endpoint = "https://auth.example/register";
  full.auth.revocation_endpoint = "https://auth.example/revoke";
  full.auth.iss_in_callback = true;
  full.client.client_secret = "sec";
  full.refresh_token = std::string(3000, 'r');
  auto full_back = read_stored(write_stored(full));
  ASSERT_TRUE(full_back.ok()) << full_back.error();
  EXPECT_EQ(*full_back, full);
}

TEST(McpRecords, StoredTextsThatDoNotRead) {
  const std::string good = write_stored(sample());
  // Parses the good text anew for each call, so a row lacks only the member it names.
  auto without = [&](const std::string& member) {
    Json j = Json::parse(good);
    j.erase(member);
    return j.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    // Only a part is compared, because the rest of the detail may hold the parser's own wording.
    std::string detail;  // a part of the reader's detail
  };
  // The detail names the struct in which reading failed: a bad client id is reported for Client,
  // not for Stored around it. A null refresh token counts as missing, and a second `resource` is
  // refused instead of replacing the first.
  const std::vector<Case> cases = {
      {"no resource", without("resource"), "missing field `resource` in struct Stored"},
      {"no auth", without("auth"), "missing field `auth` in struct Stored"},
      {"no client", without("client"), "missing field `client` in struct Stored"},
      {"no refresh token", without("refresh_token"),
       "missing field `refresh_token` in struct Stored"},
      {"null refresh token",
       R"({"resource":"a","auth":{"issuer":"i","authorization_endpoint":"a","token_endpoint":"t"},"client":{"client_id":"c"},"refresh_token":null})",
       "missing field `refresh_token`"},
      {"trailing text", good + "x", "struct Stored"},
      {"trailing object", good + "{}", "struct Stored"},
      {"duplicate member", R"({"resource":"a","resource":"b"})", "struct Stored"},
      {"wrong type", R"({"resource":1})", "invalid type for `resource`"},
      {"auth not an object",
       R"({"resource":"a","auth":"x","client":{"client_id":"c"},"refresh_token":"r"})",
       "struct AuthServer"},
      {"iss_in_callback null",
       R"({"resource":"a","auth":{"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","iss_in_callback":null},"client":{"client_id":"c"},"refresh_token":"r"})",
       "struct AuthServer"},
      {"client id null",
       R"({"resource":"a","auth":{"issuer":"i","authorization_endpoint":"a","token_endpoint":"t"},"client":{"client_id":null},"refresh_token":"r"})",
       "struct Client"},
      {"array", "[]", "struct Stored"},
      {"not JSON", "{", "struct Stored"},
      {"nested deep", std::string(100000, '[') + std::string(100000, ']'), "struct Stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_stored(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find(c.detail), std::string::npos) << read.error();
  }
  // White space around the object is allowed, unlike the "x" and "{}" that fail in the table.
  auto spaced = read_stored(" \t\r\n" + good + " \n");
  EXPECT_TRUE(spaced.ok());
  // Members in another order, two unknown ones ("other" and "extra"), and the optional ones left
  // out: this reads, with iss_in_callback false and the endpoints unset.
  auto lacking = read_stored(
      R"({"refresh_token":"r","client":{"client_id":"c","other":1},"auth":{"issuer":"i","authorization_endpoint":"a","token_endpoint":"t"},"resource":"a","extra":[1]})");
  ASSERT_TRUE(lacking.ok()) << lacking.error();
  EXPECT_FALSE(lacking->auth.iss_in_callback);
  EXPECT_EQ(lacking->auth.registration_endpoint, std::nullopt);
}

TEST(McpRecords, ClientAndTokenReplies) {
  auto client = read_client(R"({"client_id":"c","client_id_issued_at":1})");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->client_secret, std::nullopt);
  EXPECT_FALSE(read_client(R"({"client_id":null})").ok());

  struct Case {
    const char* name;
    std::string text;
    // nullopt means that the text must not read.
    std::optional<Tokens> tokens;
  };
  // A lifetime that is left out becomes 3600 seconds, but a null one is refused, while a null
  // refresh token counts as none. The number has to be a plain unsigned 64-bit integer:
  // 18446744073709551615 reads, one more does not, and neither do 1.5, -1 or 1e3, although 1e3 is
  // a whole number.
  const std::vector<Case> cases = {
      {"only a token", R"({"access_token":"a"})", Tokens{"a", std::nullopt, 3600}},
      {"3599", R"({"access_token":"a","expires_in":3599,"token_type":"Bearer"})",
       Tokens{"a", std::nullopt, 3599}},
      {"null refresh", R"({"access_token":"a","refresh_token":null})",
       Tokens{"a", std::nullopt, 3600}},
      {"refresh", R"({"access_token":"a","refresh_token":"r"})", Tokens{"a", "r", 3600}},
      {"u64 max", R"({"access_token":"a","expires_in":18446744073709551615})",
       Tokens{"a", std::nullopt, 18446744073709551615ull}},
      {"beyond u64", R"({"access_token":"a","expires_in":18446744073709551616})", std::nullopt},
      {"string", R"({"access_token":"a","expires_in":"3600"})", std::nullopt},
      {"null", R"({"access_token":"a","expires_in":null})", std::nullopt},
      {"negative", R"({"access_token":"a","expires_in":-1})", std::nullopt},
      {"fraction", R"({"access_token":"a","expires_in":1.5})", std::nullopt},
      {"exponent", R"({"access_token":"a","expires_in":1e3})", std::nullopt},
      {"no token", R"({"expires_in":1})", std::nullopt},
      {"html", "<html></html>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_tokens(c.text);
    // An ASSERT, because the lines below use the value or the error according to the row.
    ASSERT_EQ(read.ok(), c.tokens.has_value());
    if (c.tokens) {
      EXPECT_EQ(*read, *c.tokens);
    } else {
      EXPECT_NE(read.error().find("struct Tokens"), std::string::npos) << read.error();
    }
  }
}

TEST(McpRecords, AddressHelpers) {
  // The result of parse is used without a check, so the addresses given here have to be valid.
  auto wk = [](const char* address, const char* suffix) {
    return well_known_url(*url::parse(address), suffix);
  };
  // The well-known part goes between the host and the path, not after the path. A path of "/" adds
  // nothing behind it.
  EXPECT_EQ(wk("https://a.example/", "oauth-authorization-server"),
            "https://a.example/.well-known/oauth-authorization-server");
  EXPECT_EQ(wk("https://a.example/tenant/", "oauth-authorization-server"),
            "https://a.example/.well-known/oauth-authorization-server/tenant");
  EXPECT_EQ(wk("https://a.example/mcp", "oauth-protected-resource"),
            "https://a.example/.well-known/oauth-protected-resource/mcp");
  // The port stays, the query goes, and all the slashes at the end are cut: "/a//?q=1" becomes
  // "/a".
  EXPECT_EQ(wk("https://a.example:8443/a//?q=1", "oauth-authorization-server"),
            "https://a.example:8443/.well-known/oauth-authorization-server/a");
  EXPECT_EQ(wk("https://a.example/x", "openid-configuration"),
            "https://a.example/.well-known/openid-configuration/x");

  struct Https {
    const char* address;
    const char* error;  // empty: accepted
  };
  const char* not_https = "an endpoint is not https, so Quenmoor will not sign in to it";
  for (const Https& c : std::vector<Https>{{"https://a.example/t", ""},
                                           {"HTTPS://a.example/t", ""},
                                           {"http://localhost:9/t", ""},
                                           {"http://127.0.0.1/t", ""},
                                           {"http://[::1]:8080/t", ""},
                                           {"http://127.0.0.2/t", not_https},
                                           {"http://a.example/t", not_https},
                                           {"ftp://a.example/t", not_https},
                                           {"not a url", "an endpoint is not a URL"},
                                           {"https://", "an endpoint is not a URL"}}) {
    SCOPED_TRACE(c.address);
    auto checked = require_https(c.address);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked.ok());
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
  auto bad = require_https("https://");
  ASSERT_FALSE(bad.ok());
  // The sentence for the user stays general; the URL parser's own reason goes into the causes.
  EXPECT_EQ(bad.error().causes, std::vector<std::string>{"host-missing"});

  const std::string header =
      R"(Bearer error="invalid_token", resource_metadata="https://a.example/.well-known/x")";
  // The parameter's name is matched without regard to case.
  EXPECT_EQ(www_authenticate_param(header, "RESOURCE_metadata"), "https://a.example/.well-known/x");
  EXPECT_EQ(www_authenticate_param(header, "error"), "invalid_token");
  // The lower-case scheme is what fails here; a value without quotes is accepted, as b=1 below
  // shows.
  EXPECT_EQ(www_authenticate_param("bearer resource_metadata=x", "resource_metadata"),
            std::nullopt);
  // An empty quoted value is present and empty, which is not the same as nullopt for a missing
  // one.
  EXPECT_EQ(www_authenticate_param("Bearer scope=\"\"", "scope"), "");
  // A no-break space before and an ideographic space after the header, both in UTF-8, are trimmed.
  // The literal is split after \xa0 because the "Bea" of "Bearer" are hex digits and would be read
  // as part of the escape.
  EXPECT_EQ(www_authenticate_param("\xc2\xa0"
                                   "Bearer scope=\"a b\"\xe3\x80\x80",
                                   "scope"),
            "a b");
  // The comma inside the quotes does not end the parameter, so b is still found.
  EXPECT_EQ(www_authenticate_param("Bearer a=\"x,y\", b=1", "b"), "1");

  // A slash at the end, the case of the host and the default port 443 make no difference; the case
  // of the path does. Texts that are not URLs are compared too, again without the last slash.
  EXPECT_TRUE(same_url("https://a.example/x", "https://a.example/x/"));
  EXPECT_TRUE(same_url("https://A.EXAMPLE/x", "https://a.example:443/x"));
  EXPECT_FALSE(same_url("https://a.example/X", "https://a.example/x"));
  EXPECT_TRUE(same_url("not a url/", "not a url"));

  struct Code {
    Json reply;
    std::string code;
  };
  // Characters outside the accepted set are dropped ("bad code!" gives "badcode") and the rest is
  // cut to 40. If nothing is left, or there is no string to read, the code is "unknown_error", so
  // the result is not empty.
  for (const Code& c : std::vector<Code>{{{{"error", "invalid_grant"}}, "invalid_grant"},
                                         {{{"error", "bad code!"}}, "badcode"},
                                         {{{"error", std::string(60, 'a')}}, std::string(40, 'a')},
                                         {{{"error", 5}}, "unknown_error"},
                                         {{{"error", "!!!"}}, "unknown_error"},
                                         {Json::object(), "unknown_error"},
                                         {Json::array(), "unknown_error"},
                                         {nullptr, "unknown_error"}}) {
    EXPECT_EQ(oauth_error_code(c.reply), c.code) << c.reply.dump();
  }
  EXPECT_EQ(open_browser_error("no display").message, "could not open the browser: no display");
}

}  // namespace
}  // namespace qm::mcp::records_test
