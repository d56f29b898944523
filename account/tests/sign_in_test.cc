/*
 * Covers signing in with an emailed code, from the helpers that clean addresses, codes and ID
 * tokens up to whole flows against a fake pool. start_sign_in tries SignUp first, falls back to a
 * sign-in challenge for a known address, and keeps a pending record. submit_code uses that record
 * to choose between confirming the address and answering the challenge; on success it stores the
 * identity and refresh token and drops the record. resend_code works from the same record, so both
 * need a start_sign_in before them. Failures differ in whether the record survives for another
 * try.
 */
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include "account/cognito.h"
#include "account_fixture.h"

namespace qm::account::sign_in_test {

using fixture::AccountFixture;
using Ops = std::vector<std::string>;

TEST(AccountSignIn, NormalizesAddressesByTheRules) {
  // The whole address may take 254 bytes. "@example.com" is 12 of them, which leaves 242 for this
  // part; one more letter makes 255 and is refused.
  const std::string local(254 - std::string("@example.com").size(), 'a');
  // An expected "=" stands for the input unchanged, and a null pointer for a refusal. White space
  // is trimmed at the ends but refused inside. A domain needs a dot that is neither first nor
  // last, though two in a row are accepted. The byte pair c2 85 is a control character outside
  // ASCII, and ff is not valid UTF-8 at all.
  const std::pair<std::string, const char*> cases[] = {
      {"  Ann.Lee+x@Example.COM \n", "ann.lee+x@example.com"},
      {"\xc3\x89mile@example.com", "\xc3\x89mile@example.com"},  // non-ASCII keeps its case
      {local + "@example.com", "="},
      {local + "a@example.com", nullptr},
      {"a@example..com", "a@example..com"},
      {"a@example", nullptr},
      {"@example.com", nullptr},
      {"a@.example.com", nullptr},
      {"a@example.com.", nullptr},
      {"a@b@example.com", nullptr},
      {"a b@example.com", nullptr},
      {"a\x01@example.com", nullptr},
      {"a\xc2\x85@example.com", nullptr},
      {"", nullptr},
      {"\xff@example.com", nullptr},
  };
  for (const auto& [input, expect] : cases) {
    SCOPED_TRACE(input);
    auto read = normalize_email(input);
    ASSERT_EQ(read.ok(), expect != nullptr);
    if (read) {
      EXPECT_EQ(*read, std::string(expect) == "=" ? input : expect);
    } else {
      EXPECT_EQ(read.error().to_json(),
                R"({"code":"bad_request","message":"Enter a valid email address."})");
    }
  }
}

TEST(AccountSignIn, CleansCodes) {
  // White space is removed wherever it stands, after which at least one digit must remain and
  // nothing but ASCII digits. The length is not checked here, so a code such as "1" goes on to the
  // pool, which the flows below rely on to use up attempts.
  const std::pair<const char*, const char*> cases[] = {
      {" 12 34\t56\n", "123456"}, {"12a456", nullptr},           {"", nullptr},
      {"   ", nullptr},           {"\xd9\xa1\xd9\xa2", nullptr},  // Arabic-Indic digits
  };
  for (const auto& [input, expect] : cases) {
    SCOPED_TRACE(input);
    auto code = clean_code(input);
    ASSERT_EQ(code.ok(), expect != nullptr);
    if (code) {
      EXPECT_EQ(*code, expect);
    } else {
      EXPECT_EQ(code.error().word(), "wrong_code");
    }
  }
}

TEST(AccountSignIn, ReadsIdTokenClaimsStrictly) {
  using testing::base64url;
  const std::string good = base64url(R"({"sub":"s1","email":"A@B.C"})");
  // The payload is what lies after the first dot, up to a second dot if there is one, and base64
  // padding is tolerated. A sub is required and must not be empty or given twice, because it
  // becomes the key of the session. A missing email gives an empty string and not a failure, since
  // the address typed by the user can stand in for it.
  const std::pair<std::string, std::optional<IdClaims>> cases[] = {
      {"h." + good + ".sig", IdClaims{"s1", "A@B.C"}},
      {"h." + good, IdClaims{"s1", "A@B.C"}},
      {"h." + good + "==.sig", IdClaims{"s1", "A@B.C"}},
      {"h." + base64url(R"({"sub":"s1"})") + ".x", IdClaims{"s1", ""}},
      {"nodot", std::nullopt},
      {"h." + base64url(R"({"email":"a@b.c"})") + ".x", std::nullopt},
      {"h." + base64url(R"({"sub":""})") + ".x", std::nullopt},
      {"h." + base64url(R"({"sub":"s","sub":"t"})") + ".x", std::nullopt},
      {"h." + base64url("[1]") + ".x", std::nullopt},
      {"h.eyJzdWIiOiJzMSJ9+/.x", std::nullopt},  // the standard alphabet
      {"h." + base64url(std::string(200, '[')) + ".x", std::nullopt},
      {"h.!!!.x", std::nullopt},
  };
  for (const auto& [token, expect] : cases) {
    SCOPED_TRACE(token);
    auto claims = id_token_claims(token);
    ASSERT_EQ(claims.has_value(), expect.has_value());
    if (claims) {
      EXPECT_EQ(claims->sub, expect->sub);
      EXPECT_EQ(claims->email, expect->email);
    }
  }
}

TEST(AccountSignIn, AdoptedByOtherWording) {
  // With no known address, both places in the sentence fall back to "another account".
  EXPECT_EQ(adopted_by_other_message("").message,
            "The chats on this computer belong to another account. Sign in as another account; "
            "using more than one account on a computer is coming later.");
  EXPECT_EQ(
      adopted_by_other_message("a@b.c").to_json(),
      R"({"code":"adopted_by_other","message":"The chats on this computer belong to a@b.c. Sign in as a@b.c; using more than one account on a computer is coming later."})");
}

class AccountSignInFlow : public AccountFixture {
 protected:
  // Checks all that a finished sign-in leaves behind: the same identity as active and as adopted,
  // no pending record, and the pool's current refresh token under the sub. The secret is read
  // through session_keychain, so one split over several entries is compared as a whole.
  void expect_signed_in(const std::string& email, const std::string& sub) {
    EXPECT_EQ(kv_->value(kActiveSub), sub);
    EXPECT_EQ(kv_->value(kActiveEmail), email);
    EXPECT_EQ(kv_->value(kAdoptedSub), sub);
    EXPECT_EQ(kv_->value(kAdoptedEmail), email);
    EXPECT_FALSE(service_->pending().has_value());
    auto stored = session_keychain(keychain_)->get(sub);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->value_or(""), cognito_.refresh_token_of(email));
  }
};

TEST_F(AccountSignInFlow, NewAddressConfirmsAndSignsInWithOneCode) {
  auto sent = service_->start_sign_in("  New@Example.com ", {});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(sent->email, "new@example.com");
  // The number of digits tells the two kinds of code apart: 6 for confirming an address, 8 for a
  // sign-in challenge.
  EXPECT_EQ(sent->digits, 6);
  ASSERT_TRUE(service_->pending()->signing_up);
  auto done = service_->submit_code(" " + *cognito_.last_code("new@example.com") + " ", {});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(done->email, "new@example.com");
  EXPECT_EQ(done->sub, "sub-new@example.com");
  expect_signed_in("new@example.com", "sub-new@example.com");
  // The session returned by the confirmation is used to sign in directly, so the user types one
  // code and no second one is mailed.
  EXPECT_EQ(cognito_.operations(), (Ops{"SignUp", "ConfirmSignUp", "InitiateAuth"}));
  for (const auto& request : cognito_.http().requests()) {
    EXPECT_EQ(*request.header("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(request.header("Authorization"), nullptr);
  }
  EXPECT_EQ(cognito_.bodies("SignUp")[0],
            Json::parse(R"({"ClientId":"fake-client-id","Username":"new@example.com",
              "UserAttributes":[{"Name":"email","Value":"new@example.com"}]})"));
  const Json confirm = cognito_.bodies("ConfirmSignUp")[0];
  EXPECT_TRUE(confirm.contains("Session"));
  // The code was submitted with a blank on either side; six characters here show that they were
  // removed before sending.
  EXPECT_EQ(confirm["ConfirmationCode"].get<std::string>().size(), 6u);
}

TEST_F(AccountSignInFlow, RegisteredAddressSignsInWithAnEightDigitCodeAndALongToken) {
  cognito_.add_user("reg@example.com", true, "sub-reg");
  cognito_.set_refresh_token_length(3000);
  auto sent = service_->start_sign_in("reg@example.com", {});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(sent->digits, 8);
  auto done = service_->submit_code(*cognito_.last_code("reg@example.com"), {});
  ASSERT_TRUE(done.ok()) << done.error().text();
  expect_signed_in("reg@example.com", "sub-reg");
  // SignUp is sent for a registered address as well. Its refusal is how the service learns that
  // the address exists and that a challenge is needed.
  EXPECT_EQ(cognito_.operations(), (Ops{"SignUp", "InitiateAuth", "RespondToAuthChallenge"}));
  // A token of 3000 characters is too long for one entry. The first piece keeps the plain sub as
  // its key, and the rest are numbered from 1.
  EXPECT_EQ(account_entries(), (std::vector<std::string>{"sub-reg", "sub-reg#1", "sub-reg#2"}));
  const Json respond = cognito_.bodies("RespondToAuthChallenge")[0];
  EXPECT_EQ(respond["ChallengeName"], "EMAIL_OTP");
  EXPECT_EQ(respond["ChallengeResponses"]["USERNAME"], "reg@example.com");
}

TEST_F(AccountSignInFlow, UnconfirmedAddressGetsANewConfirmationCode) {
  cognito_.add_user("un@example.com", false);
  auto sent = service_->start_sign_in("un@example.com", {});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(sent->digits, 6);
  // Each call decides the next: SignUp finds the address taken, InitiateAuth finds it unconfirmed,
  // and only then is a new confirmation code requested.
  EXPECT_EQ(cognito_.operations(), (Ops{"SignUp", "InitiateAuth", "ResendConfirmationCode"}));
  EXPECT_FALSE(service_->pending()->challenge_session.has_value());
  // Without a session the confirmation does not sign in by itself.
  auto done = service_->submit_code(*cognito_.last_code("un@example.com"), {});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(
      done.error().to_json(),
      R"({"code":"new_code_needed","message":"Your email is confirmed. Send a new code to finish signing in."})");
  // The record stays but changes its kind. With signing_up cleared, the resend below asks for a
  // sign-in challenge of 8 digits and not for another confirmation code.
  EXPECT_FALSE(service_->pending()->signing_up);
  auto again = service_->resend_code({});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->digits, 8);
  ASSERT_TRUE(service_->submit_code(*cognito_.last_code("un@example.com"), {}).ok());
  expect_signed_in("un@example.com", "sub-un@example.com");
}

TEST_F(AccountSignInFlow, ConfirmationWithoutAutomaticSignIn) {
  cognito_.set_auto_sign_in(false);
  ASSERT_TRUE(service_->start_sign_in("b@example.com", {}).ok());
  auto done = service_->submit_code(*cognito_.last_code("b@example.com"), {});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().word(), "new_code_needed");
  // A sign-in code asked for now finishes it.
  auto code = service_->submit_code("12345678", {});
  EXPECT_EQ(code.error().message, "Send a new code to finish signing in.");
  ASSERT_TRUE(service_->resend_code({}).ok());
  ASSERT_TRUE(service_->submit_code(*cognito_.last_code("b@example.com"), {}).ok());
  expect_signed_in("b@example.com", "sub-b@example.com");
}

TEST_F(AccountSignInFlow, WrongCodeWithANewChallengeThenTheRightOne) {
  cognito_.add_user("w@example.com", true);
  cognito_.set_new_challenge_on_wrong(true);
  ASSERT_TRUE(service_->start_sign_in("w@example.com", {}).ok());
  // Kept for comparison, because a wrong answer can come back with a new challenge session. The
  // service must replace the old one, as the next answer has to name the new session; the two
  // request bodies at the end show that it did.
  const auto first_session = service_->pending()->challenge_session;
  auto wrong = service_->submit_code("00000000", {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(
      wrong.error().to_json(),
      R"({"code":"wrong_code","message":"That code isn't right. Check the email and try again."})");
  EXPECT_NE(service_->pending()->challenge_session, first_session);
  ASSERT_TRUE(service_->submit_code(*cognito_.last_code("w@example.com"), {}).ok());
  EXPECT_NE(cognito_.bodies("RespondToAuthChallenge")[1]["Session"],
            cognito_.bodies("RespondToAuthChallenge")[0]["Session"]);
}

TEST_F(AccountSignInFlow, WrongCodesThenTooManyAttempts) {
  cognito_.add_user("t@example.com", true);
  ASSERT_TRUE(service_->start_sign_in("t@example.com", {}).ok());
  EXPECT_EQ(service_->submit_code("1", {}).error().word(), "wrong_code");
  EXPECT_EQ(service_->submit_code("2", {}).error().word(), "wrong_code");
  EXPECT_EQ(
      service_->submit_code("3", {}).error().to_json(),
      R"({"code":"new_code_needed","message":"That code can't be used any more. Send a new code."})");
  // Running out of attempts must not leave a half-made sign-in behind.
  EXPECT_FALSE(kv_->value(kActiveSub).has_value());
}

// The service's own limits, as the fake pool keeps them: a code is spent
// once its failed attempts run out (the right one too) until a new code is
// mailed, and codes asked for too often are refused.
const std::string kSpent =
    R"({"code":"new_code_needed","message":"That code can't be used any more. Send a new code."})";
// Has the same code as kSpent, so a caller can tell the two cases apart only by the message.
const std::string kThrottled =
    R"({"code":"new_code_needed","message":"Too many codes were asked for. Wait a few minutes, then send a new code."})";

// The pool's refusals as the service words them, seen by a client that
// keeps trying where the service would not: the right code after the lock
// is refused too, until a new one is mailed.
TEST_F(AccountSignInFlow, ThePoolsLocksAndThrottleAsTheServiceRefuses) {
  // The client is built directly on the fake pool, past the service, so it needs the fake's root
  // certificate to connect.
  router::HttpSettings trust;
  trust.trusted_roots_pem = cognito_.http().ca_pem();
  CognitoClient pool(cognito_.endpoint(), cognito_.client_id(), trust);
  // Generic because the calls below succeed with different types. Asking ok() first matters:
  // error() is read only when there is one.
  const auto refused_as = [](const auto& reply, const char* type) {
    return !reply.ok() && reply.error().refused_as(type);
  };
  cognito_.add_user("t@example.com", true);
  auto session = pool.initiate_auth("t@example.com", {});
  ASSERT_TRUE(session.ok());
  EXPECT_TRUE(refused_as(pool.respond_to_challenge("t@example.com", "1", *session, {}),
                         "CodeMismatchException"));
  EXPECT_TRUE(refused_as(pool.respond_to_challenge("t@example.com", "2", *session, {}),
                         "CodeMismatchException"));
  // Two wrong answers are plain mismatches and the third closes the challenge. From then on the
  // refusal has another name, and it meets the right code as well.
  EXPECT_TRUE(refused_as(pool.respond_to_challenge("t@example.com", "3", *session, {}),
                         "TooManyFailedAttemptsException"));
  const std::string locked = *cognito_.last_code("t@example.com");
  EXPECT_TRUE(refused_as(pool.respond_to_challenge("t@example.com", locked, *session, {}),
                         "NotAuthorizedException"));
  // Takes a new session as well as a new code, since the old challenge stays closed.
  session = pool.initiate_auth("t@example.com", {});
  ASSERT_TRUE(session.ok());
  EXPECT_TRUE(
      pool.respond_to_challenge("t@example.com", *cognito_.last_code("t@example.com"), *session, {})
          .ok());

  ASSERT_TRUE(pool.sign_up("n@example.com", {}).ok());
  for (const char* wrong : {"111111", "222222"}) {
    EXPECT_TRUE(refused_as(pool.confirm_sign_up("n@example.com", wrong, std::nullopt, {}),
                           "CodeMismatchException"));
  }
  // Confirmation codes also lock at the third failure, but under a different type, which the right
  // code gets too. No session is needed to confirm, so mailing a new code is enough to lift the
  // lock.
  EXPECT_TRUE(refused_as(pool.confirm_sign_up("n@example.com", "333333", std::nullopt, {}),
                         "LimitExceededException"));
  EXPECT_TRUE(refused_as(
      pool.confirm_sign_up("n@example.com", *cognito_.last_code("n@example.com"), std::nullopt, {}),
      "LimitExceededException"));
  ASSERT_TRUE(pool.resend_confirmation_code("n@example.com", {}).ok());
  EXPECT_TRUE(
      pool.confirm_sign_up("n@example.com", *cognito_.last_code("n@example.com"), std::nullopt, {})
          .ok());

  // With one code allowed, the second request is refused and the mail count stays at 1: a
  // throttled request sends nothing.
  cognito_.set_code_limit(1);
  cognito_.add_user("r@example.com", true);
  ASSERT_TRUE(pool.initiate_auth("r@example.com", {}).ok());
  EXPECT_TRUE(refused_as(pool.initiate_auth("r@example.com", {}), "LimitExceededException"));
  EXPECT_EQ(cognito_.mails("r@example.com"), 1u);
}

TEST_F(AccountSignInFlow, TheThirdWrongCodeSpendsTheChallengeUntilANewCode) {
  cognito_.add_user("t@example.com", true);
  ASSERT_TRUE(service_->start_sign_in("t@example.com", {}).ok());
  EXPECT_EQ(service_->submit_code("1", {}).error().word(), "wrong_code");
  EXPECT_EQ(service_->submit_code("2", {}).error().word(), "wrong_code");
  // The pool uses two different types for the third wrong code and for the right code after it.
  // The service words both alike, since in either case the user has to ask for a new code.
  EXPECT_EQ(service_->submit_code("3", {}).error().to_json(), kSpent);
  EXPECT_EQ(service_->submit_code(*cognito_.last_code("t@example.com"), {}).error().to_json(),
            kSpent);
  ASSERT_TRUE(service_->resend_code({}).ok());
  ASSERT_TRUE(service_->submit_code(*cognito_.last_code("t@example.com"), {}).ok());
}

TEST_F(AccountSignInFlow, AConfirmationCodeLocksAfterItsFailedAttempts) {
  ASSERT_TRUE(service_->start_sign_in("n@example.com", {}).ok());
  EXPECT_EQ(service_->submit_code("111111", {}).error().word(), "wrong_code");
  EXPECT_EQ(service_->submit_code("222222", {}).error().word(), "wrong_code");
  // For a locked confirmation code the pool answers with the same type as for codes requested too
  // often, so the user sees the throttling text here, although only one code was mailed.
  EXPECT_EQ(service_->submit_code("333333", {}).error().to_json(), kThrottled);
  EXPECT_EQ(service_->submit_code(*cognito_.last_code("n@example.com"), {}).error().to_json(),
            kThrottled);
  // The right code was submitted after the lock, so this shows that the refusal was real and not
  // just a message over a confirmed address.
  EXPECT_FALSE(cognito_.confirmed("n@example.com"));
  ASSERT_TRUE(service_->resend_code({}).ok());
  ASSERT_TRUE(service_->submit_code(*cognito_.last_code("n@example.com"), {}).ok());
  EXPECT_TRUE(cognito_.confirmed("n@example.com"));
}

TEST_F(AccountSignInFlow, CodesAskedForTooOftenAreRefusedAndMailNothing) {
  // The start and the first resend use up the two codes. After that both ways of asking are
  // refused, so starting again is no way round the limit.
  cognito_.set_code_limit(2);
  cognito_.add_user("r@example.com", true);
  ASSERT_TRUE(service_->start_sign_in("r@example.com", {}).ok());
  ASSERT_TRUE(service_->resend_code({}).ok());
  EXPECT_EQ(service_->resend_code({}).error().to_json(), kThrottled);
  EXPECT_EQ(service_->start_sign_in("r@example.com", {}).error().to_json(), kThrottled);
  EXPECT_EQ(cognito_.mails("r@example.com"), 2u);
  // An address never confirmed is throttled at its confirmation codes too.
  ASSERT_TRUE(service_->start_sign_in("u@example.com", {}).ok());
  // Codes are counted for each address, so this one has two of its own: the one from its sign-up
  // and this one.
  ASSERT_TRUE(service_->resend_code({}).ok());
  EXPECT_EQ(service_->resend_code({}).error().to_json(), kThrottled);
  EXPECT_EQ(cognito_.mails("u@example.com"), 2u);
}

TEST_F(AccountSignInFlow, AnotherAccountIsRefusedAndItsTokenRevoked) {
  // The adopted address equals the typed one except for case, so the check before the first
  // request lets it through. The accounts differ only in their sub, first-sub against second-sub,
  // which is not known until the code has been accepted.
  ASSERT_TRUE(kv_->set(kAdoptedSub, "first-sub").ok());
  ASSERT_TRUE(kv_->set(kAdoptedEmail, "First@Example.com").ok());
  cognito_.add_user("first@example.com", true, "second-sub");
  ASSERT_TRUE(service_->start_sign_in("FIRST@example.com", {}).ok());
  auto done = service_->submit_code(*cognito_.last_code("first@example.com"), {});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, adopted_by_other_message("First@Example.com").message);
  // By now the pool has issued a refresh token. It is not going to be stored, so it has to be
  // revoked or it would stay usable with nobody holding it.
  EXPECT_TRUE(cognito_.revoked(cognito_.refresh_token_of("first@example.com")));
  EXPECT_EQ(cognito_.operations().back(), "RevokeToken");
  EXPECT_FALSE(kv_->value(kActiveSub).has_value());
  EXPECT_FALSE(kv_->value(kActiveEmail).has_value());
  EXPECT_EQ(kv_->value(kAdoptedSub), "first-sub");
  EXPECT_TRUE(account_entries().empty());
  // The record is dropped here, because another code for this address would only lead to the same
  // refusal.
  EXPECT_FALSE(service_->pending().has_value());
}

TEST_F(AccountSignInFlow, AdoptedAddressIsRefusedBeforeAnyRequest) {
  // The address alone is enough to refuse, without an adopted sub. This spares the other person a
  // code that could not be used.
  ASSERT_TRUE(kv_->set(kAdoptedEmail, "owner@example.com").ok());
  auto other = service_->start_sign_in("other@example.com", {});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, adopted_by_other_message("owner@example.com").message);
  EXPECT_EQ(cognito_.http().request_count(), 0u);
  EXPECT_FALSE(service_->pending().has_value());
  // No record was made by the refused start, so there is no address to mail a code to or to submit
  // one for.
  EXPECT_FALSE(service_->resend_code({}).ok());
  EXPECT_EQ(service_->submit_code("123456", {}).error().message,
            "Enter your email address again to get a code.");
  EXPECT_EQ(cognito_.http().request_count(), 0u);
}

TEST_F(AccountSignInFlow, KeychainFailureStoresNothingAndKeepsTheRecord) {
  cognito_.add_user("k@example.com", true);
  ASSERT_TRUE(service_->start_sign_in("k@example.com", {}).ok());
  // Only writes fail, so the flow gets as far as saving the refresh token.
  keychain_->fail(keys::MemoryKeychain::Op::kSet, "the keyring is locked");
  auto done = service_->submit_code(*cognito_.last_code("k@example.com"), {});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().to_json(),
            R"({"code":"internal","message":"The keychain failed: the keyring is locked"})");
  // The adopted sub must not be there when the secret could not be saved; otherwise the computer
  // would be tied to an account that never finished signing in.
  EXPECT_FALSE(kv_->value(kAdoptedSub).has_value());
  EXPECT_TRUE(service_->pending().has_value());
}

TEST_F(AccountSignInFlow, TokenShapesThatCannotSignIn) {
  const std::pair<testing::IdTokenShape, const char*> cases[] = {
      {testing::IdTokenShape::without_dot,
       "Quenmoor's sign-in service sent an unreadable sign-in."},
  };
  for (const auto& [shape, message] : cases) {
    // The address is registered and confirmed, so the flow reaches the tokens through a challenge
    // and fails only on the shape of the ID token.
    cognito_.add_user("s@example.com", true);
    cognito_.set_id_token_shape(shape);
    ASSERT_TRUE(service_->start_sign_in("s@example.com", {}).ok());
    auto done = service_->submit_code(*cognito_.last_code("s@example.com"), {});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, message);
    EXPECT_TRUE(account_entries().empty());
  }
  cognito_.set_id_token_shape(testing::IdTokenShape::without_email);
  cognito_.add_user("e@example.com", true);
  ASSERT_TRUE(service_->start_sign_in("e@example.com", {}).ok());
  auto done = service_->submit_code(*cognito_.last_code("e@example.com"), {});
  ASSERT_TRUE(done.ok());
  // The ID token names no email, so the address from the pending record is used.
  EXPECT_EQ(done->email, "e@example.com");
}

TEST_F(AccountSignInFlow, CognitoRefusalsAtTheEmailStep) {
  struct Case {
    const char* operation;
    const char* type;
    int status;
    const char* message;
    const char* json;
  };
  // A closed sign-up is recognised by the text signup_closed in the pool's message. A type may
  // come with a prefix up to # and a suffix from the colon, and only the name between them counts.
  // Throttling reads the same with status 400 or 429, and an unknown type is passed on by name in
  // the message.
  const Case cases[] = {
      {"SignUp", "UserLambdaValidationException", 400, "PreSignUp failed with error signup_closed.",
       R"({"code":"signup_closed","message":"Quenmoor is invite-only for now."})"},
      {"SignUp", "LimitExceededException", 400, "",
       R"({"code":"new_code_needed","message":"Too many codes were asked for. Wait a few minutes, then send a new code."})"},
      {"SignUp", "TooManyRequestsException", 429, "",
       R"({"code":"new_code_needed","message":"Too many codes were asked for. Wait a few minutes, then send a new code."})"},
      {"SignUp", "aws.cognito#InvalidParameterException:http://internal.example/doc", 400, "",
       R"({"code":"bad_request","message":"Enter a valid email address."})"},
      {"SignUp", "NotAuthorizedException", 400, "",
       R"({"code":"unauthenticated","message":"This email can't sign in to Quenmoor. Contact support."})"},
      {"SignUp", "SomethingNewException", 400, "",
       R"({"code":"internal","message":"Quenmoor's sign-in service failed (SomethingNewException)."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The refusal is spent on one call. SignUp never succeeds in this loop, so the address stays
    // unknown and each case starts from the same point.
    cognito_.refuse_next(c.operation, c.type, c.status, c.message);
    auto sent = service_->start_sign_in("x@example.com", {});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_json(), c.json);
  }
  cognito_.add_user("y@example.com", true);
  // The same type gets a different meaning at this step. From SignUp it blames the address; from
  // InitiateAuth it says that signing in by code is not switched on.
  cognito_.refuse_next("InitiateAuth", "InvalidParameterException");
  EXPECT_EQ(
      service_->start_sign_in("y@example.com", {}).error().to_json(),
      R"({"code":"not_configured","message":"Signing in with an emailed code isn't switched on for Quenmoor yet. Try again later."})");
}

TEST_F(AccountSignInFlow, ExpiredCodeAndChallenge) {
  cognito_.add_user("x@example.com", true);
  ASSERT_TRUE(service_->start_sign_in("x@example.com", {}).ok());
  // Expires the code but not the challenge, which gives code_expired. Once the challenge has
  // expired as well, the answer changes to asking for a new code, whatever digits are sent.
  cognito_.expire_codes();
  EXPECT_EQ(service_->submit_code(*cognito_.last_code("x@example.com"), {}).error().word(),
            "code_expired");
  cognito_.expire_sessions();
  EXPECT_EQ(service_->submit_code("1", {}).error().message,
            "That code can't be used any more. Send a new code.");
}

}  // namespace qm::account::sign_in_test
