/*
 * Runs an McpConnection against a fake server, a memory keychain and a clock that the test
 * controls. Most tests script replies by method name, connect, and then check the message, the
 * shared flags and how many requests of each kind were sent. The request counts matter as much as
 * the outcome, since they show that nothing was retried too often or sent after a failure. Session
 * fields are read under lock_session, so a guard has to be gone before the next connect or call.
 * Later tests cover pin comparison, the status read from a real store, and calls from several
 * threads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <unistd.h>

#include "mcp/connection.h"
#include "mcp/tool.h"
#include "mcp_fixture.h"
#include "store/store.h"

namespace qm::mcp::connection_test {
namespace {

using fixture::World;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using Op = keys::MemoryKeychain::Op;

// Builds one page of a tool list. tool_page(3, 1, "c4") lists only t3 and points to cursor c4;
// without next the page has no cursor and is the last.
Json tool_page(size_t first, size_t count, std::optional<std::string> next) {
  Json tools = Json::array();
  for (size_t i = first; i < first + count; ++i)
    tools.push_back({{"name", "t" + std::to_string(i)}});
  Json result = {{"tools", tools}};
  if (next) result["nextCursor"] = *next;
  return result;
}

// Repeats the request's id, which JSON-RPC uses to match a reply to its request.
FakeReply rpc_result(const Json& message, Json result) {
  return FakeReply::json(
      {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", std::move(result)}});
}

// A cold connect takes four HTTP requests in a fixed order: token, initialize, the initialized
// notification and tools/list.
TEST(McpConnection, AConnectRefreshesShakesHandsListsAndCompares) {
  World w;
  w.fake.set_protocol_version("2025-03-26");
  auto connected = w.connect();
  ASSERT_TRUE(connected.ok()) << connected.error().text();
  EXPECT_EQ(w.fake.count("token"), 1u);
  EXPECT_EQ(w.fake.count("initialize"), 1u);
  EXPECT_EQ(w.fake.count("notifications/initialized"), 1u);
  EXPECT_EQ(w.fake.count("tools/list"), 1u);

  // Three messages against four requests below, because the token request is a form and not a
  // JSON-RPC message.
  const auto messages = w.fake.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["params"],
            Json::parse(R"({"capabilities":{},"clientInfo":{"name":"Quenmoor","version":"0.12.0"},)"
                        R"("protocolVersion":"2025-06-18"})"));
  EXPECT_EQ(messages[1], Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  const auto requests = w.fake.http().requests();
  ASSERT_EQ(requests.size(), 4u);
  // The client is named by client_id in the body, so the token request carries no Authorization
  // header.
  EXPECT_EQ(requests[0].body,
            "grant_type=refresh_token&refresh_token=refresh-0&client_id=client-1&resource=" +
                url::form_encode_component(w.fake.endpoint()));
  EXPECT_EQ(requests[0].header("Authorization"), nullptr);
  EXPECT_EQ(*requests[1].header("Authorization"), "Bearer access-1");
  // The first request goes out with the version the client offers and no session id. Later ones
  // carry the version the server chose, 2025-03-26, and the session id it gave.
  EXPECT_EQ(*requests[1].header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), nullptr);
  EXPECT_EQ(*requests[2].header("MCP-Protocol-Version"), "2025-03-26");
  EXPECT_EQ(*requests[3].header("Mcp-Session-Id"), "session-1");

  auto guard = w.connection->lock_session({});
  const McpSession& session = guard->session();
  EXPECT_EQ(session.tool_status,
            (PinMap{{"notion_fetch", PinStatus::same}, {"notion_search", PinStatus::same}}));
  ASSERT_TRUE(session.client);
  // initialize and tools/list each took an id. The notification has none, so it does not move the
  // counter.
  EXPECT_EQ(session.client->next_id, 2u);
  EXPECT_TRUE(w.connection->shared().off.empty());
  EXPECT_FALSE(w.connection->shared().needs_reconnect);
}

// The limit is strict: with 61 seconds left the cached token is used, with exactly 60 it is
// refreshed.
TEST(McpConnection, ACachedTokenCountsWhileMoreThanAMinuteIsLeft) {
  for (int left : {61, 60}) {
    SCOPED_TRACE(left);
    World w;
    // The server has to accept this token, or its refusal would bring about a refresh and spoil
    // the count.
    w.fake.accept_token("cached");
    {
      auto guard = w.connection->lock_session({});
      guard->session().access_token = "cached";
      guard->session().expires_at = *w.clock.now + std::chrono::seconds(left);
    }
    ASSERT_TRUE(w.connect().ok());
    EXPECT_EQ(w.fake.count("token"), left == 61 ? 0u : 1u);
  }
}

TEST(McpConnection, TokenLifetimesAreCappedAtADay) {
  struct Case {
    std::optional<int> expires_in;
    int counted;
  };
  // 200000 seconds are cut to 86400, a reply without a lifetime counts as 3600, and 10 is taken as
  // it is.
  for (const Case& c : std::vector<Case>{{200000, 86400}, {std::nullopt, 3600}, {10, 10}}) {
    World w;
    w.fake.script("token", [&](const FakeRequest&, const Json&) {
      w.fake.accept_token("t");
      Json reply = {{"access_token", "t"}};
      if (c.expires_in) reply["expires_in"] = *c.expires_in;
      return FakeReply::json(reply);
    });
    ASSERT_TRUE(w.connect().ok());
    auto guard = w.connection->lock_session({});
    // Exact equality works because the expiry is reckoned from the fixture's clock, not from the
    // real one.
    EXPECT_EQ(guard->session().expires_at - *w.clock.now, std::chrono::seconds(c.counted));
  }
}

TEST(McpConnection, ARotatedRefreshTokenIsWrittenBeforeItIsUsed) {
  {
    World w;
    // The fake answers with refresh-1 here. Only that field of the record may change; the client
    // and the endpoints have to survive the write.
    w.fake.set_refresh_token("refresh-0", true);
    const Stored before = *w.kept();
    ASSERT_TRUE(w.connect().ok());
    Stored expected = before;
    expected.refresh_token = "refresh-1";
    EXPECT_EQ(w.kept(), expected);
  }
  {
    World w;  // the same refresh token, or none, writes nothing
    w.fake.script("token", [&](const FakeRequest&, const Json&) {
      w.fake.accept_token("t");
      return FakeReply::json({{"access_token", "t"}, {"refresh_token", "refresh-0"}});
    });
    // Counted from here because setting up the world may already have written to the keychain.
    const int sets = w.keychain->calls(Op::kSet);
    ASSERT_TRUE(w.connect().ok());
    EXPECT_EQ(w.keychain->calls(Op::kSet), sets);
  }
  {
    World w;  // a failed write keeps the new access token out of the session
    w.fake.set_refresh_token("refresh-0", true);
    w.keychain->fail(Op::kSet, "locked");
    auto connected = w.connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message, "could not store the sign-in in the OS keychain");
    // The write comes between the refresh and the handshake, so its failure means the server never
    // sees the new access token.
    EXPECT_EQ(w.fake.count("initialize"), 0u);
    auto guard = w.connection->lock_session({});
    EXPECT_FALSE(guard->session().access_token);
  }
}

// A refused refresh token may only be out of date. The keychain is read again, and a different
// token found there gets one try before the connection is declared in need of reconnecting.
TEST(McpConnection, ARefusedRefreshTriesANewerKeychainTokenOnce) {
  World w;
  w.fake.script("token", [&](const FakeRequest&, const Json&) {
    // Puts a newer token in the keychain while the first refresh is still being answered, as
    // another sign-in might.
    w.store(fixture::stored_for(w.fake, "refresh-newer"));
    return FakeReply::json({{"error", "invalid_grant"}}, 400);
  });
  w.fake.script("token", [](const FakeRequest& r, const Json&) {
    EXPECT_NE(r.body.find("refresh_token=refresh-newer"), std::string::npos);
    return FakeReply::json({{"error", "invalid_grant"}}, 400);
  });
  auto connected = w.connect();
  ASSERT_FALSE(connected.ok());
  EXPECT_TRUE(connected.error().needs_reconnect);
  EXPECT_EQ(connected.error().message, "the connection's sign-in is no longer accepted");
  EXPECT_TRUE(w.connection->shared().needs_reconnect);
  EXPECT_EQ(w.fake.count("token"), 2u);
}

// Three refusals are scripted but only two requests may arrive. Without a bound, a keychain that
// changes each time would keep the refresh going.
TEST(McpConnection, NoMoreThanTwoRefreshesInOneAttempt) {
  World w;
  // Each refusal comes with yet another token in the keychain.
  for (int i = 0; i < 3; ++i) {
    w.fake.script("token", [&w, i](const FakeRequest&, const Json&) {
      w.store(fixture::stored_for(w.fake, "refresh-other-" + std::to_string(i)));
      return FakeReply::json({{"error", "invalid_grant"}}, 400);
    });
  }
  auto connected = w.connect();
  ASSERT_FALSE(connected.ok());
  EXPECT_TRUE(connected.error().needs_reconnect);
  EXPECT_EQ(w.fake.count("token"), 2u);
}

// Only a refused grant or client asks the user to reconnect. Server errors, redirects and
// unreadable replies say nothing about the sign-in, so they leave the flag alone.
TEST(McpConnection, TokenEndpointFailures) {
  struct Case {
    const char* name;
    std::function<FakeReply()> reply;
    std::string message;
    bool needs_reconnect;
  };
  const std::vector<Case> cases = {
      {"400",
       [] {
         return FakeReply::json({{"error", "invalid_grant"}}, 400);
       },
       kNeedsReconnectText, true},
      {"401",
       [] {
         return FakeReply::json({{"error", "invalid_client"}}, 401);
       },
       kNeedsReconnectText, true},
      {"500 server_error",
       [] {
         return FakeReply::json({{"error", "server_error"}}, 500);
       },
       "the sign-in server answered 500 Internal Server Error: server_error", false},
      {"403 filtered code",
       [] {
         // The server's error code is filtered before it goes into the message: "no way!" loses
         // its space and exclamation mark and becomes "noway".
         return FakeReply::json({{"error", "no way!"}}, 403);
       },
       "the sign-in server answered 403 Forbidden: noway", false},
      {"502 html", [] { return FakeReply::text(502, "<html>", "text/html"); },
       "the sign-in server answered 502 Bad Gateway: unknown_error", false},
      {"302", [] { return FakeReply::text(302, ""); },
       "the sign-in server answered 302 Found: unknown_error", false},
      {"200 html", [] { return FakeReply::text(200, "<html>", "text/html"); },
       "the sign-in server's token reply is not readable", false},
      {"200 string lifetime",
       [] {
         // A lifetime sent as a string is not converted; the whole reply is turned down.
         return FakeReply::json({{"access_token", "a"}, {"expires_in", "3600"}});
       },
       "the sign-in server's token reply is not readable", false},
      {"200 token with a line break",
       [] {
         // The token is sent in the Authorization header, where a line break would begin another
         // header. Such a reply is refused before the token is used.
         return FakeReply::json({{"access_token", "a\r\nX-Evil: 1"}});
       },
       "the sign-in server's token reply is not readable", false},
      {"200 token above ASCII",
       [] {
         return FakeReply::json({{"access_token", "caf\xc3\xa9"}});
       },
       "the sign-in server's token reply is not readable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.fake.script("token", [&](const FakeRequest&, const Json&) { return c.reply(); });
    const Stored before = *w.kept();
    auto connected = w.connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message, c.message);
    // Whatever the failure, the handshake must not start and the stored record must stay as it
    // was, so that a later attempt can still use it.
    EXPECT_EQ(w.connection->shared().needs_reconnect, c.needs_reconnect);
    EXPECT_EQ(w.fake.count("initialize"), 0u);
    EXPECT_EQ(w.kept(), before);
  }
}

TEST(McpConnection, ATokenEndpointThatHangsEndsAtTheClientsLimit) {
  // The client's limit is 500 ms and the reply is held back for 5 seconds, so the limit is what
  // ends the request. A timeout does not ask for a reconnect.
  World w(std::chrono::milliseconds(500));
  qm::testing::Fault hang{qm::testing::FaultKind::delay_head};
  hang.delay = std::chrono::seconds(5);
  w.fake.http().fault("POST", "/token", hang);
  auto connected = w.connect();
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message, "could not reach the sign-in server");
  EXPECT_FALSE(w.connection->shared().needs_reconnect);
}

TEST(McpConnection, TheStoredSignIn) {
  {
    // With false the world starts with no stored sign-in. That asks for a reconnect without a
    // single token request.
    World w(std::chrono::seconds(20), false);
    auto connected = w.connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_TRUE(connected.error().needs_reconnect);
    EXPECT_TRUE(w.connection->shared().needs_reconnect);
    EXPECT_EQ(w.fake.count("token"), 0u);
  }
  {
    // Valid JSON that lacks the rest of the record is treated like no sign-in at all.
    World w(std::chrono::seconds(20), false);
    (void)w.keychain->set(kKeychainService, "notion", R"({"resource":"x"})");
    auto connected = w.connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_TRUE(connected.error().needs_reconnect);
  }
  {
    World w;
    // A keychain that cannot be read is a plain failure. The sign-in may still be there, so the
    // user is not told to reconnect.
    w.keychain->fail(Op::kGet, "no keyring");
    auto connected = w.connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message, "could not read the OS keychain");
    EXPECT_FALSE(connected.error().needs_reconnect);
    EXPECT_FALSE(w.connection->shared().needs_reconnect);
  }
  {
    World w(std::chrono::seconds(20), false);
    Stored s = fixture::stored_for(w.fake);
    // The endpoint is checked before use, so the refresh token is never sent over plain http. The
    // count of zero below shows it.
    s.auth.token_endpoint = "http://auth.example/token";
    w.store(s);
    auto connected = w.connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message,
              "an endpoint is not https, so Quenmoor will not sign in to it");
    EXPECT_EQ(w.fake.count("token"), 0u);
  }
  {
    // A long refresh token survives the split keychain entries.
    World w(std::chrono::seconds(20), false);
    // 3000 characters are more than the store puts in a single entry. Loading has to join the
    // pieces again in order.
    Stored s = fixture::stored_for(w.fake, std::string(3000, 'z'));
    ASSERT_TRUE(stored::save(*w.secrets, "notion", s).ok());
    auto loaded = stored::load(*w.secrets, "notion");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, s);
    EXPECT_GT(w.keychain->entries().size(), 1u);
  }
}

// A refusal during the connect drops the access token, refreshes once and repeats the handshake.
// If that is refused too, the user has to reconnect.
TEST(McpConnection, AuthRefusalsGetOneMoreAttempt) {
  {
    World w;
    w.fake.script("initialize", [](const FakeRequest&, const Json&) {
      FakeReply r = FakeReply::json({{"error", "expired"}}, 401);
      r.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      return r;
    });
    // The scripted 401 answers only the first initialize. The second meets the fake's normal
    // reply, which makes two refreshes and two handshakes.
    ASSERT_TRUE(w.connect().ok());
    EXPECT_EQ(w.fake.count("token"), 2u);
    EXPECT_EQ(w.fake.count("initialize"), 2u);
  }
  {
    World w;
    w.fake.refuse_all_tokens();
    auto connected = w.connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_TRUE(connected.error().needs_reconnect);
    EXPECT_TRUE(w.connection->shared().needs_reconnect);
    // Both counts stop at two although each token is refused, so a server that refuses everything
    // cannot cause a loop.
    EXPECT_EQ(w.fake.count("token"), 2u);
    EXPECT_EQ(w.fake.count("initialize"), 2u);
  }
  {
    World w;  // a 403 counts as a refusal too; a 404 does not
    w.fake.script("tools/list", [](const FakeRequest&, const Json&) {
      return FakeReply::json({{"error", "gone"}}, 404);
    });
    auto connected = w.connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message, "the server ended the session");
    // One handshake only: a lost session during the connect itself is reported and not tried
    // again.
    EXPECT_EQ(w.fake.count("initialize"), 1u);
  }
}

// What the server sends in the handshake comes back in later request headers. A version with
// control characters, line breaks or non-ASCII bytes is therefore replaced by the client's own,
// 2025-06-18.
TEST(McpConnection, TheHandshakeTakesOnlyWhatItShould) {
  struct Case {
    std::optional<std::string> version;
    std::string used;
  };
  for (const Case& c : std::vector<Case>{{"2025-03-26", "2025-03-26"},
                                         {std::nullopt, "2025-06-18"},
                                         {std::string("2025\x01-06"), "2025-06-18"},
                                         {std::string("x\r\nX-Evil: 1"), "2025-06-18"},
                                         {std::string("caf\xc3\xa9"), "2025-06-18"}}) {
    World w;
    w.fake.set_protocol_version(c.version);
    ASSERT_TRUE(w.connect().ok());
    auto guard = w.connection->lock_session({});
    EXPECT_EQ(guard->session().client->protocol_version, c.used);
    // The last request is looked at because it follows the handshake and so has to carry the
    // version settled there.
    EXPECT_EQ(*w.fake.http().requests().back().header("MCP-Protocol-Version"), c.used);
  }
  {
    World w;
    // A session id with a control character is never sent back; this
    // server then refuses the session-less requests.
    w.fake.set_session_id(std::string("s\x01"));
    auto connected = w.connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message, "the server answered 400 Bad Request");
    for (const auto& request : w.fake.http().requests())
      EXPECT_EQ(request.header("Mcp-Session-Id"), nullptr);
  }
  {
    World w;  // without a session, a 404 to the notification is a plain status
    w.fake.set_session_id(std::nullopt);
    w.fake.script("notifications/initialized",
                  [](const FakeRequest&, const Json&) { return FakeReply::text(404, ""); });
    auto connected = w.connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message, "the server answered 404 Not Found");
  }
}

// Twenty pages are read in full. With 21 the connect fails, and the 21st page is never asked for.
TEST(McpConnection, ToolListsArePagedUpToTwenty) {
  struct Case {
    int pages;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{20, true}, {21, false}}) {
    SCOPED_TRACE(c.pages);
    World w;
    w.fake.set_tools({}, 1);
    for (int page = 1; page <= c.pages; ++page) {
      w.fake.script("tools/list", [page, c](const FakeRequest&, const Json& m) {
        if (page > 1) {
          // Each page after the first has to be asked for with the cursor of the page before it.
          // The first sends an empty params object.
          EXPECT_EQ(m["params"], Json({{"cursor", "c" + std::to_string(page)}}));
        }
        if (page == 1) {
          EXPECT_EQ(m["params"], Json::object());
        }
        // Page 3 of 20 lists t3 and gives cursor c4; the last page gives none.
        Json result = tool_page(
            page, 1, page < c.pages ? std::optional("c" + std::to_string(page + 1)) : std::nullopt);
        return rpc_result(m, result);
      });
    }
    auto connected = w.connect();
    EXPECT_EQ(connected.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(connected.error().message, "the server listed more than 20 pages of tools");
      // A listing that fails leaves neither a client nor half a set of statuses behind, so the
      // next call connects from the start.
      auto guard = w.connection->lock_session({});
      EXPECT_FALSE(guard->session().client);
      EXPECT_TRUE(guard->session().tool_status.empty());
    }
    // The same count in both cases: the limit stops the fetching itself and not just the use of
    // the result.
    EXPECT_EQ(w.fake.count("tools/list"), 20u);
  }
  {
    World w;  // an empty cursor ends the list
    w.fake.script("tools/list", [](const FakeRequest&, const Json& m) {
      return rpc_result(m, {{"tools", fixture::listed_tools()}, {"nextCursor", ""}});
    });
    ASSERT_TRUE(w.connect().ok());
    EXPECT_EQ(w.fake.count("tools/list"), 1u);
  }
}

// The order of object members does not matter, but each value, array and added member does. Tool
// names have to match exactly, including case and spaces.
TEST(McpConnection, PinsAreComparedCanonically) {
  struct Case {
    const char* name;
    Json listed_search;  // the server's notion-search entry, or null for none
    PinStatus status;
  };
  Json reordered = Json::parse(
      R"({"required":["query"],"properties":{"query":{"type":"string"}},"type":"object"})");
  // An added description changes no type, yet it still counts as a change of the tool.
  Json described = fixture::search_schema();
  described["properties"]["query"]["description"] = "words";
  Json reversed = fixture::search_schema();
  reversed["required"] = {"query", "x"};
  const std::vector<Case> cases = {
      {"same",
       {{"name", "notion-search"}, {"inputSchema", fixture::search_schema()}},
       PinStatus::same},
      {"members reordered",
       {{"name", "notion-search"}, {"inputSchema", reordered}},
       PinStatus::same},
      {"description added",
       {{"name", "notion-search"}, {"inputSchema", described}},
       PinStatus::changed},
      {"array changed", {{"name", "notion-search"}, {"inputSchema", reversed}}, PinStatus::changed},
      {"no schema", {{"name", "notion-search"}}, PinStatus::changed},
      {"other case",
       {{"name", "Notion-Search"}, {"inputSchema", fixture::search_schema()}},
       PinStatus::missing},
      {"trailing space",
       {{"name", "notion-search "}, {"inputSchema", fixture::search_schema()}},
       PinStatus::missing},
      {"absent", nullptr, PinStatus::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // notion-fetch is listed with its pinned schema each time, so only notion-search can turn up
    // in off.
    std::vector<Json> tools = {
        {{"name", "notion-fetch"}, {"inputSchema", fixture::fetch_schema()}}};
    if (!c.listed_search.is_null()) tools.push_back(c.listed_search);
    w.fake.set_tools(tools);
    ASSERT_TRUE(w.connect().ok());
    auto guard = w.connection->lock_session({});
    EXPECT_EQ(guard->session().tool_status.at("notion_search"), c.status);
    // The off list uses the app's name, notion_search, and holds the tool whether it was changed
    // or missing.
    EXPECT_EQ(w.connection->shared().off, c.status == PinStatus::same
                                              ? std::vector<std::string>{}
                                              : std::vector<std::string>{"notion_search"});
  }
  McpServerDef numbers = built_in_notion_definition();
  // 1.50 and 1.5 are the same number and compare as equal. The next check shows that 1 and 1.0 do
  // not, because an integer and a fraction are kept apart.
  numbers.pinned_catalogue = R"({"notion-search":{"inputSchema":{"maximum":1.50,"minimum":1}}})";
  EXPECT_EQ(
      compare_pinned(numbers, {{"notion-search", Json::parse(R"({"minimum":1,"maximum":1.5})")}})
          .at("notion_search"),
      PinStatus::same);
  EXPECT_EQ(
      compare_pinned(numbers, {{"notion-search", Json::parse(R"({"minimum":1.0,"maximum":1.5})")}})
          .at("notion_search"),
      PinStatus::changed);
  // One name listed twice with two schemas is not the pinned tool, in
  // either order.
  const Json pinned = Json::parse(R"({"minimum":1,"maximum":1.5})");
  EXPECT_EQ(compare_pinned(numbers, {{"notion-search", pinned}, {"notion-search", Json::object()}})
                .at("notion_search"),
            PinStatus::changed);
  EXPECT_EQ(compare_pinned(numbers, {{"notion-search", Json::object()}, {"notion-search", pinned}})
                .at("notion_search"),
            PinStatus::changed);
}

TEST(McpConnection, DefinitionsAndTheirCatalogue) {
  const McpServerDef& def = built_in_notion_definition();
  EXPECT_EQ(def.tools.size(), 13u);
  // The built-in catalogue is empty, so although 13 tools are defined none is pinned and none can
  // be offered.
  EXPECT_EQ(def.pinned_catalogue, "{}\n");
  auto endpoint = url::parse(def.endpoint);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->scheme, "https");
  EXPECT_EQ(endpoint->hostname(), def.expected_host);
  EXPECT_EQ(endpoint->pathname(), "/mcp");
  EXPECT_TRUE(pinned_tools(def).empty());
  EXPECT_FALSE(has_offered_tools(def));
  // A catalogue that cannot be read, or whose entry is not an object, pins nothing. It must not
  // fail or let tools through without a pin.
  for (const char* catalogue : {"not json", "[1]", R"({"notion-search":1})", ""}) {
    McpServerDef d = def;
    d.pinned_catalogue = catalogue;
    EXPECT_TRUE(pinned_tools(d).empty()) << catalogue;
  }
  McpServerDef all = fixture::pinned_def("https://127.0.0.1:1/mcp");
  EXPECT_EQ(pinned_tools(all).size(), 2u);
  // The two tools the fixture pins are not enough for has_offered_tools. Adding
  // notion-get-comments below turns the answer around.
  EXPECT_FALSE(has_offered_tools(all));
  Json cat = Json::parse(all.pinned_catalogue);
  // An inputSchema of null still counts as a pin, which brings the total from two to three.
  cat["notion-get-comments"] = {{"inputSchema", nullptr}};
  cat["notion-get-self"] = {{"inputSchema", Json::object()}};  // not offered: never pinned
  all.pinned_catalogue = cat.dump();
  EXPECT_EQ(pinned_tools(all).size(), 3u);
  EXPECT_TRUE(has_offered_tools(all));
}

// A loopback endpoint signs in at its own host, without the port. For another host, or text that
// is not a URL, the definition's expected_host is used.
TEST(McpConnection, TheSignInHostFollowsTheEndpoint) {
  struct Case {
    std::string endpoint;
    std::string host;
  };
  for (const Case& c : std::vector<Case>{{"https://127.0.0.1:4443/mcp", "127.0.0.1"},
                                         {"http://localhost:9/mcp", "localhost"},
                                         {"https://mcp.elsewhere.example/mcp", "expected.example"},
                                         {"not a url", "expected.example"}}) {
    McpServerDef def = built_in_notion_definition();
    def.expected_host = "expected.example";
    McpConnection::Parts parts;
    // The connection is given a pointer to the definition, so def has to outlive it; here it is
    // declared first.
    parts.def = &def;
    parts.endpoint = c.endpoint;
    McpConnection connection(std::move(parts));
    EXPECT_EQ(connection.sign_in_host(), c.host) << c.endpoint;
  }
}

// A refused sign-in and a forbidden reply both become the sentence that sends the user to
// Settings. A lost session keeps its plain message.
TEST(McpConnection, ReconnectErrorsAndTheDisconnectMarker) {
  World w;
  auto out = w.connection->reconnect_error(McpFailure::reconnect());
  EXPECT_EQ(out.message,
            "Notion needs reconnecting: its sign-in expired or was revoked. Ask the user to "
            "reconnect Notion under Settings → Connections.");
  EXPECT_TRUE(w.connection->shared().needs_reconnect);
  w.connection->update_shared([](McpShared& s) { s.needs_reconnect = false; });
  EXPECT_EQ(w.connection->reconnect_error(McpFailure::of({McpError::Kind::forbidden, {}})).message,
            out.message);
  // Reset first, so that the check below proves session_gone does not raise the flag itself.
  w.connection->update_shared([](McpShared& s) { s.needs_reconnect = false; });
  EXPECT_EQ(
      w.connection->reconnect_error(McpFailure::of({McpError::Kind::session_gone, {}})).message,
      "the server ended the session");
  EXPECT_FALSE(w.connection->shared().needs_reconnect);

  store::ConnectedAccount account;
  account.provider = "notion";
  account.connected_at = "2026-01-01T00:00:00Z";
  // The mark holds the connected_at of the account that was disconnected. The same time means a
  // stale account, so the mark stays; a different time means a new sign-in, which clears it.
  w.connection->update_shared([&](McpShared& s) { s.disconnected = account.connected_at; });
  w.connection->forget_disconnect(account);
  EXPECT_TRUE(w.connection->shared().disconnected);
  account.connected_at = "2026-02-01T00:00:00Z";
  w.connection->forget_disconnect(account);
  EXPECT_FALSE(w.connection->shared().disconnected);
}

// The bytes run 2, 7, 12 and so on, so the store is opened with the same key in each run.
keys::DatabaseKey status_key() {
  keys::DatabaseKey key;
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(5 * i + 2);
  return key;
}

TEST(McpConnection, StatusReadsTheAccountTheKeychainAndTheSharedFlags) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qm-mcp-status-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = store::Store::open(dir / "store.db", status_key());
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  auto db = *opened;
  {
    World w;
    w.keychain->fail(Op::kGet, "no keyring");
    auto status = w.connection->status(*db);
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->account);
    EXPECT_FALSE(status->needs_reconnect);
    EXPECT_FALSE(status->ready);
    // Without an account the keychain is not read at all, which is why the failure set above does
    // not show.
    EXPECT_EQ(w.keychain->calls(Op::kGet), 0);
  }
  store::ConnectedAccount account;
  account.provider = "notion";
  account.account_id = "ws-1";
  // A workspace label an earlier build kept with a direction override.
  account.email = "Acme\u202E\u200B Space";
  account.connected_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(db->save_connected_account(account).ok());
  struct Case {
    const char* name;
    bool stored;
    bool keychain_fails;
    bool flag;
    bool needs_reconnect;
  };
  // Here an unreadable keychain does show as needing a reconnect, while a connect in the same
  // state leaves the shared flag alone. Any one of the three causes is enough.
  for (const Case& c : std::vector<Case>{{"all well", true, false, false, false},
                                         {"nothing stored", false, false, false, true},
                                         {"unreadable keychain", true, true, false, true},
                                         {"flag set", true, false, true, true}}) {
    SCOPED_TRACE(c.name);
    World w(std::chrono::seconds(20), c.stored);
    if (c.keychain_fails) w.keychain->fail(Op::kGet, "no keyring");
    w.connection->update_shared([&](McpShared& s) {
      s.needs_reconnect = c.flag;
      s.off = {"notion_fetch"};
    });
    auto status = w.connection->status(*db);
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(status->account);
    EXPECT_EQ(status->account->account_id, "ws-1");
    // The label is filtered when it is read as well, so one that was stored with a direction
    // override or a zero-width character is shown without it.
    EXPECT_EQ(status->account->email, "Acme Space");
    EXPECT_EQ(status->needs_reconnect, c.needs_reconnect);
    EXPECT_EQ(status->off, std::vector<std::string>{"notion_fetch"});
  }
  db.reset();
  std::filesystem::remove_all(dir);
}

TEST(McpConnection, OneConnectionPerDefinitionAndOneConnectForManyCalls) {
  McpServerDef def = built_in_notion_definition();
  def.id = "registry-test";
  set_mcp_keychain(std::make_shared<keys::MemoryKeychain>());
  std::vector<std::future<std::shared_ptr<McpConnection>>> made;
  for (int i = 0; i < 2; ++i)
    made.push_back(std::async(std::launch::async, [&] { return connection_for(def); }));
  // Two threads asking at the same time must get the same object, or each would keep a session and
  // a refresh token of its own.
  EXPECT_EQ(made[0].get(), made[1].get());

  World w;
  std::vector<std::future<bool>> calls;
  const McpToolDef& row = w.def.tools[0];
  for (int i = 0; i < 10; ++i) {
    // Ten calls compete for the session. The first to get the lock connects, and the others find
    // its client, hence one handshake and one refresh for ten calls.
    calls.push_back(std::async(std::launch::async, [&] {
      return call_tool(*w.connection, row, {{"query", "x"}}, {}).ok();
    }));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get());
  EXPECT_EQ(w.fake.count("initialize"), 1u);
  EXPECT_EQ(w.fake.count("token"), 1u);
  EXPECT_EQ(w.fake.count("tools/call"), 10u);
}

TEST(McpConnection, AStopEndsAWaitForTheSessionAndAStalledExchange) {
  World w;
  // Holding the session here forces the call below to wait for it. The stop may arrive before or
  // during that wait, and either way the call has to end as cancelled.
  auto held = w.connection->lock_session({});
  CancellationSource stop;
  auto waiting = std::async(std::launch::async, [&] {
    return call_tool(*w.connection, w.def.tools[0], Json::object(), stop.token());
  });
  stop.cancel();
  auto result = waiting.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().cancelled);
  // Released before the second half, whose call needs the session to get as far as the handshake.
  held.reset();

  CancellationSource stall;
  w.fake.script("initialize", [&](const FakeRequest&, const Json&) {
    // Cancelling from inside the fake's handler makes sure that the request has already reached
    // the server when the stop comes.
    stall.cancel();
    FakeReply reply;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    // A line that begins with a colon is a comment in an event stream. The client gets bytes but
    // no reply, and the stream stays open, so the stop has to break off the read.
    reply.chunks = {": thinking\n\n"};
    reply.hold_open = true;
    return reply;
  });
  auto stalled = call_tool(*w.connection, w.def.tools[0], Json::object(), stall.token());
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(stalled.error().cancelled);
}

}  // namespace
}  // namespace qm::mcp::connection_test
