/*
 * Checks how a Microsoft sign-in becomes an account's identity. One test builds tokens by hand and
 * feeds them to microsoft_id_claims, the next hands ready claims and a profile to account_key and
 * account_address, and the last reads whole token replies from JSON text. The tests share no state
 * and need no server or order; each runs a table of rows, with SCOPED_TRACE naming the row that
 * fails. The first two also pin the exact error messages, so a change of wording fails here.
 */
#include <gtest/gtest.h>

#include "connectors_microsoft/tokens.h"
#include "fake_http/oauth.h"

namespace qm::connectors::microsoft::id_token_test {
namespace {

// The fake's own base64url, so that the reader's decoding is not what
// checks it.
std::string encode(std::string_view bytes) { return qm::testing::fake_base64url(bytes); }

// The first and last segments are fixed text, so what a row built with this expects depends on its
// payload alone.
std::string jwt(std::string_view payload) {
  return "eyJhbGciOiJub25lIn0." + encode(payload) + ".sig";
}

TEST(MicrosoftIdToken, ReadsItsThreeClaimsAndRefusesWhatIsNotAToken) {
  const std::string claims = R"({"oid":"O","tid":"T","preferred_username":"u@x","aud":1})";
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: read
  };
  // A payload whose encoding ends between bytes, with a bit left over set.
  std::string padded = claims;
  while (encode(padded).size() % 4 == 0) padded += " ";
  // In alphabet order, so a character's index is its six-bit value. The 56 bytes of claims need 75
  // characters, and 450 bits hold 448 bits of data: the last character ends in two zero bits, its
  // index is even, and the next index sets just the lowest spare bit.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bits_set = encode(padded);
  bits_set.back() = alphabet[alphabet.find(bits_set.back()) + 1];
  // The failing rows follow the reader's stages: splitting at dots, decoding, then JSON. An empty
  // payload decodes to nothing and so fails as JSON, while five characters leave one over, whose
  // six bits cannot make a byte.
  const std::vector<Case> cases = {
      {"three parts", jwt(claims), ""},
      {"one dot", "eyJ9." + encode(claims), ""},
      {"padding", "h." + encode(padded) + "==.s", ""},
      {"other members and nulls", jwt(R"({"oid":null,"x":[1,{}],"tid":"T"})"), ""},
      {"no dot", encode(claims), "the id_token is not a JWT"},
      {"empty", "", "the id_token is not a JWT"},
      {"non-zero trailing bits", "h." + bits_set + ".s", "the id_token payload is not base64url"},
      {"standard alphabet", "h." + encode(claims) + "+/.s",
       "the id_token payload is not base64url"},
      {"padding inside", "h.ab=c.s", "the id_token payload is not base64url"},
      {"impossible length", "h.abcde.s", "the id_token payload is not base64url"},
      {"empty payload", "h..s", "the id_token payload is not JSON"},
      {"not JSON", jwt("{\"oid\":"), "the id_token payload is not JSON"},
      {"an array", jwt("[" + claims + "]"), "the id_token payload is not JSON"},
      {"text after", jwt(claims + " x"), "the id_token payload is not JSON"},
      {"a claim a number", jwt(R"({"oid":7,"tid":"T"})"), "the id_token payload is not JSON"},
      {"bad UTF-8", jwt("{\"oid\":\"\xFF\"}"), "the id_token payload is not JSON"},
      {"too long", "h." + std::string(kMaxIdToken, 'A') + ".s",
       "the id_token payload is not base64url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = microsoft_id_claims(c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << read.error().message;
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  auto read = microsoft_id_claims(jwt(claims));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (IdClaims{"u@x", "O", "T"}));
}

TEST(MicrosoftIdToken, TheAccountKeyAndAddress) {
  struct Case {
    const char* name;
    IdClaims claims;
    Json profile;
    std::string key;      // or its error
    std::string address;  // or its error
  };
  const Json full{{"id", "profile-id"},
                  {"mail", "Ada@Contoso.example"},
                  {"userPrincipalName", "ada@contoso.example"}};
  // The key is the object id, a dot and the tenant id, in lower case. Only a missing oid falls
  // back to the profile's id; an empty one is an error. The address is the trimmed mail, then the
  // principal name, then the token's user name.
  const std::vector<Case> cases = {
      {"upper case ids", {"u@x", "OID-A", "TID-B"}, full, "oid-a.tid-b", "Ada@Contoso.example"},
      {"no oid: the profile's id",
       {"u@x", std::nullopt, "T"},
       full,
       "profile-id.t",
       "Ada@Contoso.example"},
      {"no tid",
       {"u@x", "O", std::nullopt},
       full,
       "Microsoft's id_token had no tenant id",
       "Ada@Contoso.example"},
      {"empty tid",
       {"u@x", "O", ""},
       full,
       "Microsoft's id_token had no tenant id",
       "Ada@Contoso.example"},
      {"no object id anywhere",
       {"u@x", std::nullopt, "T"},
       Json{{"id", 7}},
       "Microsoft returned no object id for the account",
       "u@x"},
      {"empty oid",
       {"u@x", "", "T"},
       full,
       "Microsoft returned no object id for the account",
       "Ada@Contoso.example"},
      {"mail blank: the principal name",
       {"u@x", "O", "T"},
       Json{{"mail", " \t"}, {"userPrincipalName", " ada@contoso.example "}},
       "o.t",
       "ada@contoso.example"},
      {"mail null, no principal name", {" u@x ", "O", "T"}, Json{{"mail", nullptr}}, "o.t", "u@x"},
      {"nothing",
       {std::nullopt, "O", "T"},
       Json::array(),
       "o.t",
       "Microsoft returned no address for the account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = account_key(c.claims, c.profile);
    // Value and message share one column, and key and address are asked separately, because a row
    // may fail one and still give the other.
    EXPECT_EQ(key.ok() ? *key : key.error().message, c.key);
    auto address = account_address(c.claims, c.profile);
    EXPECT_EQ(address.ok() ? *address : address.error().message, c.address);
  }
}

TEST(MicrosoftTokenReply, ReadsTheIdTokenStrictly) {
  struct Case {
    std::string body;
    bool reads;
  };
  // Unlisted members and a null id_token are accepted; an id_token of another type, a repeated
  // one, or an expires_in that is negative or text refuses the whole reply.
  const std::vector<Case> cases = {
      {R"({"access_token":"a","expires_in":1,"id_token":"h.p.s","scope":"s","refresh_token":"r"})",
       true},
      {R"({"access_token":"a","expires_in":1,"id_token":null,"ext_expires_in":1})", true},
      {R"({"access_token":"a","expires_in":1,"id_token":{}})", false},
      {R"({"access_token":"a","expires_in":1,"id_token":"x","id_token":"y"})", false},
      {R"({"access_token":"a","expires_in":-5})", false},
      {R"({"access_token":"a","expires_in":"5"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(connectors::read_token_reply(c.body, true).ok(), c.reads);
  }
  auto read = connectors::read_token_reply(cases[0].body, true);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->id_token, "h.p.s");
}

}  // namespace
}  // namespace qm::connectors::microsoft::id_token_test
