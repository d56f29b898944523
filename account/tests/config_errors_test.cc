/*
 * Checks how account settings are loaded, how errors turn into codes, sentences and JSON, and
 * which billing addresses may be opened. The functions under test take text or plain structs and
 * hand back a value or an error, so the tests need no server or fixture and don't depend on their
 * order. The larger ones are tables, with SCOPED_TRACE naming the row that failed. Input is read
 * strictly for shape and type, yet unknown members and new code words are let through, so
 * additions on the sending side don't break the reader.
 */
#include <gtest/gtest.h>

#include "account/billing.h"
#include "account/config.h"
#include "account/error.h"

namespace qm::account::config_errors_test {

// Would give config if it were used, so a row that ends in off or an error proves that it did not
// fill the gap.
constexpr const char* kComplete =
    R"({"region":"ap-southeast-2","user_pool_id":"ap-southeast-2_abc","client_id":"client",)"
    R"("api_base_url":"https://api.example.com"})";

// The environment wins as a whole: the built-in settings are read only when it is null or nothing
// but white space, and the two are not merged. So {} gives off even beside a complete built-in,
// and a broken value is an error, not a reason to fall back.
TEST(AccountConfig, LoadsEnvironmentThenBuiltInByTheRules) {
  struct Case {
    const char* env;
    const char* built_in;
    const char* expect;  // "config", "off", or the start of the error
  };
  // Missing or blank fields turn accounts off without an error, as with the client_id of three
  // spaces. A blank region is allowed once cognito_endpoint is given, since the endpoint is
  // otherwise formed from the region; a null endpoint counts as absent. Addresses must be https,
  // though api_base_url may use http on 127.0.0.1.
  const Case cases[] = {
      {nullptr, kComplete, "config"},
      {"  \n\t", kComplete, "config"},
      {"{}", kComplete, "off"},
      {"not json", kComplete, "QUENMOOR_ACCOUNT_CONFIG is not valid JSON: "},
      {R"({"region":"a","region":"b"})", kComplete, "QUENMOOR_ACCOUNT_CONFIG is not valid JSON: "},
      {R"({"region":7})", kComplete, "QUENMOOR_ACCOUNT_CONFIG is not valid JSON: invalid type"},
      {R"({"region":null})", kComplete, "QUENMOOR_ACCOUNT_CONFIG is not valid JSON: "},
      {R"({} x)", kComplete, "QUENMOOR_ACCOUNT_CONFIG is not valid JSON: "},
      {R"([])", kComplete, "QUENMOOR_ACCOUNT_CONFIG is not valid JSON: "},
      {R"({"region":"r","user_pool_id":"p","client_id":"   ","api_base_url":"https://a"})", "{}",
       "off"},
      {R"({"region":" ","user_pool_id":"p","client_id":"c","api_base_url":"https://a",)"
       R"("cognito_endpoint":"https://127.0.0.1:9/"})",
       "{}", "config"},
      {R"({"region":" ","user_pool_id":"p","client_id":"c","api_base_url":"https://a",)"
       R"("cognito_endpoint":null})",
       "{}", "off"},
      {R"({"region":"r","user_pool_id":"p","client_id":"c","api_base_url":"https://a","x":[1]})",
       "{}", "config"},
      {R"({"region":"r","user_pool_id":"p","client_id":"c","api_base_url":"http://api.example.com"})",
       "{}", "the account settings name an address that is not https: api_base_url"},
      {R"({"region":"r","user_pool_id":"p","client_id":"c","api_base_url":"http://127.0.0.1:8/"})",
       "{}", "config"},
      {R"({"region":"r","user_pool_id":"p","client_id":"c","api_base_url":"https://a",)"
       R"("cognito_endpoint":"http://cognito.example.com/"})",
       "{}", "the account settings name an address that is not https: cognito_endpoint"},
      {nullptr, "{}", "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env != nullptr ? c.env : "(unset)");
    const ConfigOutcome outcome = load_account_config(c.env, c.built_in);
    // A std::string, so that == compares the text and not two pointers.
    const std::string expect = c.expect;
    if (expect == "config") {
      EXPECT_TRUE(std::holds_alternative<AccountConfig>(outcome));
    } else if (expect == "off") {
      EXPECT_TRUE(std::holds_alternative<NotConfigured>(outcome));
    } else {
      ASSERT_TRUE(std::holds_alternative<ConfigError>(outcome));
      // Only the start is compared, as the parser's own detail can follow it. substr() cuts a
      // shorter message without throwing, so a message that stops early simply fails the check.
      EXPECT_EQ(std::get<ConfigError>(outcome).message.substr(0, expect.size()), expect);
    }
  }
}

// Spaces around an address don't stop it from passing as https, but they are kept in the stored
// value, so code that uses it has to trim it.
TEST(AccountConfig, KeepsValuesAsWrittenAndFormsTheEndpoint) {
  auto outcome = load_account_config(
      R"({"region":"eu-west-1","user_pool_id":" p ","client_id":"c","api_base_url":" https://a/ "})",
      "{}");
  ASSERT_TRUE(std::holds_alternative<AccountConfig>(outcome));
  const auto& config = std::get<AccountConfig>(outcome);
  EXPECT_EQ(config.user_pool_id, " p ");
  EXPECT_EQ(config.api_base_url, " https://a/ ");
  EXPECT_EQ(cognito_endpoint_of(config), "https://cognito-idp.eu-west-1.amazonaws.com/");
  // Edits a copy, because config refers into outcome. A given endpoint is used as it stands, path
  // included, while a blank one falls back to the address formed from the region.
  AccountConfig own = config;
  own.cognito_endpoint = "https://127.0.0.1:1/x";
  EXPECT_EQ(cognito_endpoint_of(own), "https://127.0.0.1:1/x");
  own.cognito_endpoint = "  ";
  EXPECT_EQ(cognito_endpoint_of(own), "https://cognito-idp.eu-west-1.amazonaws.com/");
}

// The region is filled in but that alone isn't enough, and the gap ends in NotConfigured, not in a
// ConfigError.
TEST(AccountConfig, BuiltInSettingsAreBlankByDefault) {
  EXPECT_TRUE(std::holds_alternative<NotConfigured>(
      load_account_config(nullptr, built_in_account_settings())));
  EXPECT_NE(built_in_account_settings().find("\"region\":\"ap-southeast-2\""), std::string::npos);
}

// Whole strings are compared, so a change in member order or spacing shows up here. text() is the
// sentence followed by the code in brackets.
TEST(AccountErrors, JsonAndTextForms) {
  EXPECT_EQ(AccountError::sign_in_needed().to_json(),
            R"({"code":"unauthenticated","message":"Sign in to Quenmoor."})");
  EXPECT_EQ(
      AccountError::network().to_json(),
      R"({"code":"network","message":"Quenmoor's servers couldn't be reached. Check your internet connection and try again."})");
  EXPECT_EQ(AccountError::not_configured().text(),
            "Quenmoor accounts aren't set up in this build. (not_configured)");
  // Quotes, backslashes and line breaks must be escaped for the JSON to stay valid, while ü goes
  // out as it is.
  EXPECT_EQ(AccountError::make(LocalCode::wrong_code, "a \"q\" \\ b\nü").to_json(),
            "{\"code\":\"wrong_code\",\"message\":\"a \\\"q\\\" \\\\ b\\nü\"}");
  EXPECT_EQ(sign_in_service_failed("").text(), "Quenmoor's sign-in service failed (). (internal)");
}

// A failed exchange keeps the network's code, so callers treat it alike, but
// its sentence says what happened when that is known: the line is blamed
// only when nothing better is known.
TEST(AccountErrors, TransportFailuresSayWhatHappened) {
  // The message set here appears in no expected sentence: from_transport() goes by the flags and
  // writes its own.
  const auto failure = [](auto set) {
    router::HttpFailure f;
    f.message = "the server could not be reached";
    set(f);
    return f;
  };
  // Order matters where two flags are set. cancelled beats timed_out, since a call the caller
  // stopped says nothing about slow servers, and certificate_dates beats certificate, since a
  // wrong clock is something the user can put right. too_large gives internal instead of network,
  // because a reply did arrive.
  const struct {
    const char* name;
    router::HttpFailure failure;
    const char* word;
    std::string message;
  } cases[] = {
      {"unreachable", failure([](auto&) {}), "network",
       "Quenmoor's servers couldn't be reached. Check your internet connection and try again."},
      {"slow to answer", failure([](auto& f) { f.timed_out = true; }), "network",
       "Quenmoor's servers didn't answer in time. Try again."},
      {"stopped by the caller", failure([](auto& f) { f.timed_out = f.cancelled = true; }),
       "network",
       "Quenmoor's servers couldn't be reached. Check your internet connection and try again."},
      {"certificate out of its dates",
       failure([](auto& f) { f.certificate = f.certificate_dates = true; }), "network",
       "Quenmoor couldn't check its servers' certificate. The date and time on this computer "
       "may be wrong: check them and try again."},
      {"certificate refused", failure([](auto& f) { f.certificate = true; }), "network",
       "Quenmoor couldn't check its servers' certificate, so nothing was sent. Try again later."},
      {"reply too large", failure([](auto& f) { f.too_large = true; }), "internal",
       std::string(kUnreadableReply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AccountError e = AccountError::from_transport(c.failure);
    EXPECT_EQ(e.word(), c.word);
    EXPECT_EQ(e.message, c.message);
  }
}

// Router codes and local ones such as wrong_code share one set of words, so each word must lead
// back to a single code. The list is written by hand: a new code isn't covered until its word is
// added.
TEST(AccountErrors, EveryWordReadsBackToItsCode) {
  const char* words[] = {"unauthenticated",   "removed",
                         "suspended",         "limit_reached",
                         "model_not_allowed", "too_many_streams",
                         "upstream_error",    "forbidden",
                         "not_found",         "bad_request",
                         "email_has_account", "invite_exists",
                         "last_admin",        "already_organisation",
                         "signup_closed",     "already_member",
                         "too_many_invites",  "cant_join",
                         "model_unavailable", "payment_required",
                         "too_many_reports",  "internal",
                         "unknown",           "wrong_code",
                         "code_expired",      "new_code_needed",
                         "network",           "not_configured",
                         "adopted_by_other"};
  for (const char* word : words) {
    SCOPED_TRACE(word);
    const auto code = code_from_word(word);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code_word(*code), word);
  }
  EXPECT_FALSE(code_from_word("Network").has_value());
}

// An unknown word reads as RouterCode::unknown, so its message still gets through, but a code of
// the wrong shape makes the whole body unreadable. The code may also be an object with one null
// member: {"internal":null} reads as internal, while a value of 1, a second member or no member is
// refused.
TEST(AccountErrors, ErrorBodyReaderIsStrict) {
  struct Case {
    std::string body;
    std::optional<RouterCode> code;  // none: unreadable
  };
  // A reader that recursed once per bracket could run out of stack here before it refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Extra members are skipped at both levels, but a repeated error member is refused, as picking
  // either could hide the other.
  const Case cases[] = {
      {R"({"error":{"code":"removed","message":"m"}})", RouterCode::removed},
      {R"({"error":{"code":"Removed","message":"m"}})", RouterCode::unknown},
      {R"({"error":{"code":"brand_new","message":"m"}})", RouterCode::unknown},
      {R"({"error":{"code":{"internal":null},"message":"m"}})", RouterCode::internal},
      {R"({"error":{"code":{"whatever":null},"message":"m"}})", RouterCode::unknown},
      {R"({"error":{"code":{"internal":1},"message":"m"}})", std::nullopt},
      {R"({"error":{"code":{"internal":null,"x":null},"message":"m"}})", std::nullopt},
      {R"({"error":{"code":{},"message":"m"}})", std::nullopt},
      {R"({"error":{"code":7,"message":"m"}})", std::nullopt},
      {R"({"error":{"code":null,"message":"m"}})", std::nullopt},
      {R"({"error":{"code":"removed"}})", std::nullopt},
      {R"({"code":"removed","message":"m"})", std::nullopt},
      {R"({"error":{"code":"removed","message":"m","extra":1},"more":2})", RouterCode::removed},
      {R"({"error":{"code":"removed","message":"m"},"error":{}})", std::nullopt},
      {R"({"error":{"code":"removed","message":"m"}} trailing)", std::nullopt},
      {R"({"error":{"code":"removed","message":"m")", std::nullopt},
      {deep, std::nullopt},
      {std::string(kMaxErrorBody + 1, ' '), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto read = read_error_body(c.body);
    // Comparing success first stops the test both for a body wrongly accepted and for one wrongly
    // refused, before the code is read.
    ASSERT_EQ(read.ok(), c.code.has_value());
    if (read) {
      EXPECT_EQ(read->code, *c.code);
      EXPECT_EQ(read->message, "m");
    }
  }
}

TEST(AccountErrors, BillingPagesOnlyAtTheTwoPrefixes) {
  // A right prefix isn't enough: white space after it is refused, including the no-break space
  // written as \xc2\xa0, and so is a backslash, which browsers may treat as a slash.
  const std::pair<const char*, bool> cases[] = {
      {"https://checkout.stripe.com/", true},
      {"https://billing.stripe.com/p/session/x", true},
      {"https://checkout.stripe.com/c/pay x", false},
      {"https://checkout.stripe.com/c/\tpay", false},
      {"https://checkout.stripe.com/c/\xc2\xa0pay", false},
      {"https://checkout.stripe.com/c/\npay", false},
      {"https://checkout.stripe.com/c\\pay", false},
      {"http://checkout.stripe.com/", false},
      {"https://Checkout.stripe.com/", false},
      {"https://checkout.stripe.com.evil.example/", false},
      {"https://evil.example/", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    const auto checked = check_billing_url(url);
    EXPECT_EQ(checked.ok(), allowed);
    if (!checked) {
      EXPECT_EQ(checked.error().message,
                "Quenmoor's servers sent a billing page that isn't Stripe's, so it wasn't opened.");
    }
  }
}

}  // namespace qm::account::config_errors_test
