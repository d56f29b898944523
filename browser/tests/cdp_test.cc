/*
 * Exercises the browser connection against a scripted peer that stands at the other end of its
 * pipes, and the message encoding, repair and splitting on their own. A typical case starts a
 * blocking call on another thread, reads the command at the peer to learn its id, writes a reply
 * or an event, then takes the call's outcome. Reading one command before starting the next call is
 * what fixes the order of ids. Call timeouts run on a fake clock that the case moves by hand,
 * while waits on futures use real time.
 */
#include "browser/cdp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/strict_json.h"
#include "scripted_peer.h"

namespace qm::browser::cdp_test {
namespace {

using namespace std::chrono_literals;

using test_peer::FakeCdpClock;
using test_peer::ScriptedPeer;

struct CdpFixture : ::testing::Test {
  // The stderr log level outlives a case, so the destructor puts it back to info for the cases
  // that follow.
  CdpFixture() { log::silence_stderr(); }
  ~CdpFixture() override { log::set_stderr_level(log::Level::info); }
  std::shared_ptr<FakeCdpClock> clock = std::make_shared<FakeCdpClock>();
  ScriptedPeer peer;
  // Declared after clock and peer because it is built from both; members go in reverse order, so
  // it is also destroyed while they still exist.
  CdpConnection connection{peer.to_browser(), peer.from_browser(), clock};

  // call blocks until its outcome, so it runs on a thread of its own and leaves the case free to
  // play the browser. The arguments are copied into the lambda, but the fixture is held by
  // pointer. The future's destructor waits for that thread, so a call left without an outcome
  // would hang the case.
  std::future<BResult<Json>> call_async(std::string method, Json params = Json::object(),
                                        std::optional<std::string> session = std::nullopt,
                                        CancellationToken token = {}) {
    return std::async(std::launch::async, [this, method, params, session, token] {
      return connection.call(method, params, session, token);
    });
  }
};

// Keeps a splitter beside the list its feeds append to, so that messages completed by different
// feeds can be checked together at the end.
struct MessageSplitterProbe {
  explicit MessageSplitterProbe(size_t cap) : splitter(cap) {}
  cdp::MessageSplitter splitter;
  std::vector<cdp::Piece> pieces;
};

// Folds success and failure into one string, so a single comparison checks both which of them came
// and what it said.
std::string outcome(const BResult<Json>& result) {
  return result.ok() ? to_json_text(*result) : result.error().full_text();
}

TEST(CdpEncoding, CommandTexts) {
  EXPECT_EQ(cdp::encode_command(7, "Browser.getVersion", Json::object(), std::nullopt),
            R"({"id":7,"method":"Browser.getVersion","params":{}})");
  // Null params go out as an empty object, the same text as above but for the id.
  EXPECT_EQ(cdp::encode_command(8, "Browser.getVersion", Json(), std::nullopt),
            R"({"id":8,"method":"Browser.getVersion","params":{}})");
  EXPECT_EQ(
      cdp::encode_command(9, "Page.navigate", Json{{"url", "https://example.com/"}}, "S1"),
      R"({"id":9,"method":"Page.navigate","params":{"url":"https://example.com/"},"sessionId":"S1"})");
}

TEST(CdpEncoding, HalvesOfACharacterReadAsReplacements) {
  using cdp::replace_lone_surrogates;
  const std::pair<std::string, std::string> rows[] = {
      {R"({"a":"x\ud800y"})", R"({"a":"x\ufffdy"})"},
      {R"({"a":"\uDFFF"})", R"({"a":"\ufffd"})"},
      {R"({"a":"\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},
      {R"({"a":"\ud83d\u0041"})", R"({"a":"\ufffd\u0041"})"},
      {R"({"a":"\ud83d"})", R"({"a":"\ufffd"})"},
      {R"({"a":"\\ud800"})", R"({"a":"\\ud800"})"},
      {R"({"\ud800":1,"b":"\"\ud800"})", R"({"\ufffd":1,"b":"\"\ufffd"})"},
      {R"({"a":"\ud8)", R"({"a":"\ud8)"},
      {R"(\ud800)", R"(\ud800)"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(replace_lone_surrogates(in), out) << in;
  // The same repair seen through read_message: the title parses, and the lone half arrives as the
  // character U+FFFD.
  const auto read = cdp::read_message(R"({"id":3,"result":{"title":"A\ud800B"}})",
                                      [](uint64_t) { return false; });
  const auto* reply = std::get_if<cdp::Reply>(&read);
  ASSERT_NE(reply, nullptr);
  ASSERT_TRUE(reply->result.has_value());
  EXPECT_EQ((*reply->result)["title"], "A\uFFFDB");
}

TEST_F(CdpFixture, RepliesAreMatchedByIdInAnyOrder) {
  auto first = call_async("Target.getTargets");
  const Json first_command = peer.read_command();
  auto second = call_async("Page.enable", Json::object(), "S1");
  const Json second_command = peer.read_command();
  EXPECT_FALSE(first_command.contains("sessionId"));
  EXPECT_EQ(second_command["sessionId"], "S1");
  const uint64_t a = first_command["id"], b = second_command["id"];
  EXPECT_EQ(b, a + 1);
  // The later call is answered first. It must end while the earlier one still waits, which shows
  // that replies are paired by id and not by order of arrival.
  peer.reply(b, R"({"two":2})");
  EXPECT_EQ(outcome(second.get()), R"({"two":2})");
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  peer.reply(a, R"({"one":1})");
  EXPECT_EQ(outcome(first.get()), R"({"one":1})");

  // A command nobody awaits: its reply finds no entry and goes.
  connection.send_no_reply("Fetch.continueRequest", {{"requestId", "r1"}}, "S1");
  const Json unawaited = peer.read_command();
  EXPECT_EQ(unawaited["method"], "Fetch.continueRequest");
  // A command sent without awaiting its reply draws from the same id counter, which is why the
  // next call gets b + 2.
  EXPECT_EQ(unawaited["id"], b + 1);
  peer.reply(unawaited["id"], "{}");
  auto third = call_async("Browser.getVersion");
  const uint64_t c = peer.read_command()["id"];
  EXPECT_EQ(c, b + 2);
  peer.reply(c, R"({"three":3})");
  EXPECT_EQ(outcome(third.get()), R"({"three":3})");
}

TEST_F(CdpFixture, ErrorsTimeoutsAndCancelledCalls) {
  auto failing = call_async("DOM.focus");
  const uint64_t failing_id = peer.read_command()["id"];
  // The caller sees the method's name in front of the browser's own message; the code is not part
  // of the text.
  peer.write_message("{\"id\":" + std::to_string(failing_id) +
                     R"(,"error":{"code":-32000,"message":"Element is not focusable"}})");
  EXPECT_EQ(outcome(failing.get()), "DOM.focus failed: Element is not focusable");

  auto slow = call_async("Page.navigate");
  const uint64_t slow_id = peer.read_command()["id"];
  // Waits until the call is blocked on the clock, so the time moved below is time the call sees.
  // 29 seconds leave it waiting and one more ends it: the default limit is 30 seconds.
  clock->await_waiters(1);
  clock->advance(29s);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  clock->advance(1s);
  EXPECT_EQ(outcome(slow.get()), "Page.navigate timed out");
  peer.reply(slow_id, "{}");  // late: dropped

  CancellationSource stop;
  auto cancelled = call_async("Runtime.evaluate", Json::object(), std::nullopt, stop.token());
  const uint64_t cancelled_id = peer.read_command()["id"];
  clock->await_waiters(1);
  stop.cancel();
  EXPECT_EQ(outcome(cancelled.get()), "Runtime.evaluate was cancelled");
  peer.reply(cancelled_id, "{}");  // finds its entry, nobody waits: dropped

  // The token is already cancelled, so the call must fail before it takes an id or writes a
  // command.
  const uint64_t before = connection.next_id();
  EXPECT_EQ(outcome(connection.call("X.y", Json::object(), std::nullopt, stop.token())),
            "X.y was cancelled");
  EXPECT_EQ(connection.next_id(), before);  // nothing sent

  auto after = call_async("Browser.getVersion");
  peer.reply(peer.read_command()["id"], R"({"product":"P"})");
  EXPECT_EQ(outcome(after.get()), R"({"product":"P"})");
}

TEST_F(CdpFixture, HostileMessagesFailOnlyTheirOwnCall) {
  auto deep = call_async("Runtime.evaluate");
  const uint64_t deep_id = peer.read_command()["id"];
  const std::string nested = std::string(10000, '[') + std::string(10000, ']');

  peer.write_message("{not json");
  // The waiting call's own id written as a fraction, such as 5.0 for 5: equal as a number, yet it
  // must not match. The lines around it try other malformed ids, broken or empty text, a repeated
  // key and an event for a session without a stream.
  peer.write_message(R"({"id":)" + std::to_string(deep_id) + ".0,\"result\":{}}");
  peer.write_message(R"({"id":-1,"result":{}})");
  peer.write_message(R"({"id":"1","result":{}})");
  peer.write_message(R"({"result":{}})");
  peer.write_message(R"({"id":1,"id":2,"result":{}})");
  peer.write_message("[]");
  peer.write_message("");
  peer.write_message(R"({"method":"Page.loadEventFired","params":{},"sessionId":"nobody"})");
  EXPECT_EQ(deep.wait_for(0s), std::future_status::timeout);
  // The reply carries the right id but nests 10000 arrays, so it fails this call, with a cause
  // attached. Messages are read in order, so had one of those above been taken as the answer, the
  // outcome would have been {} and not this failure.
  peer.reply(deep_id, nested);
  const auto deep_outcome = deep.get();
  ASSERT_FALSE(deep_outcome.ok());
  EXPECT_EQ(deep_outcome.error().message, "Runtime.evaluate failed");
  EXPECT_FALSE(deep_outcome.error().cause.empty());

  // The same depth as text is handed on unread, exactly as sent.
  auto text = std::async(std::launch::async,
                         [this] { return connection.call_text("DOM.getDocument", {}); });
  const uint64_t text_id = peer.read_command()["id"];
  peer.reply(text_id, "{\"root\":" + nested + "}");
  peer.reply(text_id, "{}");  // a second reply for one id: dropped
  const auto document = text.get();
  ASSERT_TRUE(document.ok()) << document.error().full_text();
  EXPECT_EQ(*document, "{\"root\":" + nested + "}");

  auto later = call_async("Browser.getVersion");
  peer.reply(peer.read_command()["id"], "{}");
  EXPECT_EQ(outcome(later.get()), "{}");
  // None of the bad input has cost the connection itself, as the plain call just above also shows.
  EXPECT_FALSE(connection.closed());
}

TEST_F(CdpFixture, EventsGoToTheirSessionsStream) {
  auto browser_events = connection.subscribe("");
  auto first = connection.subscribe("S1");
  // A session has one stream at a time: subscribing again ends the earlier stream, whose next then
  // returns nullopt instead of waiting.
  auto replaced = connection.subscribe("S1");
  connection.unsubscribe("nobody");
  EXPECT_EQ(first.next({}), std::nullopt);  // ended by the second subscription
  peer.write_message(R"({"method":"Target.targetCreated","params":{"targetInfo":{}}})");
  peer.write_message(R"({"method":"Page.frameNavigated","params":{"n":1},"sessionId":"S1"})");
  // The method is a number, so the event is dropped; the stream goes from n = 1 straight to n = 2.
  peer.write_message(R"({"method":7,"params":{},"sessionId":"S1"})");
  peer.write_message(R"({"method":"Page.frameNavigated","params":{"n":2},"sessionId":"S1"})");
  // The stream subscribed under the empty name receives events that carry no sessionId.
  const auto created = browser_events.next({});
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->method, "Target.targetCreated");
  for (int n : {1, 2}) {
    const auto event = replaced.next({});
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->params["n"], n);
  }
  connection.unsubscribe("S1");
  EXPECT_EQ(replaced.next({}), std::nullopt);
}

// Names the events a stream wants and the params kept from each, with a length limit. The trailing
// true marks Network.started as lossy, so under a backlog it is given up at a lower bound than
// Page.kept.
const cdp::EventFilter kPageFilter({
    {"Page.kept", {{"url", cdp::Keep::text, 4096}}},
    {"Network.started", {{"requestId", cdp::Keep::text, 64}}, true},
});

TEST_F(CdpFixture, AFilteredStreamGetsOnlyWhatItReadsAndNothingElseIsHeld) {
  auto page = connection.subscribe("S1", &kPageFilter);
  const std::string huge(3'000'000, 'a');
  // Nobody handles this one: skipped as it comes, named by its head alone.
  peer.write_message(R"({"method":"Network.dataReceived","params":{"data":")" + huge +
                     R"("},"sessionId":"S1"})");
  // The url is far past its limit of 4096 and arrives as null, while the event itself is still
  // delivered; the param named other is not in the filter and goes.
  peer.write_message(R"({"method":"Page.kept","params":{"url":")" + huge +
                     R"(","other":1},"sessionId":"S1"})");
  // Here the size sits in a param the filter does not name, so it is discarded and the short url
  // survives.
  peer.write_message(R"({"method":"Page.kept","params":{"url":"https://a/","big":")" + huge +
                     R"("},"sessionId":"S1"})");
  peer.write_message(R"({"method":"Page.other","params":{},"sessionId":"S1"})");
  peer.write_message(R"({"method":"Network.started","params":{"requestId":"r"},"sessionId":"S1"})");
  std::vector<std::string> seen;
  // Three of the five messages reach the stream. next waits for an event, so asking for a fourth
  // would block.
  for (int i = 0; i < 3; ++i) {
    const auto event = page.next({});
    ASSERT_TRUE(event.has_value());
    seen.push_back(event->method + " " + event->params.dump());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"(Page.kept {"url":null})",
                                            R"(Page.kept {"url":"https://a/"})",
                                            R"(Network.started {"requestId":"r"})"}));
  // Taking the events gives their bytes back: the count returns to zero and does not creep up over
  // a stream's life.
  EXPECT_EQ(page.queued_bytes(), 0u);
}

TEST_F(CdpFixture, AStreamIsHeldToItsBoundAndItsBacklogGoesWithIt) {
  auto page = connection.subscribe("S1", &kPageFilter);
  const std::string request(1000, 'r');
  const std::string address(2000, 'u');
  // Far past both bounds, while nobody takes anything.
  const size_t sent = 3 * CdpEventStream::kMaxBytes / 2000;
  for (size_t i = 0; i < sent; ++i) {
    peer.write_message(R"({"method":"Network.started","params":{"requestId":")" + request +
                       R"("},"sessionId":"S1"})");
    peer.write_message(R"({"method":"Page.kept","params":{"url":")" + address +
                       R"("},"sessionId":"S1"})");
  }
  // The reader went on to the end: a reply after the flood is matched.
  auto after = call_async("Browser.getVersion");
  // This reply is also a barrier. The reader takes messages in order, so once it is matched the
  // whole flood has been through the stream and the counts below are settled.
  const uint64_t id = peer.read_command()["id"];
  peer.reply(id, "{}");
  ASSERT_TRUE(after.get().ok());
  EXPECT_GT(page.dropped(), 0u);
  EXPECT_LE(page.queued_bytes(), CdpEventStream::kMaxBytes);
  size_t started = 0, kept = 0;
  // Loops on the byte count and not on next, which would wait for another event once the backlog
  // is empty.
  while (page.queued_bytes() > 0) {
    const auto event = page.next({});
    ASSERT_TRUE(event.has_value());
    if (event->method == "Network.started") ++started;
    if (event->method == "Page.kept") ++kept;
  }
  // Lossy events stop at the first bound; the others go on to the second.
  EXPECT_LE(started * 1000, CdpEventStream::kLossyBytes + 2000);
  EXPECT_GT(kept, started);
  // Events that are not lossy are bounded too: some of them were dropped at the second bound.
  EXPECT_LT(kept, sent);

  // A stream that ends drops what still waits in it.
  for (int i = 0; i < 50; ++i)
    peer.write_message(R"({"method":"Page.kept","params":{"url":"x"},"sessionId":"S1"})");
  // A barrier again, so that the 50 events are known to be queued before the stream is ended.
  auto sync = call_async("Browser.getVersion");
  peer.reply(peer.read_command()["id"].get<uint64_t>(), "{}");
  ASSERT_TRUE(sync.get().ok());
  EXPECT_GT(page.queued_bytes(), 0u);
  connection.unsubscribe("S1");
  EXPECT_EQ(page.queued_bytes(), 0u);
  EXPECT_EQ(page.next({}), std::nullopt);
}

TEST_F(CdpFixture, APeerThatClosesMidMessageEndsEveryCall) {
  auto events = connection.subscribe("");
  auto waiting = call_async("Page.navigate");
  (void)peer.read_command();
  // Half a reply and then the end of the pipe. The fragment must not be taken for an answer; the
  // call ends with the connection's own error, and so does the event stream.
  peer.write_raw(R"({"id":1,"resu)");
  peer.close_peer();
  EXPECT_EQ(outcome(waiting.get()), "the browser closed");
  EXPECT_EQ(events.next({}), std::nullopt);
  EXPECT_TRUE(connection.closed());
  // Once closed, neither a call nor a command without reply uses up an id: both stop before
  // anything is encoded for sending.
  const uint64_t before = connection.next_id();
  EXPECT_EQ(outcome(connection.call("Browser.getVersion", {})), "the browser closed");
  EXPECT_EQ(connection.next_id(), before);
  connection.send_no_reply("Fetch.continueRequest", {});
  EXPECT_EQ(connection.next_id(), before);
}

TEST_F(CdpFixture, ACallOnATabWhoseTargetWentEndsAtOnce) {
  // Three calls wait at once: on S1, on S2 and on the browser itself. The detach of S1 may end the
  // first alone.
  auto on_tab = call_async("Runtime.evaluate", Json::object(), "S1");
  (void)peer.read_command();
  auto on_other = call_async("Runtime.evaluate", Json::object(), "S2");
  const uint64_t other_id = peer.read_command()["id"];
  auto on_browser = call_async("Target.getTargets");
  const uint64_t browser_id = peer.read_command()["id"];
  // Hostile and unrelated detaches end nothing.
  for (const char* params :
       {R"({})", R"({"sessionId":7})", R"({"sessionId":""})", R"({"sessionId":"S9"})", R"([1])"})
    peer.write_message(std::string(R"({"method":"Target.detachedFromTarget","params":)") + params +
                       "}");
  // A real wait of 50 ms, which gives the reader time to take the five detaches above before the
  // call is found still waiting.
  EXPECT_EQ(on_tab.wait_for(50ms), std::future_status::timeout);
  peer.write_message(
      R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S1","targetId":"T1"}})");
  // No time passes on the fake clock: the call ends on the detach alone.
  if (on_tab.wait_for(10s) != std::future_status::ready) {
    connection.close();  // ends the waiting call, so that the case can end
    FAIL() << "the call did not end when its tab's target went";
  }
  EXPECT_EQ(outcome(on_tab.get()), "the tab was closed");
  // The other two calls are still open after the detach and take their replies as usual.
  EXPECT_EQ(on_other.wait_for(0s), std::future_status::timeout);
  peer.reply(other_id, "{}");
  peer.reply(browser_id, "{}");
  EXPECT_EQ(outcome(on_other.get()), "{}");
  EXPECT_EQ(outcome(on_browser.get()), "{}");
}

TEST(CdpSplitter, AMessagePastTheCapKeepsOnlyItsHead) {
  constexpr size_t kCap = 100;
  // 320 bytes in all: 18 before the x's, 300 of them and 2 after, well past the cap of 100. Its id
  // stands at the front, so the head that is kept can still tell which call it answers.
  const std::string big_reply = "{\"id\":7,\"result\":\"" + std::string(300, 'x') + "\"}";
  const std::string big_event = "{\"method\":\"E\",\"params\":\"" + std::string(300, 'y') + "\"}";
  // Five messages, each ended by a NUL byte: small, too big, too big, exactly the cap, small. The
  // last one shows that the splitter finds its place again after skipping.
  const std::string stream = "{\"id\":1}" + std::string(1, '\0') + big_reply +
                             std::string(1, '\0') + big_event + std::string(1, '\0') +
                             std::string(kCap, 'z') + std::string(1, '\0') + "{\"id\":2}" +
                             std::string(1, '\0');
  // Whole, byte by byte, and in pieces that straddle every boundary.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}, size_t{64}}) {
    MessageSplitterProbe probe{kCap};
    for (size_t at = 0; at < stream.size(); at += piece) {
      probe.splitter.feed(std::string_view(stream).substr(at, piece), probe.pieces);
      // Checked after each feed, so a long message must be given up while it is still arriving,
      // not once it is complete.
      EXPECT_LE(probe.splitter.partial_size(), kCap);
    }
    ASSERT_EQ(probe.pieces.size(), 5u) << piece;
    EXPECT_EQ(probe.pieces[0].text, "{\"id\":1}");
    EXPECT_TRUE(probe.pieces[1].skipped);
    // A skipped message is handed on as its first kSkippedHeadBytes bytes, however the stream was
    // cut up.
    EXPECT_EQ(probe.pieces[1].text, big_reply.substr(0, cdp::kSkippedHeadBytes));
    EXPECT_TRUE(probe.pieces[2].skipped);
    // Exactly the cap still fits.
    EXPECT_FALSE(probe.pieces[3].skipped);
    EXPECT_EQ(probe.pieces[3].text.size(), kCap);
    EXPECT_EQ(probe.pieces[4].text, "{\"id\":2}");
    EXPECT_FALSE(probe.pieces[4].skipped);
  }
}

TEST(CdpSplitter, TheIdOfASkippedReply) {
  // The id counts when it is the first key and a plain whole number with something after it to
  // show where it ends; spaces are allowed. Signs, fractions, leading zeros and numbers too large
  // for 64 bits give nullopt, and so does an id after another key, since a real head may stop
  // before reaching it.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"{\"id\":12,\"result\":{\"nodes\":[", 12},
      {" { \"id\" : 12 ,", 12},
      {"{\"id\":12", std::nullopt},  // the number may go on past the head
      {"{\"id\":-1,", std::nullopt},
      {"{\"id\":1.5,", std::nullopt},
      {"{\"id\":012,", std::nullopt},
      {"{\"id\":99999999999999999999999,", std::nullopt},
      {"{\"method\":\"Page.frameNavigated\",\"params\":{", std::nullopt},
      {"{\"result\":{},\"id\":3,", std::nullopt},
      {"", std::nullopt},
      {"[1,", std::nullopt},
  };
  for (const auto& [head, id] : cases) EXPECT_EQ(cdp::skipped_reply_id(head), id) << head;
}

TEST(CdpCap, AMessagePastTheCapFailsOnlyTheCallItAnswers) {
  log::silence_stderr();
  auto clock = std::make_shared<FakeCdpClock>();
  ScriptedPeer peer;
  // 65536 bytes, given to the connection as its cap in place of the default; this is why the case
  // builds its own connection and does not use the fixture.
  constexpr size_t kCap = 64 << 10;
  CdpConnection connection{peer.to_browser(), peer.from_browser(), clock, kCap};
  auto events = connection.subscribe("S");
  auto big = std::async(std::launch::async, [&] {
    return connection.call("Accessibility.getFullAXTree", Json::object(), "S");
  });
  const uint64_t big_id = peer.read_command()["id"];
  auto other = std::async(std::launch::async,
                          [&] { return connection.call("Browser.getVersion", Json::object()); });
  const uint64_t other_id = peer.read_command()["id"];

  // An event past the cap is dropped; the reply past it fails its call.
  peer.write_message(R"({"method":"Page.loadEventFired","params":{"pad":")" +
                     std::string(3 * kCap, 'p') + R"("},"sessionId":"S"})");
  // About five times the cap. The id is read from the head of the skipped reply, so this call can
  // fail at once instead of waiting for its timeout.
  peer.reply(big_id, R"({"nodes":[")" + std::string(5 * kCap, 'n') + R"("]})");
  const auto failed = big.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, kPageTooLarge);
  EXPECT_NE(failed.error().full_text().find("Accessibility.getFullAXTree"), std::string::npos);

  peer.write_message(R"({"method":"Page.frameNavigated","params":{},"sessionId":"S"})");
  // The first event to come out is the one sent after the oversized event, which shows that the
  // large one was dropped and did not end the stream.
  const auto event = events.next({});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->method, "Page.frameNavigated");
  peer.reply(other_id, R"({"product":"Chrome"})");
  EXPECT_EQ(outcome(other.get()), R"({"product":"Chrome"})");
  EXPECT_FALSE(connection.closed());
  auto again = std::async(std::launch::async,
                          [&] { return connection.call("Browser.getVersion", Json::object()); });
  peer.reply(peer.read_command()["id"], "{}");
  EXPECT_EQ(outcome(again.get()), "{}");
  log::set_stderr_level(log::Level::info);
}

TEST(CdpSplitter, AReplyPastItsCallsOwnLimitIsSkippedAsItComes) {
  constexpr size_t kCap = 4096;
  // Id 7 may bring 200 bytes, any other message the whole cap.
  const auto limit_of = [](std::string_view head) -> size_t {
    // Stands in for the connection's lookup of a call's own limit: it sees the head of a message
    // and answers with the bytes that message may bring. A head without a readable id, such as an
    // event's, gets the whole cap.
    return cdp::skipped_reply_id(head) == std::optional<uint64_t>(7) ? 200 : kCap;
  };
  // 120 bytes, within the 200 allowed to id 7, so the same id passes here and is skipped in the
  // next message of 1020 bytes.
  const std::string small_reply = "{\"id\":7,\"result\":\"" + std::string(100, 'a') + "\"}";
  const std::string capped_reply = "{\"id\":7,\"result\":\"" + std::string(1000, 'x') + "\"}";
  const std::string other_reply = "{\"id\":8,\"result\":\"" + std::string(1000, 'o') + "\"}";
  const std::string event = "{\"method\":\"E\",\"params\":\"" + std::string(1000, 'e') + "\"}";
  const std::string nul(1, '\0');
  const std::string stream =
      small_reply + nul + capped_reply + nul + other_reply + nul + event + nul + "{}" + nul;
  for (size_t piece : {stream.size(), size_t{1}, size_t{13}, size_t{64}}) {
    cdp::MessageSplitter splitter(kCap, limit_of);
    std::vector<cdp::Piece> pieces;
    for (size_t at = 0; at < stream.size(); at += piece) {
      splitter.feed(std::string_view(stream).substr(at, piece), pieces);
      // Never more of the capped reply than its limit and a read's worth.
      EXPECT_LE(splitter.partial_size(), 1100u);
    }
    ASSERT_EQ(pieces.size(), 5u) << piece;
    EXPECT_EQ(pieces[0].text, small_reply);
    EXPECT_TRUE(pieces[1].skipped);
    // Skipping under a call's own limit leaves the same head as skipping under the cap.
    EXPECT_EQ(pieces[1].text, capped_reply.substr(0, cdp::kSkippedHeadBytes));
    EXPECT_EQ(pieces[2].text, other_reply);
    EXPECT_EQ(pieces[3].text, event);
    EXPECT_EQ(pieces[4].text, "{}");
    for (size_t i : {0, 2, 3, 4}) EXPECT_FALSE(pieces[i].skipped) << i;
  }
}

TEST(CdpCap, EachCallHoldsItsOwnReplyToTheLimitItAskedFor) {
  log::silence_stderr();
  auto clock = std::make_shared<FakeCdpClock>();
  ScriptedPeer peer;
  CdpConnection connection{peer.to_browser(), peer.from_browser(), clock};
  // 16384 bytes, passed as the last argument of call; the connection keeps its default cap, which
  // the large reply below stays under.
  constexpr size_t kAsked = 16 << 10;
  auto capped = std::async(std::launch::async, [&] {
    return connection.call("Accessibility.getChildAXNodes", Json::object(), "S", {},
                           CdpConnection::kCallLimit, kAsked);
  });
  const uint64_t capped_id = peer.read_command()["id"];
  auto plain = std::async(std::launch::async,
                          [&] { return connection.call("Runtime.evaluate", Json::object(), "S"); });
  const uint64_t plain_id = peer.read_command()["id"];
  // The same large reply to both: only the call that asked for less fails.
  const std::string large = R"({"nodes":[")" + std::string(4 * kAsked, 'n') + R"("]})";
  peer.reply(capped_id, large);
  peer.reply(plain_id, large);
  const auto failed = capped.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, kPageTooLarge);
  // The text gives the limit the call asked for, not the connection's cap: 16 << 10 bytes reads as
  // 16 KiB.
  EXPECT_NE(failed.error().full_text().find("passed its 16 KiB limit"), std::string::npos)
      << failed.error().full_text();
  const auto read = plain.get();
  ASSERT_TRUE(read.ok()) << read.error().full_text();
  // The call without a limit of its own gets the same reply whole, with its 65536 characters.
  EXPECT_EQ((*read)["nodes"][0].get<std::string>().size(), 4 * kAsked);
  // A reply within the limit is read as any other.
  auto within = std::async(std::launch::async, [&] {
    return connection.call("Accessibility.getChildAXNodes", Json::object(), "S", {},
                           CdpConnection::kCallLimit, kAsked);
  });
  peer.reply(peer.read_command()["id"], R"({"nodes":[]})");
  EXPECT_EQ(outcome(within.get()), R"({"nodes":[]})");
  EXPECT_FALSE(connection.closed());
  log::set_stderr_level(log::Level::info);
}

}  // namespace
}  // namespace qm::browser::cdp_test
