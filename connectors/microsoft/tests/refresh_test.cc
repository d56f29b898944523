// The token refresh over the real HTTP client and the fake Microsoft over
// TLS, with an in-memory keychain: each stored state's token or sentence,
// the one lock of all Microsoft credential work counted at the fake, and
// rotation with a write the keychain refuses.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/random.h"
#include "connectors_common/http.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/state.h"
#include "fake_microsoft/fake_microsoft.h"
#include "keys/split_secret.h"

namespace qm::connectors::microsoft::refresh_test {
namespace {

using qm::testing::FakeMicrosoft;
using Op = keys::MemoryKeychain::Op;
using namespace std::chrono_literals;

constexpr const char* kDash = "\xE2\x80\x94";

// Each case uses account ids of its own, since the cache and the record of
// disconnected accounts live for the whole process.
class MicrosoftRefresh : public ::testing::Test {
 public:
  void SetUp() override {
    configure_connector_trust({qm::testing::shared_test_certificates().ca_pem, {}});
    settings_.client_id = FakeMicrosoft::kClientId;
    settings_.authority = fake_.base_url() + kAuthorityPath;
    settings_.graph_root = fake_.base_url() + kGraphPath;
  }
  void TearDown() override {
    for (const auto& id : ids_) {
      forget_token(id);
      disconnected_microsoft_accounts().forget(id);
    }
  }
  // A new account with a live refresh token in the keychain.
  std::string account(size_t token_length = 40) {
    const std::string id = "OID-" + random_hex(4) + ".Tenant";
    ids_.push_back(id);
    store_token(id, fake_.mint_refresh_token(token_length));
    return id;
  }
  void store_token(const std::string& id, const std::string& token) {
    ASSERT_TRUE(keys::split_secret_set(*keychain_, kKeychainService, id, token).ok());
  }
  std::optional<std::string> stored(const std::string& id) {
    auto got = keys::split_secret_get(*keychain_, kKeychainService, id);
    return got.ok() ? *got : std::nullopt;
  }
  void behave(const std::function<void(FakeMicrosoft::Behaviour&)>& change) {
    auto b = fake_.behaviour();
    change(b);
    fake_.set(b);
  }
  // A new account whose access tokens the fake tells apart by its id.
  std::string own_account() {
    const std::string id = "OID-" + random_hex(4) + ".Tenant";
    ids_.push_back(id);
    behave([&](auto& b) { b.identity.profile_id = id; });
    store_token(id, fake_.mint_refresh_token());
    return id;
  }
  MicrosoftConnector connector() { return MicrosoftConnector(settings_, keychain_, runtime_); }
  using Answer = Result<std::string, MicrosoftError>;
  using Caller = std::shared_ptr<Pending<Answer>>;
  // Each call asks for its account's token on a long task, the test holding
  // the token lock: the first caller of each account is queued for it
  // before the next call starts (the others wait for that caller's
  // refresh). `stops[i]` is the i-th call's stop.
  std::vector<Caller> start_calls(const MicrosoftConnector& on,
                                  const std::vector<std::string>& calls,
                                  const std::vector<CancellationToken>& stops = {}) {
    std::vector<Caller> callers;
    std::set<std::string> leading;
    for (size_t i = 0; i < calls.size(); ++i) {
      const CancellationToken stop = i < stops.size() ? stops[i] : CancellationToken();
      callers.push_back(
          runtime_.long_task([&on, id = calls[i], stop] { return on.access_token(id, stop); }));
      if (leading.insert(calls[i]).second && !queued(leading.size())) {
        ADD_FAILURE() << "the first caller of " << calls[i] << " never waited for the lock";
      }
    }
    return callers;
  }
  // Whether `n` waiters are queued for the token lock within ten seconds.
  static bool queued(size_t n) {
    for (int i = 0; i < 10000 && microsoft_token_lock().waiting() < n; ++i)
      std::this_thread::sleep_for(1ms);
    return microsoft_token_lock().waiting() >= n;
  }
  static Answer answer(const Caller& caller) {
    auto outcome = caller->wait();
    if (!outcome.ok()) return Err(MicrosoftError("the caller's task did not finish"));
    return std::move(outcome).value();
  }
  // The calls started at once behind the held lock, then let go; their
  // answers in their order.
  std::vector<Answer> at_once(const std::vector<std::string>& calls) {
    const MicrosoftConnector on = connector();
    auto held = microsoft_token_lock().acquire({});
    const auto callers = start_calls(on, calls);
    held.reset();
    std::vector<Answer> answers;
    for (const auto& caller : callers) answers.push_back(answer(caller));
    return answers;
  }
  size_t posts() const { return fake_.count(FakeMicrosoft::kTokenPath); }
  // The next `times` token replies, each after `delay`.
  void slow_token_replies(int times, std::chrono::milliseconds delay = 300ms) {
    qm::testing::Fault slow;
    slow.kind = qm::testing::FaultKind::delay_head;
    slow.delay = delay;
    slow.times = times;
    fake_.http().fault("POST", FakeMicrosoft::kTokenPath, slow);
  }

  FakeMicrosoft fake_;
  MicrosoftSettings settings_;
  std::shared_ptr<keys::MemoryKeychain> keychain_ = std::make_shared<keys::MemoryKeychain>();
  Runtime runtime_{2, 2};
  std::vector<std::string> ids_;
};

TEST_F(MicrosoftRefresh, EachStoredStateGivesItsTokenOrItsSentence) {
  struct Case {
    const char* name;
    std::function<void(MicrosoftRefresh&, const std::string& id)> arrange;
    std::string expected;  // "token" for a fresh one, else the token or the sentence
    size_t posts;
    bool cached = false;  // a token is cached afterwards
  };
  const std::vector<Case> cases = {
      {"redeemed, then cached", [](auto&, auto&) {}, "token", 1, true},
      {"cached under the lower-cased id",
       [](auto&, const std::string& id) { cache_microsoft_token(lower_key(id), "cached", 3600); },
       "cached", 0, true},
      {"cached, at the margin",
       [](auto&, const std::string& id) { cache_microsoft_token(id, "stale", 60); }, "token", 1,
       true},
      {"missing",
       [](MicrosoftRefresh& t, const std::string& id) {
         (void)keys::split_secret_delete(*t.keychain_, kKeychainService, id);
       },
       std::string("the Microsoft refresh token for @ is missing from the OS keychain ") + kDash +
           " reconnect that account under Connections",
       0},
      {"a split entry cut short",
       [](MicrosoftRefresh& t, const std::string& id) {
         t.store_token(id, std::string(3000, 'r'));
         (void)t.keychain_->remove(kKeychainService, keys::part_entry_name(id, 2));
       },
       std::string("the Microsoft refresh token for @ is missing from the OS keychain ") + kDash +
           " reconnect that account under Connections",
       0},
      {"keychain unreadable",
       [](MicrosoftRefresh& t, auto&) { t.keychain_->fail(Op::kGet, "the keyring is locked"); },
       "could not read the OS keychain", 0},
      {"refused as invalid_grant",
       [](MicrosoftRefresh& t, const std::string& id) { t.store_token(id, "revoked-token"); },
       std::string("Microsoft rejected the stored credentials (AADSTS70000: The provided grant has "
                   "expired or was revoked.) ") +
           kDash + " disconnect and reconnect",
       1},
      {"an HTML 500",
       [](MicrosoftRefresh& t, auto&) { t.behave([](auto& b) { b.token_html_status = 500; }); },
       "Microsoft token endpoint returned 500 Internal Server Error: unknown_error ", 1},
      {"disconnected",
       [](auto&, const std::string& id) { disconnected_microsoft_accounts().mark(lower_key(id)); },
       "the Microsoft account @ was disconnected. Ask the user to reconnect it under Connections; "
       "no other account was used",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_->fail(Op::kGet, std::nullopt);
    const std::string id = account();
    const std::string before = *stored(id);
    c.arrange(*this, id);
    const size_t posts_before = posts();
    auto token = connector().access_token(id);
    std::string expected = c.expected;
    if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, id);
    if (c.expected == "token") {
      ASSERT_TRUE(token.ok()) << token.error().text();
      EXPECT_EQ(*token, fake_.access_tokens().back());
    } else {
      EXPECT_EQ(token.ok() ? *token : token.error().message, expected);
    }
    EXPECT_EQ(posts() - posts_before, c.posts);
    EXPECT_EQ(cached_microsoft_token(id).has_value(), c.cached);
    // Without rotation the entry stays as it was.
    if (c.posts == 1 && c.cached) {
      EXPECT_EQ(stored(id), before);
    }
  }
  // No registration: said before anything else.
  MicrosoftSettings none = settings_;
  none.client_id = " ";
  auto token = MicrosoftConnector(none, keychain_, runtime_).access_token(account());
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message, kNotSetUp);
}

TEST_F(MicrosoftRefresh, TheSameTokenGivenBackIsNotWritten) {
  const std::string id = account();
  const int sets = keychain_->calls(Op::kSet);
  auto token = connector().access_token(id);
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_EQ(keychain_->calls(Op::kSet), sets);
}

TEST_F(MicrosoftRefresh, OneAccountTwiceAtOnceMakesOnePostAndSharesItsToken) {
  const std::string id = account();
  slow_token_replies(1);
  auto first = std::async(std::launch::async, [&] { return connector().access_token(id); });
  auto second = std::async(std::launch::async, [&] { return connector().access_token(id); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(MicrosoftRefresh, TwoAccountsMakeTwoPostsThatNeverOverlap) {
  const std::string one = account(), two = account();
  slow_token_replies(2);
  auto first = std::async(std::launch::async, [&] { return connector().access_token(one); });
  auto second = std::async(std::launch::async, [&] { return connector().access_token(two); });
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(fake_.http().most_in_flight(), 1u);
}

TEST_F(MicrosoftRefresh, ManyCallersOfEachAccountMakeOnePostEachAndGetThatAccountsToken) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(own_account());
  std::vector<std::string> calls;
  for (int i = 0; i < 40; ++i) calls.push_back(ids[i % ids.size()]);
  const auto answers = at_once(calls);
  EXPECT_EQ(posts(), ids.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i]);
    ASSERT_TRUE(answers[i].ok()) << answers[i].error().text();
    EXPECT_EQ(fake_.access_token_owner(*answers[i]), calls[i]);
    EXPECT_EQ(cached_microsoft_token(calls[i]), *answers[i]);
  }
}

// The first caller of `first` is handed the lock and runs the refresh of
// `second` after its own: the other caller of `first` takes that account's
// token while `second`'s is still awaited (its reply comes long after).
TEST_F(MicrosoftRefresh, TheFollowersOfTheHoldersAccountTakeItsTokenBeforeTheRefreshesBehindIt) {
  const std::string first = own_account(), second = own_account();
  // `first`'s reply comes late enough for its second caller to follow it.
  slow_token_replies(1);
  slow_token_replies(1, 1000ms);
  const MicrosoftConnector on = connector();
  auto held = microsoft_token_lock().acquire({});
  const auto callers = start_calls(on, {first, second, first});
  held.reset();
  const Answer follower = answer(callers[2]);
  EXPECT_FALSE(cached_microsoft_token(second));
  ASSERT_TRUE(follower.ok()) << follower.error().text();
  EXPECT_EQ(fake_.access_token_owner(*follower), first);
  const Answer leader = answer(callers[0]), behind = answer(callers[1]);
  ASSERT_TRUE(leader.ok() && behind.ok());
  EXPECT_EQ(*leader, *follower);
  EXPECT_EQ(fake_.access_token_owner(*behind), second);
  EXPECT_EQ(posts(), 2u);
}

TEST_F(MicrosoftRefresh, AFailedRefreshReachesEveryCallerOfItsAccountAndNoOther) {
  const std::string revoked = own_account(), one = own_account(), two = own_account();
  store_token(revoked, "revoked-token");
  const std::vector<std::string> calls = {revoked, one, two, revoked, one, two, revoked};
  const auto answers = at_once(calls);
  // One refused post for the revoked account, shared by its three callers.
  EXPECT_EQ(posts(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    if (calls[i] == revoked) {
      ASSERT_FALSE(answers[i].ok());
      EXPECT_EQ(answers[i].error().message.rfind("Microsoft rejected the stored credentials", 0),
                0u);
    } else {
      ASSERT_TRUE(answers[i].ok()) << answers[i].error().text();
      EXPECT_EQ(fake_.access_token_owner(*answers[i]), calls[i]);
    }
  }
}

// The first caller of `stopped` stops while it waits for the lock: it is
// answered at once, without a request, and the caller behind it, which did
// not stop, takes a turn of its own.
TEST_F(MicrosoftRefresh, AStopWhileWaitingEndsThatCallerWithoutItsRequest) {
  const std::string stopped = own_account(), other = own_account();
  const MicrosoftConnector on = connector();
  CancellationSource stop;
  auto held = microsoft_token_lock().acquire({});
  const auto callers = start_calls(on, {stopped, other, stopped}, {stop.token()});
  stop.cancel();
  const auto first = answer(callers[0]);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "the token refresh was stopped");
  held.reset();
  for (const size_t i : {size_t{1}, size_t{2}}) {
    const auto later = answer(callers[i]);
    ASSERT_TRUE(later.ok()) << later.error().text();
    EXPECT_EQ(fake_.access_token_owner(*later), i == 1 ? other : stopped);
  }
  EXPECT_EQ(posts(), 2u);
}

// Each round's refreshes redeem what the round before stored: a rotated
// token not written before its account's next refresh would be refused.
TEST_F(MicrosoftRefresh, RotatedTokensAreStoredBeforeTheirAccountsNextRefresh) {
  behave([](auto& b) { b.rotate = true; });
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(own_account());
  std::vector<std::string> calls;
  for (int i = 0; i < 12; ++i) calls.push_back(ids[i % ids.size()]);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const auto& id : ids) forget_token(id);
    const size_t before = posts();
    const auto answers = at_once(calls);
    EXPECT_EQ(posts() - before, ids.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      ASSERT_TRUE(answers[i].ok()) << answers[i].error().text();
      EXPECT_EQ(fake_.access_token_owner(*answers[i]), calls[i]);
    }
    const auto live = fake_.live_refresh_tokens();
    for (const auto& id : ids) {
      ASSERT_TRUE(stored(id));
      EXPECT_EQ(live.count(*stored(id)), 1u);
    }
  }
}

TEST_F(MicrosoftRefresh, AWaiterLeavesTheQueueWhenDisconnectedOrGivenUp) {
  for (bool give_up : {false, true}) {
    SCOPED_TRACE(give_up ? "given up" : "disconnected");
    const std::string id = account();
    auto held = microsoft_token_lock().acquire({});
    ASSERT_TRUE(held);
    CancellationSource caller;
    auto waiter = std::async(std::launch::async,
                             [&] { return connector().access_token(id, caller.token()); });
    while (microsoft_token_lock().waiting() == 0) std::this_thread::sleep_for(1ms);
    if (give_up) {
      caller.cancel();
      auto answer = waiter.get();
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(microsoft_token_lock().waiting(), 0u);
      held.reset();
    } else {
      disconnected_microsoft_accounts().mark(lower_key(id));
      held.reset();
      auto answer = waiter.get();
      ASSERT_FALSE(answer.ok());
      EXPECT_NE(answer.error().message.find(" was disconnected."), std::string::npos);
    }
    EXPECT_EQ(posts(), 0u);
    // The lock is free again.
    EXPECT_TRUE(microsoft_token_lock().acquire({}));
  }
}

TEST_F(MicrosoftRefresh, ARotatedTokenIsStoredBeforeItsAccessTokenIsUsed) {
  behave([](auto& b) { b.rotate = true; });
  const std::string id = account();
  const std::string old = *stored(id);
  auto token = connector().access_token(id);
  ASSERT_TRUE(token.ok()) << token.error().text();
  const auto live = fake_.live_refresh_tokens();
  ASSERT_EQ(live.count(old), 0u);
  ASSERT_TRUE(stored(id));
  EXPECT_EQ(live.count(*stored(id)), 1u);
}

// Microsoft has replaced the token when the write fails, whole or cut
// short between the parts of a split one: the unsaved one is kept and
// redeemed, and written, at the next refresh.
TEST_F(MicrosoftRefresh, AfterARefusedRotationWriteTheKeptTokenIsRedeemed) {
  struct Case {
    const char* name;
    size_t length;
    int failing_set;  // which write of the rotation fails
  };
  for (const Case& c : {Case{"whole", 40, 1}, Case{"cut short", 3000, 2}}) {
    SCOPED_TRACE(c.name);
    behave([&](auto& b) {
      b.rotate = true;
      b.refresh_token_length = c.length;
    });
    const std::string id = account(c.length);
    keychain_->fail_after(Op::kSet, c.failing_set, "the keyring is locked");
    auto token = connector().access_token(id);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message,
              "could not store Microsoft's new refresh token in the OS keychain");
    EXPECT_FALSE(cached_microsoft_token(id));
    const auto live = fake_.live_refresh_tokens();
    const auto left = stored(id);
    EXPECT_TRUE(!left || live.count(*left) == 0);

    token = connector().access_token(id);
    ASSERT_TRUE(token.ok()) << token.error().text();
    ASSERT_TRUE(stored(id));
    EXPECT_EQ(fake_.live_refresh_tokens().count(*stored(id)), 1u);
    forget_token(id);
    // What is written is what the keychain now holds.
    EXPECT_TRUE(connector().access_token(id).ok());
  }
}

}  // namespace
}  // namespace qm::connectors::microsoft::refresh_test
