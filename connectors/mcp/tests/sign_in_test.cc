// The browser sign-in against the double's sign-in server over TLS, with a
// scripted browser at the opener seam: what goes out (golden bodies), what
// the browser is shown, what is kept, and every way it can end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/url.h"
#include "mcp/auth.h"
#include "mcp/discovery.h"
#include "sign_in_fixture.h"

namespace qm::mcp::sign_in_test {
namespace {

using qm::testing::FakeMcp;
using qm::testing::FakeReply;
using sign_in_fixture::SignInWorld;

// Names the temp directory of each SignInWorld, after the process id. The world deletes and
// recreates that directory when it is built, so a test may use the same name again once its
// previous world is gone.
std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Returns the first value under the name. The marker keeps an absent field apart from a present
// but empty one, and at 9 characters it also fails the checks below that expect a length of 43 or
// 22.
std::string form_value(const url::FormPairs& form, const std::string& name) {
  for (const auto& [n, v] : form)
    if (n == name) return v;
  return "<missing>";
}

// Keeps order and repeats, so comparing the result with a list pins the order on the wire and
// catches an extra or doubled field.
std::vector<std::string> names_of(const url::FormPairs& form) {
  std::vector<std::string> out;
  for (const auto& [n, v] : form) out.push_back(n);
  return out;
}

constexpr const char* kConnectedPage =
    "Quenmoor is connected to Notion. You can close this tab and return to the app.";
// Shown when the redirect itself was accepted but a later step failed. Such a page still comes
// with status 200, unlike the 400 of a redirect that is refused.
constexpr const char* kFailedPage =
    "Quenmoor couldn't finish connecting to Notion. Go back to the app to see why. You can close "
    "this tab.";

TEST(McpSignIn, SignsInKeepsTheSignInConnectsAndSendsEachBodyAsWritten) {
  SignInWorld s(test_name());
  // The two spaces are deliberate: the authorization address must carry the scope exactly as the
  // challenge gave it, while the account's list must split it into two scopes with no empty one
  // between them.
  s.world.fake.set_challenge("Bearer error=\"invalid_token\", scope=\"read  comments\"");
  // Sets both marks first, so that finding them clear at the end proves the sign-in cleared them.
  s.world.connection->update_shared([](McpShared& m) {
    m.needs_reconnect = true;
    m.disconnected = "2026-01-01T00:00:00+00:00";
  });
  auto account = s.sign_in();
  ASSERT_TRUE(account.ok()) << account.error().text();
  EXPECT_EQ(account->provider, "notion");
  EXPECT_EQ(account->account_id, "notion");
  EXPECT_EQ(account->email, "Acme Ops");
  EXPECT_EQ(account->label, std::nullopt);
  EXPECT_EQ(account->scopes, (std::vector<std::string>{"read", "comments"}));
  EXPECT_TRUE(account->enabled);
  EXPECT_TRUE(account->connected_at.ends_with("+00:00")) << account->connected_at;
  EXPECT_EQ(s.accounts(), std::vector<store::ConnectedAccount>{*account});

  // Waits for the browser thread, then takes the page out of its future. The future is empty
  // afterwards, so the page is held in a local here; a second last_page() for the same page would
  // call get() on an invalid future.
  const auto page = s.last_page();
  EXPECT_EQ(page.error, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(kConnectedPage), std::string::npos) << page.body;

  // The registration, member by member.
  const std::string base = s.world.fake.http().base_url();
  auto registrations = s.requests_to("/register");
  ASSERT_EQ(registrations.size(), 1u);
  const Json registration = Json::parse(registrations[0].body);
  // The expectations fix only the host and path of the redirect address. The whole address, port
  // included, is read from the registration and must then come back unchanged in the authorization
  // address and in the exchange.
  const std::string redirect = registration["redirect_uris"][0].get<std::string>();
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  ASSERT_TRUE(redirect.ends_with("/callback")) << redirect;
  // Compared as raw text, not as parsed JSON, so a change in member order or spacing fails too.
  EXPECT_EQ(registrations[0].body,
            R"({"client_name":"Quenmoor","grant_types":["authorization_code","refresh_token"],)"
            R"("redirect_uris":[")" +
                redirect + R"("],"response_types":["code"],"token_endpoint_auth_method":"none"})");

  // The authorization address.
  ASSERT_EQ(s.opened.size(), 1u);
  auto address = url::parse(s.opened[0]);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->href().substr(0, address->href().find('?')), base + "/authorize");
  const url::FormPairs query = url::form_decode(address->query.value_or(""));
  EXPECT_EQ(names_of(query), (std::vector<std::string>{"response_type", "client_id", "redirect_uri",
                                                       "code_challenge", "code_challenge_method",
                                                       "state", "resource", "scope"}));
  EXPECT_EQ(form_value(query, "response_type"), "code");
  EXPECT_EQ(form_value(query, "client_id"), "client-2");
  EXPECT_EQ(form_value(query, "redirect_uri"), redirect);
  // An S256 challenge is a SHA-256 hash in base64url without padding: 32 bytes are 256 bits, which
  // at 6 bits a character need 43 characters. Only the length can be pinned, because the value
  // differs from run to run.
  EXPECT_EQ(form_value(query, "code_challenge").size(), 43u);
  EXPECT_EQ(form_value(query, "code_challenge_method"), "S256");
  EXPECT_EQ(form_value(query, "state").size(), 22u);
  EXPECT_EQ(form_value(query, "resource"), s.world.fake.endpoint());
  EXPECT_EQ(form_value(query, "scope"), "read  comments");

  // The exchange.
  auto exchanges = s.requests_to("/token");
  ASSERT_FALSE(exchanges.empty());
  const url::FormPairs form = url::form_decode(exchanges[0].body);
  EXPECT_EQ(names_of(form), (std::vector<std::string>{"grant_type", "code", "redirect_uri",
                                                      "code_verifier", "resource", "client_id"}));
  EXPECT_EQ(form_value(form, "grant_type"), "authorization_code");
  EXPECT_EQ(form_value(form, "code"), "code-1");
  EXPECT_EQ(form_value(form, "redirect_uri"), redirect);
  // 43 characters is also the shortest verifier that PKCE allows.
  EXPECT_EQ(form_value(form, "code_verifier").size(), 43u);
  EXPECT_EQ(form_value(form, "resource"), s.world.fake.endpoint());
  EXPECT_EQ(form_value(form, "client_id"), "client-2");

  // Kept, connected, and the marks cleared.
  auto kept = s.world.kept();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->client.client_id, "client-2");
  // Compared with the token the server holds as current, not with a literal, so the stored record
  // must be one that can still be used.
  EXPECT_EQ(kept->refresh_token, s.world.fake.current_refresh_token());
  EXPECT_EQ(kept->resource, s.world.fake.endpoint());
  EXPECT_EQ(kept->auth.revocation_endpoint, base + "/revoke");
  EXPECT_EQ(s.world.fake.count("initialize"), 2u);  // the probe and the session
  // The one tool call asks for the workspace. The fixture answers notion-get-self with the
  // workspace name "Acme Ops", which is where the account's email above comes from.
  EXPECT_EQ(s.world.fake.count("tools/call"), 1u);
  // No record was kept before this sign-in, so there is no older token to revoke.
  EXPECT_EQ(s.world.fake.count("revoke"), 0u);
  const McpShared marks = s.world.connection->shared();
  EXPECT_FALSE(marks.needs_reconnect);
  EXPECT_EQ(marks.disconnected, std::nullopt);
  auto guard = s.world.connection->lock_session({});
  EXPECT_TRUE(guard->session().client.has_value());
}

// Pins the encoding with short fixed values and no server. A space becomes a plus sign and
// reserved characters are percent-encoded, so the secret "s&1" goes out as "s%261" and cannot
// start a new field.
TEST(McpSignIn, TheGoldenFormsOfTheExchangeAndTheRevocation) {
  Client client{"c1", std::nullopt};
  EXPECT_EQ(url::form_encode(
                auth::code_form("k", "http://127.0.0.1:9/callback", "v", "https://h/mcp", client)),
            "grant_type=authorization_code&code=k&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%"
            "2Fcallback&code_verifier=v&resource=https%3A%2F%2Fh%2Fmcp&client_id=c1");
  Stored stored;
  stored.refresh_token = "r t";
  stored.client = {"c1", "s&1"};
  EXPECT_EQ(url::form_encode(auth::revocation_form(stored)),
            "token=r+t&token_type_hint=refresh_token&client_id=c1&client_secret=s%261");
  // Without a secret the field must disappear entirely; an empty client_secret would be a
  // different request.
  stored.client.client_secret.reset();
  EXPECT_EQ(url::form_encode(auth::revocation_form(stored)),
            "token=r+t&token_type_hint=refresh_token&client_id=c1");
  AuthServer server;
  // This endpoint already has a query, so the parameters must follow tenant=a after an ampersand,
  // not a second question mark. With no scope given, the address has no scope field at all.
  server.authorization_endpoint = "https://h/authorize?tenant=a";
  EXPECT_EQ(auth::authorization_url(server, "c", "http://127.0.0.1:1/callback", "ch", "st",
                                    "https://h/mcp", std::nullopt),
            "https://h/authorize?tenant=a&response_type=code&client_id=c&redirect_uri=http%3A%2F%"
            "2F127.0.0.1%3A1%2Fcallback&code_challenge=ch&code_challenge_method=S256&state=st&"
            "resource=https%3A%2F%2Fh%2Fmcp");
}

// One row of the table below. The setup runs on a fresh world before the sign-in starts, and
// page_words is ignored when page_status is 0.
struct Ending {
  const char* name;
  std::function<void(SignInWorld&)> setup;
  std::string error;
  int page_status;         // 0: the browser got no page
  std::string page_words;  // in the page
};

TEST(McpSignIn, EachWayItEndsShowsItsPageAndKeepsNothing) {
  // One character over the limit: the sentence keeps the first 60 and drops the last. The setup
  // lambda holds this string by reference, so it must outlive the table.
  const std::string long_error(61, 'e');
  const std::vector<Ending> endings = {
      {"a declined redirect with a 61-character error",
       [&](SignInWorld& s) { s.world.fake.set_redirect(FakeMcp::Redirect::denied, long_error); },
       "Notion access was declined in the browser (" + long_error.substr(0, 60) + ")", 200,
       "Notion access was declined. You can close this tab."},
      {"a declined redirect whose error carries line breaks and a direction override",
       [&](SignInWorld& s) {
         // The line breaks and the invisible characters are dropped with nothing put in their
         // place, so "access_denied" and "Set-Cookie" run together. The printable text stays, but
         // it can no longer start a line or turn the reading direction.
         s.world.fake.set_redirect(FakeMcp::Redirect::denied,
                                   "access_denied\r\nSet-Cookie: x=1\u202E\u200B\xC2\x85");
       },
       "Notion access was declined in the browser (access_deniedSet-Cookie: x=1)", 200,
       "Notion access was declined. You can close this tab."},
      {"iss promised but missing",
       [](SignInWorld& s) { s.world.fake.set_redirect(FakeMcp::Redirect::no_iss); },
       "the sign-in came back from another server than Notion's, so Quenmoor refused it", 400,
       "This sign-in came from the wrong server."},
      {"iss of another server",
       [](SignInWorld& s) { s.world.fake.set_redirect(FakeMcp::Redirect::wrong_iss); },
       "the sign-in came back from another server than Notion's, so Quenmoor refused it", 400,
       "This sign-in came from the wrong server."},
      {"a token reply without a refresh token",
       [](SignInWorld& s) { s.world.fake.set_no_refresh_token(true); },
       "Notion gave no lasting sign-in, so Quenmoor cannot stay connected", 200, kFailedPage},
      {"a code exchange refused with 429",
       [](SignInWorld& s) {
         qm::testing::Fault f;
         f.kind = qm::testing::FaultKind::too_many_requests;
         f.retry_after = 30;
         s.world.fake.http().fault("POST", "/token", f);
       },
       "the sign-in server answered 429 Too Many Requests: ratelimited", 200, kFailedPage},
      {"a keychain that refuses the write",
       [](SignInWorld& s) { s.world.keychain->fail(keys::MemoryKeychain::Op::kSet, "locked"); },
       "could not store the sign-in in the OS keychain", 200, kFailedPage},
      {"a state that is not ours",
       [](SignInWorld& s) {
         // The alteration is applied on the browser's side, so the app still expects its own
         // state. Adding 6 skips "state=", and the first four characters of the value are
         // overwritten, which leaves the length as it was.
         s.alter = [](std::string address) {
           const auto at = address.find("state=");
           return address.replace(at + 6, 4, "XXXX");
         };
       },
       "OAuth state mismatch \xE2\x80\x94 the redirect did not come from this sign-in", 400,
       "State mismatch."},
      {"a registration refused with an error",
       [](SignInWorld& s) {
         // The exclamation mark and the line break must not reach the sentence: only
         // "invalid_client_metadata" is quoted. Registration comes before the browser is opened,
         // so this row and the other registration rows expect no page.
         s.world.fake.set_registration_reply(
             FakeReply::json({{"error", "invalid_client_metadata!\n"}}, 400));
       },
       "the sign-in server refused to register Quenmoor (400 Bad Request: "
       "invalid_client_metadata)",
       0, ""},
      {"a registration reply without a client id",
       [](SignInWorld& s) {
         s.world.fake.set_registration_reply(FakeReply::json({{"client_secret", "x"}}, 201));
       },
       "the sign-in server's registration reply is not readable", 0, ""},
      {"a registration reply that is not JSON",
       [](SignInWorld& s) {
         // A success status does not make the body usable. These 70000 opening braces must end in
         // the same sentence as a reply that parses but has no client id.
         s.world.fake.set_registration_reply(FakeReply::text(200, std::string(70000, '{')));
       },
       "the sign-in server's registration reply is not readable", 0, ""},
      {"no registration endpoint",
       [](SignInWorld& s) {
         // Starts from the double's own metadata and removes one member, so the rest stays valid
         // and only the missing endpoint can end the sign-in.
         Json doc = s.world.fake.auth_metadata();
         doc.erase("registration_endpoint");
         s.world.fake.set_auth_metadata(doc);
       },
       "the sign-in server does not let apps register themselves", 0, ""},
      {"a browser that cannot be opened",
       [](SignInWorld& s) { s.browser_refusal = "no handler for https"; },
       "could not open the browser: no handler for https", 0, ""},
      {"a browser that never comes back",
       [](SignInWorld& s) {
         // The opener reports success but fetches nothing, so the sign-in waits until its limit.
         // The limit is cut to 300 milliseconds to keep the row short; the expected sentence names
         // three minutes whatever limit the context carries.
         s.browser_opens = false;
         s.limit = std::chrono::milliseconds(300);
       },
       "timed out waiting for the browser sign-in (3 minutes)", 0, ""},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    // A new world for each row keeps one row's faults out of the next. All rows share a directory
    // name, which works because each world is destroyed at the end of its pass, before the next
    // one is built.
    SignInWorld s(test_name());
    e.setup(s);
    auto account = s.sign_in();
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(account.error().message, e.error) << account.error().text();
    const auto page = s.last_page();
    EXPECT_EQ(page.status, e.page_status) << page.error;
    if (e.page_status != 0) {
      EXPECT_NE(page.body.find(e.page_words), std::string::npos) << page.body;
    }
    EXPECT_EQ(s.world.kept(), std::nullopt);
    EXPECT_TRUE(s.accounts().empty());
    EXPECT_EQ(s.world.fake.count("initialize"), 1u);  // the probe only
    // Nothing secret in the sentence.
    const std::string text = account.error().text();
    // The state and challenge change with each run, so they are read from the requests the server
    // received. Rows that end before the browser comes have none to look for.
    for (const auto& r : s.world.fake.http().requests()) {
      for (const auto& [name, value] : r.query)
        if (name == "state" || name == "code_challenge") {
          EXPECT_EQ(text.find(value), std::string::npos);
        }
    }
    EXPECT_EQ(text.find("code-1"), std::string::npos);
  }
}

TEST(McpSignIn, NoRegistrationEndpointEndsItAfterTheListenerAndBeforeTheBrowser) {
  SignInWorld s(test_name());
  Json doc = s.world.fake.auth_metadata();
  doc.erase("registration_endpoint");
  s.world.fake.set_auth_metadata(doc);
  ASSERT_FALSE(s.sign_in().ok());
  EXPECT_TRUE(s.opened.empty());
  EXPECT_EQ(s.world.fake.count("register"), 0u);
}

TEST(McpSignIn, WithoutAPromisedIssTheRedirectsIssIsNotLookedAt) {
  SignInWorld s(test_name());
  Json doc = s.world.fake.auth_metadata();
  // The same wrong iss ends in a 400 page in the table above, where the metadata promises the
  // parameter. Removing the promise is the only difference, so it alone decides whether iss is
  // compared.
  doc.erase("authorization_response_iss_parameter_supported");
  s.world.fake.set_auth_metadata(doc);
  s.world.fake.set_redirect(FakeMcp::Redirect::wrong_iss);
  auto account = s.sign_in();
  ASSERT_TRUE(account.ok()) << account.error().text();
  EXPECT_EQ(s.last_page().status, 200);
}

TEST(McpSignIn, ASecondSignInRevokesTheOldTokenAfterStoringTheNewAndKeepsTheLabel) {
  SignInWorld s(test_name());
  ASSERT_TRUE(s.sign_in().ok());
  // Copied out now, because the second sign-in overwrites the kept record.
  const Stored first = *s.world.kept();
  ASSERT_TRUE(s.db->update_connection("notion", "notion", std::string("Ops"), std::nullopt).ok());
  // What the keychain held when the revocation came.
  std::optional<Stored> held_at_revoke;
  // The handler runs while the revocation is in flight, so what it reads is the keychain at that
  // moment. Finding the second record there proves the order: store first, then revoke. The other
  // way round, a failed write would leave the user with a revoked token and no new one.
  s.world.fake.http().route("POST", "/revoke", [&](const qm::testing::FakeRequest& r) {
    held_at_revoke = s.world.kept();
    EXPECT_EQ(r.body, "token=" + first.refresh_token +
                          "&token_type_hint=refresh_token&client_id=" + first.client.client_id);
    return FakeReply::text(200, "");
  });
  auto again = s.sign_in();
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The returned account carries no label although the stored row does. The row keeps the label
  // the user gave it, and there is still one row because both sign-ins use the same provider and
  // account id.
  EXPECT_EQ(again->label, std::nullopt);
  const Stored second = *s.world.kept();
  EXPECT_NE(second.refresh_token, first.refresh_token);
  EXPECT_NE(second.client.client_id, first.client.client_id);  // a new client every time
  ASSERT_TRUE(held_at_revoke);
  EXPECT_EQ(*held_at_revoke, second);
  auto accounts = s.accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].label, "Ops");
}

TEST(McpSignIn, AStoredRevocationEndpointThatIsNotHttpsIsSentNothing) {
  SignInWorld s(test_name());
  // A plain HTTP server on another loopback address, so any request it counts can only have come
  // from the stored endpoint.
  qm::testing::FakeHttp::Options plain;
  plain.tls = false;
  plain.address = "127.0.0.2";
  qm::testing::FakeHttp elsewhere(plain);
  elsewhere.route("POST", "/revoke",
                  [](const qm::testing::FakeRequest&) { return FakeReply::text(200, ""); });
  Stored old = fixture::stored_for(s.world.fake, "old-refresh");
  old.auth.revocation_endpoint = elsewhere.base_url() + "/revoke";
  s.world.store(old);
  ASSERT_TRUE(s.sign_in().ok());
  // Nothing may go to the plain address, and the token must not be sent to the double's own
  // endpoint instead. The sign-in succeeds all the same.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_TRUE(s.world.fake.revoked().empty());

  // The same record with an https endpoint is revoked.
  old.auth.revocation_endpoint = s.world.fake.revoke_endpoint();
  // Puts the old record back over the one the first sign-in kept, so "old-refresh" is again the
  // token to be replaced. This shows that the scheme of the endpoint made the difference above.
  s.world.store(old);
  ASSERT_TRUE(s.sign_in().ok());
  EXPECT_EQ(s.world.fake.revoked(), std::vector<std::string>{"old-refresh"});
}

TEST(McpSignIn, LongTokensAreSplitOverEntriesAndReadBack) {
  SignInWorld s(test_name());
  s.world.fake.set_issued_refresh_token(std::string(3000, 'r'));
  ASSERT_TRUE(s.sign_in().ok());
  size_t entries = 0;
  // Counts only entries under the app's own service name. The exact split is left open; the test
  // asks only for at least three.
  for (const auto& [key, value] : s.world.keychain->entries())
    if (key.first == kKeychainService) ++entries;
  EXPECT_GE(entries, 3u);
  EXPECT_EQ(s.world.kept(), std::nullopt);  // the main entry alone is no record
  auto loaded = stored::load(*s.world.secrets, "notion");
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ((*loaded)->refresh_token, std::string(3000, 'r'));
}

TEST(McpSignIn, AFailedConnectStillSignsInWithTheFallbackLabel) {
  SignInWorld s(test_name());
  // The replies are used in order: the 401 answers the probe and lets the sign-in begin, and the
  // 500 answers the connect after the tokens are stored. With no session the workspace cannot be
  // asked for its name, so the fallback label is used and the record stays.
  s.world.fake.script("initialize", [](const qm::testing::FakeRequest&, const Json&) {
    return FakeReply::json({{"error", "probe"}}, 401);
  });
  s.world.fake.script("initialize", [](const qm::testing::FakeRequest&, const Json&) {
    return FakeReply::json({{"error", "down"}}, 500);
  });
  auto account = s.sign_in();
  ASSERT_TRUE(account.ok()) << account.error().text();
  EXPECT_EQ(account->email, "Notion workspace");
  EXPECT_EQ(s.world.fake.count("tools/call"), 0u);
  EXPECT_TRUE(s.world.kept());
}

TEST(McpSignIn, TwoSignInsAtOnceSerialiseAndTheLaterRevokesTheEarlier) {
  SignInWorld s(test_name());
  // Both threads run the fixture's opener, whose mutex guards the lists of addresses and pages.
  // The futures are declared after the world, so if an assertion returns early their destructors
  // wait for the threads before the world goes away.
  auto one = std::async(std::launch::async, [&] { return s.sign_in(); });
  auto two = std::async(std::launch::async, [&] { return s.sign_in(); });
  ASSERT_TRUE(one.get().ok());
  ASSERT_TRUE(two.get().ok());
  // Each exchange gets its own token before the lock, so either may store
  // last; whichever does keeps its token and revokes the other's.
  const auto revoked = s.world.fake.revoked();
  // Exactly one: whichever sign-in stores first finds no older record, and the second finds the
  // first one's token.
  ASSERT_EQ(revoked.size(), 1u);
  const std::string kept = s.world.kept()->refresh_token;
  EXPECT_NE(kept, revoked[0]);
  EXPECT_EQ((std::set<std::string>{kept, revoked[0]}),
            (std::set<std::string>{"refresh-1", "refresh-2"}));
}

TEST(McpSignIn, StoppingWhileTheBrowserIsOpenClosesTheListenerAndChangesNothing) {
  SignInWorld s(test_name());
  s.browser_opens = false;
  CancellationSource stop;
  auto running = std::async(std::launch::async,
                            [&] { return s.world.connection->sign_in(s.context(), stop.token()); });
  // Waits until the address has been handed over, so the stop arrives with the browser step
  // already reached. The inner block releases the mutex before the sleep; holding it would keep
  // the opener from recording the address.
  while (true) {
    {
      std::lock_guard lock(s.mutex);
      if (!s.opened.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.cancel();
  // Joins the sign-in thread, after which the list of opened addresses can be read without the
  // mutex.
  auto result = running.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().cancelled);
  // The listener is gone: its port takes no connection.
  auto address = url::parse(s.opened[0]);
  const std::string redirect =
      form_value(url::form_decode(address->query.value_or("")), "redirect_uri");
  router::HttpRequest late;
  // The code and state can be anything, since the connection itself must fail. A listener still
  // running would give some reply, and the send would then succeed.
  late.url = redirect + "?code=x&state=y";
  router::HttpSettings settings;
  settings.total_timeout = router::Millis(3000);
  router::HttpClient client(settings);
  EXPECT_FALSE(client.send(late, {}).ok());
  EXPECT_EQ(s.world.kept(), std::nullopt);
  // A stopped sign-in must not leave the session locked, or later calls could not get in.
  EXPECT_TRUE(s.world.connection->lock_session({}).has_value());
}

}  // namespace
}  // namespace qm::mcp::sign_in_test

namespace qm::mcp::sign_in_test {
namespace {

// The browser's side of the redirect by hand: the request line the
// sign-in server sent it to, then a megabyte of headers.
std::string send_with_huge_headers(const std::string& location) {
  auto parsed = url::parse(location);
  if (!parsed || !parsed->port) return "no address";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*parsed->port);
  // The connection goes to loopback whatever host the redirect names; only the port, path and
  // query are taken from it.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "no connection";
  }
  std::string request = "GET " + parsed->pathname() + parsed->search() + " HTTP/1.1\r\nHost: x\r\n";
  // Each line is 1009 bytes: 7 for the name, 1000 of padding and 2 for the line end. The loop
  // stops at the first size of 1048576 bytes or more, after about 1040 lines.
  const std::string pad = "X-Pad: " + std::string(1000, 'a') + "\r\n";
  while (request.size() < (1u << 20)) request += pad;
  request += "\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    // The listener may answer and close before it has taken everything. MSG_NOSIGNAL turns that
    // into an error return where a signal would end the test process, and the loop then stops
    // sending and goes on to read the reply.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  // Reads until the other side closes or the connection fails, so a listener that kept the
  // connection open would show up here as a hang.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST(McpSignIn, ABrowserRequestWithAMegabyteOfHeadersNeitherHangsNorBreaksTheSignIn) {
  SignInWorld s(test_name());
  std::future<std::string> browser;
  SignInContext context = s.context();
  // Replaces the fixture's opener, so the world records no address or page in this test. The work
  // runs on its own thread because the opener has to return before the sign-in can wait for the
  // redirect, and the address is copied because the reference ends with the call.
  context.open_browser = [&](const std::string& address) -> Result<void, std::string> {
    browser = std::async(std::launch::async, [address] {
      router::HttpSettings settings;
      settings.trusted_roots_pem = qm::testing::shared_test_certificates().ca_pem;
      // With no redirects followed, the client hands back the server's redirect reply, and its
      // Location can be requested by hand over the raw socket.
      settings.max_redirects = 0;
      router::HttpClient client(settings);
      router::HttpRequest consent;
      consent.url = address;
      auto first = client.send(consent, {});
      if (!first.ok() || (*first)->headers().first("Location") == nullptr) return std::string();
      return send_with_huge_headers(*(*first)->headers().first("Location"));
    });
    return {};
  };
  auto account = s.world.connection->sign_in(context, {});
  // If the opener was never called the future is empty, and get() on it would be undefined.
  ASSERT_TRUE(browser.valid());
  const std::string reply = browser.get();
  // Only the request line is read: the sign-in goes on as for any browser,
  // and the page never echoes the request.
  ASSERT_TRUE(account.ok()) << account.error().text();
  EXPECT_TRUE(s.world.kept());
  // The code is in the request line and X-Pad in the headers, so the two checks cover both parts
  // of what was sent.
  EXPECT_EQ(reply.find("code-1"), std::string::npos);
  EXPECT_EQ(reply.find("X-Pad"), std::string::npos);
}

}  // namespace
}  // namespace qm::mcp::sign_in_test
