// Discovery against the double's sign-in server over TLS: the documents as
// served and as a hostile server would change them, each ending in its
// sentence, and the pure steps.
#include <gtest/gtest.h>

#include "mcp/discovery.h"
#include "mcp_fixture.h"

namespace qm::mcp::discovery_test {
namespace {

using fixture::World;
using qm::testing::FakeMcp;
using qm::testing::FakeReply;
using qm::testing::Fault;
using qm::testing::FaultKind;

// The sentence names the host that was expected, here the double's own address, and not the one
// the server sent.
constexpr const char* kOtherHost =
    "the server sent Quenmoor to sign in somewhere other than 127.0.0.1, so it stopped";
// Expected both when the list of methods is missing and when it lacks the exact name S256.
constexpr const char* kNoPkce =
    "the sign-in server does not offer PKCE (S256), so Quenmoor will not use it";
// Shared by a body that does not parse, one nested too deep and one that is too large, so the
// sentence alone does not tell these apart.
constexpr const char* kNotJson = "the sign-in server's metadata is not JSON";

// Edits a copy of the document the double serves now and puts it back, so a case states only its
// difference from a valid document and several changes add up.
void change_auth(FakeMcp& fake, const std::function<void(Json&)>& change) {
  Json doc = fake.auth_metadata();
  change(doc);
  fake.set_auth_metadata(doc);
}
void change_resource(FakeMcp& fake, const std::function<void(Json&)>& change) {
  Json doc = fake.resource_metadata();
  change(doc);
  fake.set_resource_metadata(doc);
}
// Takes over the route itself, for replies that a Json document cannot express: a redirect, HTML
// or broken JSON. The reply is captured by value because the handler runs after this function has
// returned.
void serve_resource_body(FakeMcp& fake, FakeReply reply) {
  fake.http().route("GET", "/.well-known/oauth-protected-resource/mcp",
                    [reply](const qm::testing::FakeRequest&) { return reply; });
}

// Pins the whole exchange on the wire: the probe, the resource metadata and the sign-in server's
// metadata, in that order and with nothing in between.
TEST(McpDiscovery, FindsTheDoublesSignInServerAndSendsTheProbeAsWritten) {
  World w(std::chrono::seconds(20), false);
  auto found = discovery::discover(*w.connection, {});
  ASSERT_TRUE(found.ok()) << found.error().text();
  const std::string base = w.fake.http().base_url();
  // The scope is left at its default, so the comparison also fails if discovery takes a scope from
  // the double's unchanged documents. The last value of auth says that the callback will carry
  // iss.
  Discovery want;
  want.resource = w.fake.endpoint();
  want.auth = {base, base + "/authorize", base + "/token", base + "/register", base + "/revoke",
               true};
  EXPECT_EQ(*found, want);

  auto requests = w.fake.http().requests();
  // An ASSERT, since the lines below index up to requests[2] and would read past the end of a
  // shorter list.
  ASSERT_EQ(requests.size(), 3u);
  const auto& probe = requests[0];
  EXPECT_EQ(probe.method, "POST");
  EXPECT_EQ(probe.path, "/mcp");
  // Both sides are parsed first, so the order of keys and the spacing of the body do not matter,
  // while a missing or additional field does.
  EXPECT_EQ(Json::parse(probe.body),
            Json::parse(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                        R"("protocolVersion":"2025-06-18","capabilities":{},)"
                        R"("clientInfo":{"name":"Quenmoor","version":"0.12.0"}}})"));
  ASSERT_NE(probe.header("Accept"), nullptr);
  EXPECT_EQ(*probe.header("Accept"), "application/json, text/event-stream");
  // The probe goes out without a token, which is what draws the sign-in challenge from the server.
  // No session has been agreed yet either, so neither the protocol version nor a session id may be
  // sent.
  EXPECT_EQ(probe.header("Authorization"), nullptr);
  EXPECT_EQ(probe.header("Mcp-Protocol-Version"), nullptr);
  EXPECT_EQ(probe.header("Mcp-Session-Id"), nullptr);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].method, "GET");
    ASSERT_NE(requests[i].header("Accept"), nullptr);
    EXPECT_EQ(*requests[i].header("Accept"), "application/json");
  }
  // The well-known part goes between host and path: an endpoint ending in /mcp gives
  // /.well-known/oauth-protected-resource/mcp. The issuer in the next line has no path, so nothing
  // follows its well-known part.
  EXPECT_EQ(requests[1].path, "/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(requests[2].path, "/.well-known/oauth-authorization-server");
}

// A case changes one thing in a working world and names the outcome. The check runs only when
// discovery succeeds, which is why failing cases leave it out.
struct Case {
  const char* name;
  std::function<void(World&)> setup;
  std::string error;  // empty: discovery succeeds
  std::function<void(const World&, const Discovery&)> check = {};
};

TEST(McpDiscovery, EveryRuleOfTheDocumentsHoldsOrEndsWithItsSentence) {
  const std::vector<Case> cases = {
      {"resource with a trailing slash and an upper-case host",
       [](World& w) {
         change_resource(w.fake, [&](Json& d) {
           d["resource"] = "HTTPS://127.0.0.1:" + std::to_string(w.fake.http().port()) + "/mcp/";
         });
       },
       ""},
      {"resource of another address",
       [](World& w) {
         // The endpoint is a prefix of this address, so a comparison that only looked at the
         // beginning would let it pass.
         change_resource(w.fake, [&](Json& d) { d["resource"] = w.fake.endpoint() + "/other"; });
       },
       "the server's sign-in metadata is for another address, so Quenmoor stopped"},
      {"resource not text",
       [](World& w) { change_resource(w.fake, [](Json& d) { d["resource"] = 7; }); },
       "the server's sign-in metadata is for another address, so Quenmoor stopped"},
      {"no resource metadata", [](World& w) { w.fake.set_resource_metadata(nullptr); },
       "the server publishes no sign-in metadata"},
      {"resource metadata that redirects",
       [](World& w) {
         // The redirect is not followed: it ends in the same sentence as a missing document, so
         // the server cannot move the metadata elsewhere this way.
         FakeReply moved;
         moved.status = 302;
         moved.headers.emplace_back("Location", w.fake.http().base_url() + "/elsewhere");
         serve_resource_body(w.fake, moved);
       },
       "the server publishes no sign-in metadata"},
      {"resource metadata that is not JSON",
       [](World& w) { serve_resource_body(w.fake, FakeReply::text(200, "<html>")); }, kNotJson},
      {"resource metadata nested 100,000 deep",
       [](World& w) {
         // A parser that recursed once per bracket could run out of stack here. The body has to
         // come back as an ordinary error instead.
         serve_resource_body(w.fake,
                             FakeReply::text(200, std::string(100000, '['), "application/json"));
       },
       kNotJson},
      {"resource metadata of 2 MB",
       [](World& w) {
         Fault f;
         f.kind = FaultKind::huge;
         // 2u << 20 is 2,097,152 bytes.
         f.bytes = 2u << 20;
         w.fake.http().fault("GET", "/.well-known/oauth-protected-resource/mcp", f);
       },
       kNotJson},
      {"no sign-in server named",
       [](World& w) { change_resource(w.fake, [](Json& d) { d.erase("authorization_servers"); }); },
       "the server names no sign-in server"},
      {"an empty list of sign-in servers",
       [](World& w) {
         change_resource(w.fake, [](Json& d) { d["authorization_servers"] = Json::array(); });
       },
       "the server names no sign-in server"},
      {"a first sign-in server that is not text",
       [](World& w) {
         // Only the first entry is looked at. The valid address in second place does not rescue
         // the list.
         change_resource(w.fake, [&](Json& d) {
           d["authorization_servers"] = Json::array({1, w.fake.http().base_url()});
         });
       },
       "the server names no sign-in server"},
      {"a sign-in server on another host, even with ours second",
       [](World& w) {
         // The order is the point again: discovery stops at the foreign first entry and does not
         // search on for one that matches the expected host.
         change_resource(w.fake, [&](Json& d) {
           d["authorization_servers"] =
               Json::array({"https://auth.example", w.fake.http().base_url()});
         });
       },
       kOtherHost},
      {"an http sign-in server",
       [](World& w) {
         // This address breaks two rules, plain http and a foreign host. The sentence about https
         // shows that the scheme is checked first.
         change_resource(w.fake, [](Json& d) {
           d["authorization_servers"] = Json::array({"http://auth.example"});
         });
       },
       "an endpoint is not https, so Quenmoor will not sign in to it"},
      {"a sign-in server that is no address",
       [](World& w) {
         change_resource(w.fake,
                         [](Json& d) { d["authorization_servers"] = Json::array({"::nope"}); });
       },
       "an endpoint is not a URL"},
      {"the OpenID document when there is no OAuth one",
       [](World& w) {
         // The iss flag is turned off as a marker. The double's usual document has it on, so a
         // false value in the result can only come from the OpenID document. The copy must be
         // taken before the OAuth document is removed.
         Json doc = w.fake.auth_metadata();
         doc["authorization_response_iss_parameter_supported"] = false;
         w.fake.set_auth_metadata(nullptr);
         w.fake.set_openid_metadata(doc);
       },
       "",
       [](const World& w, const Discovery& d) {
         EXPECT_FALSE(d.auth.iss_in_callback);
         EXPECT_EQ(w.fake.count("openid_metadata"), 1u);
       }},
      {"neither document", [](World& w) { w.fake.set_auth_metadata(nullptr); },
       "the sign-in server publishes no metadata"},
      {"another issuer",
       [](World& w) {
         // The host is still the right one and only the path differs, so this is caught by
         // comparing the issuer itself and not by the host check.
         change_auth(w.fake, [&](Json& d) { d["issuer"] = w.fake.http().base_url() + "/x"; });
       },
       "the sign-in server's metadata names another issuer, so Quenmoor stopped"},
      {"no PKCE methods",
       [](World& w) {
         change_auth(w.fake, [](Json& d) { d.erase("code_challenge_methods_supported"); });
       },
       kNoPkce},
      {"S256 in lower case",
       [](World& w) {
         // Method names are compared with their case, so "s256" is not S256, and offering "plain"
         // does not help.
         change_auth(w.fake, [](Json& d) {
           d["code_challenge_methods_supported"] = {"plain", "s256"};
         });
       },
       kNoPkce},
      {"no authorization endpoint",
       [](World& w) { change_auth(w.fake, [](Json& d) { d.erase("authorization_endpoint"); }); },
       "the sign-in server has no authorization endpoint"},
      {"an authorization endpoint on another host",
       [](World& w) {
         change_auth(w.fake, [](Json& d) {
           d["authorization_endpoint"] = "https://evil.example/authorize";
         });
       },
       kOtherHost},
      {"no token endpoint",
       [](World& w) { change_auth(w.fake, [](Json& d) { d["token_endpoint"] = 3; }); },
       "the sign-in server has no token endpoint"},
      {"a revocation endpoint over plain http elsewhere",
       [](World& w) {
         // Being optional does not exempt this endpoint: once it is given as text it must pass the
         // same checks as the others, and a bad one ends the whole discovery instead of being
         // dropped.
         change_auth(w.fake,
                     [](Json& d) { d["revocation_endpoint"] = "http://evil.example/revoke"; });
       },
       "an endpoint is not https, so Quenmoor will not sign in to it"},
      {"optional endpoints that are not text, and iss support as a string",
       [](World& w) {
         // A wrong type in an optional field counts as absent and does no harm. The iss flag needs
         // a real boolean, so the text "true" reads as false.
         change_auth(w.fake, [](Json& d) {
           d["registration_endpoint"] = Json::array();
           d.erase("revocation_endpoint");
           d["authorization_response_iss_parameter_supported"] = "true";
         });
       },
       "",
       [](const World&, const Discovery& d) {
         EXPECT_EQ(d.auth.registration_endpoint, std::nullopt);
         EXPECT_EQ(d.auth.revocation_endpoint, std::nullopt);
         EXPECT_FALSE(d.auth.iss_in_callback);
       }},
      {"a probe reply whose body never ends",
       [](World& w) {
         // Discovery still succeeds, so it does not depend on reading the probe's body to its end;
         // what it needs is in the status and headers.
         Fault f;
         f.kind = FaultKind::endless;
         w.fake.http().fault("POST", "/mcp", f);
       },
       ""},
      {"the challenge's metadata address and scope win",
       [](World& w) {
         // The challenge gives an empty scope while the well-known document offers "a" and "b".
         // The result must be the empty text, since a scope that is present but empty still wins
         // over the document.
         const std::string meta = w.fake.http().base_url() + "/meta/custom";
         w.fake.set_challenge("Bearer error=\"invalid_token\", resource_metadata=\"" + meta +
                              "\", scope=\"\"");
         // Copied before the change below, so /meta/custom serves the unchanged document and only
         // the well-known address offers the two scopes. The zero count in the check shows that
         // the latter was not fetched.
         const Json doc = w.fake.resource_metadata();
         w.fake.http().route("GET", "/meta/custom", [doc](const qm::testing::FakeRequest&) {
           return FakeReply::json(doc);
         });
         change_resource(w.fake, [](Json& d) { d["scopes_supported"] = {"a", "b"}; });
       },
       "",
       [](const World& w, const Discovery& d) {
         EXPECT_EQ(d.scope, "");
         EXPECT_EQ(w.fake.count("resource_metadata"), 0u);
       }},
      {"a challenge naming another host",
       [](World& w) {
         w.fake.set_challenge("Bearer resource_metadata=\"https://evil.example/meta\"");
       },
       kOtherHost},
      {"a challenge with a control byte counts as none",
       [](World& w) {
         // The trailing control byte voids the whole header, so its foreign address is not even
         // judged. Discovery falls back to the well-known document, where the 4 is skipped and the
         // two texts are joined to "read write".
         w.fake.set_challenge("Bearer resource_metadata=\"https://evil.example/meta\"\x01");
         change_resource(w.fake, [](Json& d) { d["scopes_supported"] = {"read", 4, "write"}; });
       },
       "", [](const World&, const Discovery& d) { EXPECT_EQ(d.scope, "read write"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, because faults, routes and request counts stay with the double
    // and would leak into the next case.
    World w(std::chrono::seconds(20), false);
    c.setup(w);
    auto found = discovery::discover(*w.connection, {});
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().text();
      if (c.check) c.check(w, *found);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message, c.error) << found.error().text();
    }
  }
}

// Only a server that answers without the OAuth document leads on to the OpenID one. Here the
// connection is cut instead, and although a valid OpenID document is waiting, the zero count shows
// that it was not asked for.
TEST(McpDiscovery, ANetworkFailureEndsTheSearchBeforeTheOpenIdDocument) {
  World w(std::chrono::seconds(20), false);
  Fault f;
  f.kind = FaultKind::cut_off;
  w.fake.http().fault("GET", "/.well-known/oauth-authorization-server", f);
  w.fake.set_openid_metadata(w.fake.auth_metadata());
  auto found = discovery::discover(*w.connection, {});
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "could not reach the sign-in server");
  EXPECT_EQ(w.fake.count("openid_metadata"), 0u);
}

// Data keeps coming every 20 ms, so a limit on silence alone would not end this request. The 1500
// ms must cover the body as well as the head, and running out counts as a network failure, not as
// bad JSON.
TEST(McpDiscovery, AMetadataBodyThatNeverEndsIsCutByTheRequestLimit) {
  World w(std::chrono::milliseconds(1500), false);
  Fault f;
  f.kind = FaultKind::endless;
  f.interval = std::chrono::milliseconds(20);
  w.fake.http().fault("GET", "/.well-known/oauth-protected-resource/mcp", f);
  auto found = discovery::discover(*w.connection, {});
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "could not reach the sign-in server");
}

// The three endpoints stop at different points. The first passes the address checks and fails to
// connect, the second is turned down for plain http, and the third for a host other than the
// definition's.
TEST(McpDiscovery, AServerThatCannotBeReachedAndATargetOffItsHost) {
  World w(std::chrono::seconds(20), false);
  McpServerDef def = w.def;
  for (auto [endpoint, message] : std::vector<std::pair<std::string, std::string>>{
           {"https://127.0.0.1:1/mcp", "could not reach the server"},
           {"http://203.0.113.9/mcp",
            "an endpoint is not https, so Quenmoor will not sign in to it"},
           {"https://other.example/mcp",
            "the server sent Quenmoor to sign in somewhere other than mcp.notion.com, so it "
            "stopped"}}) {
    SCOPED_TRACE(endpoint);
    McpConnection::Parts parts;
    // Parts holds a pointer, so def is declared outside the loop and outlives each connection made
    // from it.
    parts.def = &def;
    parts.endpoint = endpoint;
    parts.http = fixture::fake_client();
    parts.keychain = w.secrets;
    McpConnection connection(std::move(parts));
    auto found = discovery::discover(connection, {});
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, message);
  }
  // The double lends only its definition and secrets here. A request reaching it would mean that
  // an endpoint was replaced by the fixture's.
  EXPECT_EQ(w.fake.http().request_count(), 0u);
}

TEST(McpDiscovery, ThePureSteps) {
  // The first argument is the challenge's scope and wins whenever it is present, even when empty.
  // Otherwise the document's text entries are joined with spaces, and a list without text gives
  // nullopt rather than an empty scope.
  EXPECT_EQ(choose_scope(std::string("x"), Json{{"scopes_supported", {"a"}}}), "x");
  EXPECT_EQ(choose_scope(std::string(""), Json{{"scopes_supported", {"a"}}}), "");
  EXPECT_EQ(choose_scope(std::nullopt, Json{{"scopes_supported", {"a", nullptr, "b"}}}), "a b");
  EXPECT_EQ(choose_scope(std::nullopt, Json{{"scopes_supported", {1, 2}}}), std::nullopt);
  EXPECT_EQ(choose_scope(std::nullopt, Json{{"scopes_supported", "a"}}), std::nullopt);
  EXPECT_EQ(choose_scope(std::nullopt, Json::array()), std::nullopt);

  // The port plays no part in the comparison and letter case is ignored, but a subdomain is
  // another host: b.a.example does not pass for a.example.
  EXPECT_EQ(require_expected_host("https://a.example:8443/x", "a.example")->hostname(),
            "a.example");
  EXPECT_EQ(require_expected_host("https://A.EXAMPLE/x", "a.example")->hostname(), "a.example");
  EXPECT_EQ(require_expected_host("https://b.a.example/x", "a.example").error().message,
            "the server sent Quenmoor to sign in somewhere other than a.example, so it stopped");

  const Json doc = {{"t", "https://a.example/p q"}, {"n", 5}, {"o", "https://b.example/"}};
  // The star opens the outer result, and what remains is an optional: a missing or non-text field
  // is a success holding nullopt, while a foreign host is an error. The address comes back
  // normalised, with the space written as %20.
  EXPECT_EQ(*metadata_endpoint(doc, "t", "a.example"), "https://a.example/p%20q");
  EXPECT_EQ(*metadata_endpoint(doc, "n", "a.example"), std::nullopt);
  EXPECT_EQ(*metadata_endpoint(doc, "missing", "a.example"), std::nullopt);
  EXPECT_FALSE(metadata_endpoint(doc, "o", "a.example").ok());
  EXPECT_EQ(*metadata_endpoint(Json::array(), "t", "a.example"), std::nullopt);

  // The explicit length 5 keeps the bytes after the NUL; built from the bare literal, the view
  // would end after "nul". The empty text must be an error too, not an empty document.
  for (std::string_view hostile : {std::string_view("{\"a\":"), std::string_view(""),
                                   std::string_view("\xff\xfe"), std::string_view("nul\0l", 5)}) {
    EXPECT_FALSE(discovery::read_metadata(hostile).ok());
  }
  // The brackets balance, so this is well-formed JSON and only a limit on depth can turn it down,
  // unlike the unclosed 100,000 in the table.
  EXPECT_EQ(
      discovery::read_metadata(std::string(5000, '[') + std::string(5000, ']')).error().message,
      "the sign-in server's metadata is not JSON");
}

}  // namespace
}  // namespace qm::mcp::discovery_test
