/*
 * Follows a signed-in session against a fake pool, a memory keychain and a clock that is moved by
 * hand. A token is served from memory while it is fresh, renewed once for all waiting callers, and
 * wiped when the session ends; request counts tell an answer from memory from one over the
 * network. Failures are sorted by whether they end the session: a revoked refresh token or a
 * missing secret does, while a service error, an unreadable reply or a stall leaves the identity
 * stored for another try. SessionLock and FreshToken are also checked alone, with threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "account/fresh_token.h"
#include "account_fixture.h"

namespace qm::account::session_test {

using fixture::AccountFixture;
using Ops = std::vector<std::string>;

class AccountSession : public AccountFixture {};

TEST_F(AccountSession, FreshTokenFromMemoryUntilThreeHundredSecondsAreLeft) {
  sign_in("a@example.com");
  const size_t before = cognito_.http().request_count();
  auto first = service_->refresh({});
  ASSERT_TRUE(first.ok());
  // Of the token's 3600 seconds 301 are left, so memory still answers. One second more leaves 300,
  // and that boundary already counts as stale.
  advance(std::chrono::seconds(3600 - 301));
  EXPECT_EQ(*service_->refresh({}), *first);
  EXPECT_EQ(cognito_.http().request_count(), before);
  advance(std::chrono::seconds(1));  // exactly 300 left
  auto renewed = service_->refresh({});
  ASSERT_TRUE(renewed.ok()) << renewed.error().text();
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(cognito_.http().request_count(), before + 1);
  EXPECT_EQ(cognito_.bodies("InitiateAuth").back()["AuthFlow"], "REFRESH_TOKEN_AUTH");
}

// Whether `object`'s own bytes hold `secret` anywhere.
template <class T>
bool holds(const T& object, std::string_view secret) {
  // Only the object's own sizeof(T) bytes are searched, and pointers are not followed, so text
  // kept on the heap would be missed. That is why callers first check that a token is found:
  // without it, a later "not found" would prove nothing.
  const std::string_view bytes(reinterpret_cast<const char*>(&object), sizeof(T));
  return bytes.find(secret) != std::string_view::npos;
}

// The held token leaves memory with the session, not just its reach: a
// cleared store, or a shorter token after a long one, keeps no byte of it.
TEST(FreshTokenStore, ClearingAndShorterTokensLeaveNoByteBehind) {
  FreshToken fresh;
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // Marked at both ends with a long run of q between them. Storing "short" overwrites just the
  // first five bytes by itself, so the tail and the run are gone only if the rest is wiped too.
  const std::string long_token = "eyJ-LONG-ACCESS-TOKEN-" + std::string(100, 'q') + "-TAIL-OF-IT";
  fresh.store(long_token, later);
  ASSERT_TRUE(holds(fresh, "TAIL-OF-IT"));
  fresh.store("short", later);
  EXPECT_EQ(fresh.read(std::chrono::steady_clock::now()), "short");
  EXPECT_FALSE(holds(fresh, "TAIL-OF-IT"));
  EXPECT_FALSE(holds(fresh, "qqqqqqqq"));
  fresh.store(long_token, later);
  fresh.clear();
  EXPECT_EQ(fresh.read(std::chrono::steady_clock::now()), std::nullopt);
  EXPECT_FALSE(holds(fresh, "eyJ-LONG"));
  EXPECT_FALSE(holds(fresh, "TAIL-OF-IT"));
}

TEST_F(AccountSession, SignOutWipesTheHeldAccessToken) {
  sign_in("a@example.com");
  auto token = service_->refresh({});
  ASSERT_TRUE(token.ok());
  // A search for empty text succeeds in any object, so a very short token would make the checks
  // below meaningless.
  ASSERT_GE(token->size(), 6u);
  const std::string head = *token;
  ASSERT_TRUE(holds(*service_, head));
  ASSERT_TRUE(service_->sign_out_command({}).ok());
  EXPECT_FALSE(holds(*service_, head));
  EXPECT_FALSE(service_->held_session({}).has_value());
}

TEST_F(AccountSession, AfterARestartTheFirstRequestRefreshesWithTheStoredAddress) {
  // A refresh token this long is split over several keychain entries, so the restarted service
  // also has to join it correctly.
  cognito_.set_refresh_token_length(3000);
  sign_in("a@example.com");
  // A new service over the same store and keychain stands for a restart: the token in memory is
  // gone, but the stored identity and secret remain.
  make_service();
  const size_t before = cognito_.http().request_count();
  auto token = service_->refresh({});
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_EQ(cognito_.http().request_count(), before + 1);
  EXPECT_TRUE(cognito_.live_access_token(*token));
  EXPECT_EQ(service_->held_session({})->email, "a@example.com");
  EXPECT_EQ(cognito_.bodies("InitiateAuth").back()["AuthParameters"]["REFRESH_TOKEN"],
            cognito_.refresh_token_of("a@example.com"));
}

TEST_F(AccountSession, TenCallersOnAStaleTokenMakeOneRequest) {
  sign_in("a@example.com");
  advance(std::chrono::seconds(3600));
  const size_t before = cognito_.http().request_count();
  std::vector<std::string> tokens(10);
  {
    // The threads join when this scope closes, so the tokens are read only after all ten have
    // finished. Each thread writes its own slot, which is why the vector needs no lock. Callers
    // that waited must take the token the first one fetched and not ask again.
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < tokens.size(); ++i)
      callers.emplace_back([&, i] { tokens[i] = service_->refresh({}).value_or("failed"); });
  }
  EXPECT_EQ(cognito_.http().request_count(), before + 1);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
  EXPECT_TRUE(cognito_.live_access_token(tokens[0]));
}

TEST_F(AccountSession, RotationReplacesTheSecretUnderTheSameSub) {
  sign_in("a@example.com");
  const std::string old = cognito_.refresh_token_of("a@example.com");
  cognito_.set_rotate_refresh(true);
  advance(std::chrono::seconds(3600));
  ASSERT_TRUE(service_->refresh({}).ok());
  const std::string rotated = cognito_.refresh_token_of("a@example.com");
  EXPECT_NE(rotated, old);
  // The rotated secret has to be saved under the same key. If only memory had it, the next restart
  // would send the old one.
  EXPECT_EQ(session_keychain(keychain_)->get("sub-a@example.com")->value_or(""), rotated);
  // Without rotation the secret stays.
  cognito_.set_rotate_refresh(false);
  advance(std::chrono::seconds(3600));
  ASSERT_TRUE(service_->refresh({}).ok());
  EXPECT_EQ(session_keychain(keychain_)->get("sub-a@example.com")->value_or(""), rotated);
}

TEST_F(AccountSession, RevokedRefreshTokenEndsTheSessionOnce) {
  sign_in("a@example.com");
  cognito_.revoke_all();
  advance(std::chrono::seconds(3600));
  auto ended = service_->refresh({});
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(
      ended.error().to_json(),
      R"({"code":"unauthenticated","message":"Your Quenmoor sign-in has ended. Sign in again."})");
  EXPECT_EQ(states(), (std::vector<AccountStateKind>{AccountStateKind::signed_out}));
  EXPECT_EQ(kv_->signed_out_notices(), 1u);
  EXPECT_FALSE(kv_->value(kActiveSub).has_value());
  EXPECT_FALSE(kv_->value(kActiveEmail).has_value());
  // The adopted identity outlives the session. It records whose chats the computer holds, which is
  // what lets a later sign-in by someone else be refused.
  EXPECT_EQ(kv_->value(kAdoptedSub), "sub-a@example.com");
  EXPECT_TRUE(account_entries().empty());
  const size_t before = cognito_.http().request_count();
  // With the identity forgotten, a further refresh is answered locally, with a different message
  // and with no request, state or notice of its own.
  EXPECT_EQ(service_->refresh({}).error().message, "Sign in to Quenmoor.");
  EXPECT_EQ(cognito_.http().request_count(), before);
  EXPECT_EQ(states().size(), 1u);
  // Ended again while the first notice is still unseen: a second one.
  sign_in("a@example.com");
  cognito_.revoke_all();
  advance(std::chrono::seconds(3600));
  EXPECT_FALSE(service_->refresh({}).ok());
  EXPECT_EQ(kv_->signed_out_notices(), 2u);
}

TEST_F(AccountSession, RefusalsThatDoNotEndTheSession) {
  struct Case {
    const char* type;
    const char* message;
  };
  // The refusal type is matched with its case. In lower case it is just an unknown failure, so it
  // keeps the session that the properly spelled type could end.
  const Case cases[] = {
      {"notauthorizedexception", "Quenmoor's sign-in service failed (notauthorizedexception)."},
      {"InternalErrorException", "Quenmoor's sign-in service failed (InternalErrorException)."},
  };
  sign_in("a@example.com");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Each round needs a stale token; otherwise refresh would answer from memory and never meet
    // the refusal.
    advance(std::chrono::seconds(3600));
    cognito_.refuse_next("InitiateAuth", c.type);
    auto failed = service_->refresh({});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_TRUE(kv_->value(kActiveSub).has_value());
    // The refusal applies to one call only, so trying again at once succeeds with the same stored
    // secret.
    EXPECT_TRUE(service_->refresh({}).ok());
  }
  cognito_.set_id_token_shape(testing::IdTokenShape::other_sub);
  advance(std::chrono::seconds(3600));
  EXPECT_EQ(service_->refresh({}).error().message,
            "Quenmoor's sign-in service returned a different account.");
  // On a renewal the sub is compared only if the ID token can be read, so a token without a dot
  // passes here, though the same shape fails a first sign-in. The clock needs no further move
  // because the renewal just refused left the held token stale.
  cognito_.set_id_token_shape(testing::IdTokenShape::without_dot);
  EXPECT_TRUE(service_->refresh({}).ok());
  EXPECT_TRUE(states().empty());
}

TEST_F(AccountSession, LifetimesTheClockCannotHoldAreUnreadable) {
  sign_in("a@example.com");
  // The first is a whole number that overflows the clock when added to the present time; the
  // others are negative, fractional or text. All are treated as an unreadable reply, and the
  // brackets in the message stay empty because no refusal type was sent.
  const Json cases[] = {Json(UINT64_MAX), Json(-1), Json(1.5), Json("3600")};
  for (const Json& expires : cases) {
    SCOPED_TRACE(expires.dump());
    cognito_.set_expires_in(expires);
    advance(std::chrono::seconds(3600));
    EXPECT_EQ(service_->refresh({}).error().to_json(),
              R"({"code":"internal","message":"Quenmoor's sign-in service failed ()."})");
    EXPECT_TRUE(kv_->value(kActiveSub).has_value());
  }
  cognito_.set_expires_in(3600);
  EXPECT_TRUE(service_->refresh({}).ok());
}

TEST_F(AccountSession, MissingSecretForgetsTheIdentity) {
  sign_in("a@example.com");
  ASSERT_TRUE(session_keychain(keychain_)->remove("sub-a@example.com").ok());
  // The running service still holds a token in memory and would answer from it; a new one has to
  // read the keychain and finds the secret missing.
  make_service();
  const size_t before = cognito_.http().request_count();
  EXPECT_EQ(service_->refresh({}).error().message, "Sign in to Quenmoor.");
  EXPECT_EQ(cognito_.http().request_count(), before);
  EXPECT_FALSE(kv_->value(kActiveSub).has_value());
  EXPECT_EQ(states(), (std::vector<AccountStateKind>{AccountStateKind::signed_out}));
  // The state is reported as for a revoked token, but no notice is stored.
  EXPECT_EQ(kv_->signed_out_notices(), 0u);
}

TEST_F(AccountSession, StoreAndKeychainFailuresNameTheirTask) {
  sign_in("a@example.com");
  // Starts without a token in memory, so that refresh is forced to read both the store and the
  // keychain.
  make_service();
  keychain_->fail(keys::MemoryKeychain::Op::kGet, "the keyring is locked");
  EXPECT_EQ(service_->refresh({}).error().to_json(),
            R"({"code":"internal","message":"The keychain failed: the keyring is locked"})");
  keychain_->fail(keys::MemoryKeychain::Op::kGet, std::nullopt);
  kv_->fail(true);
  EXPECT_EQ(service_->refresh({}).error().message, "The store failed: the store cannot be opened");
  kv_->fail(false);
  // Neither failure may be taken for a missing identity: once both are lifted, the same session
  // carries on.
  EXPECT_TRUE(service_->refresh({}).ok());
}

TEST_F(AccountSession, SignOutRevokesAndForgetsEvenOffline) {
  sign_in("a@example.com");
  const std::string refresh = cognito_.refresh_token_of("a@example.com");
  ASSERT_TRUE(service_->sign_out_command({}).ok());
  EXPECT_TRUE(cognito_.revoked(refresh));
  EXPECT_TRUE(account_entries().empty());
  EXPECT_FALSE(kv_->value(kActiveSub).has_value());
  const size_t before = cognito_.http().request_count();
  // Signing out with nobody signed in succeeds without a request. A sign-out the user asked for
  // also reports no state, unlike a session that the service ended.
  ASSERT_TRUE(service_->sign_out_command({}).ok());
  EXPECT_EQ(cognito_.http().request_count(), before);
  EXPECT_TRUE(states().empty());

  sign_in("a@example.com");
  // The revocation is answered with a 503, yet the command succeeds and the local secret goes,
  // because forgetting the session must not depend on the network.
  cognito_.http().fault("POST", "/", {testing::FaultKind::server_error, 503});
  ASSERT_TRUE(service_->sign_out_command({}).ok());
  EXPECT_TRUE(account_entries().empty());
  EXPECT_EQ(kv_->value(kAdoptedEmail), "a@example.com");
}

TEST_F(AccountSession, CodeAskedForBeforeSignOutCannotFinish) {
  cognito_.add_user("a@example.com", true);
  ASSERT_TRUE(service_->start_sign_in("a@example.com", {}).ok());
  // Nobody is signed in yet, but signing out still drops the pending code. Otherwise a code mailed
  // earlier could open a session after the user had left.
  ASSERT_TRUE(service_->sign_out_command({}).ok());
  EXPECT_EQ(service_->submit_code(*cognito_.last_code("a@example.com"), {}).error().message,
            "Enter your email address again to get a code.");
}

TEST_F(AccountSession, AStallRunsIntoTheRequestLimit) {
  sign_in("a@example.com");
  // Set before the service is rebuilt so that the new limit applies. The rebuild also empties
  // memory, which makes the next refresh go to the network.
  request_limit_ = std::chrono::milliseconds(300);
  make_service();
  const size_t before = cognito_.http().request_count();
  // Long past this limit, yet well inside the app's own: a client that kept
  // the app's limit would get the reply.
  cognito_.http().fault("POST", "/",
                        {testing::FaultKind::delay_head, 200, 1, {}, std::chrono::seconds(5)});
  auto stalled = service_->refresh({});
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(
      stalled.error().to_json(),
      R"({"code":"network","message":"Quenmoor's servers didn't answer in time. Try again."})");
  // A renewal that timed out is not sent a second time.
  EXPECT_EQ(cognito_.http().request_count(), before + 1);
  EXPECT_TRUE(kv_->value(kActiveSub).has_value());
  EXPECT_TRUE(states().empty());
}

TEST(AccountSessionLock, AStoppedWaiterLeavesTheQueue) {
  SessionLock lock;
  // The holder is counted in queued(), so the first waiter brings it to 2. Each thread is started
  // only once the one before it is queued, which fixes the order of arrival as b, c, d.
  auto held = lock.acquire({});
  ASSERT_TRUE(held);
  CancellationSource stop_b;
  std::mutex order_mutex;
  std::vector<char> order;
  std::jthread b([&] {
    auto guard = lock.acquire(stop_b.token());
    // A stopped waiter gets here without the session lock, so the list needs a mutex of its own.
    std::lock_guard l(order_mutex);
    order.push_back(guard ? 'B' : 'b');
  });
  while (lock.queued() < 2) std::this_thread::yield();
  std::jthread c([&] {
    auto guard = lock.acquire({});
    std::lock_guard l(order_mutex);
    order.push_back('C');
  });
  while (lock.queued() < 3) std::this_thread::yield();
  std::jthread d([&] {
    auto guard = lock.acquire({});
    std::lock_guard l(order_mutex);
    order.push_back('D');
  });
  while (lock.queued() < 4) std::this_thread::yield();
  stop_b.cancel();
  // Joined while the lock is still held: only the cancellation can have woken b, and its place in
  // the queue is given up at once, from 4 down to 3.
  b.join();
  EXPECT_EQ(lock.queued(), 3u);
  held.release();
  c.join();
  d.join();
  // Leaving from the middle must not break the queue behind it: C still comes before D.
  EXPECT_EQ(order, (std::vector<char>{'b', 'C', 'D'}));
  EXPECT_EQ(lock.queued(), 0u);
  EXPECT_TRUE(lock.acquire({}));
}

TEST(AccountSessionLock, ExpiryTheClockCannotHoldIsRefused) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(expiry_after(now, 3600).has_value());
  EXPECT_FALSE(expiry_after(now, UINT64_MAX).has_value());
  // This many seconds fits a signed 64-bit number but overflows once converted to the clock's
  // finer ticks, so a range check on the seconds alone would let it through.
  EXPECT_FALSE(expiry_after(now, uint64_t(1) << 62).has_value());
}

// Readers racing a writer see one whole token or the other, never a mix,
// and only while it is fresh; a token too long to keep reads as none.
TEST(AccountFreshToken, ReadersSeeWholeTokensWhileAWriterChangesThem) {
  using Clock = std::chrono::steady_clock;
  FreshToken fresh;
  const Clock::time_point at{std::chrono::hours(10)};
  EXPECT_EQ(fresh.read(at), std::nullopt);
  // The tokens differ in length (1500 and 704) as well as in letters, so one token's length with
  // the other's bytes matches neither and is counted as torn.
  const std::string a(1500, 'a');
  const std::string b = std::string(700, 'b') + "tail";
  fresh.store(a, at + std::chrono::seconds(1));
  EXPECT_EQ(fresh.read(at), a);
  EXPECT_EQ(fresh.read(at + std::chrono::seconds(1)), std::nullopt) << "expiring then is not fresh";
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto token = fresh.read(at);
        // No token at all is a valid answer, since the writer clears the store now and then.
        if (token && *token != a && *token != b) ++torn;
      }
    });
  for (int i = 0; i < 20000; ++i) {
    fresh.store(i % 2 ? a : b, at + std::chrono::seconds(5));
    if (i % 100 == 0) fresh.clear();
  }
  // Has to be set before the joins, because the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The last round stored the 1500-byte token, which is still fresh at this time. Reading none
  // therefore shows that an oversized token also displaces the one before it and is not merely
  // ignored.
  fresh.store(std::string(FreshToken::kMaxBytes + 1, 'x'), at + std::chrono::seconds(5));
  EXPECT_EQ(fresh.read(at), std::nullopt);
}

}  // namespace qm::account::session_test
