// The account commands: the session state, and sign-in with an e-mailed
// code and sign-out through the account service. Without a service every
// one of them but the session state fails with not_configured. Failures
// reject with the account error's JSON text, which the interface reads.
#include "account/service.h"
#include "desktop/accounts/accounts.h"
#include "desktop/commands/command_bodies.h"

namespace qm::desktop {

namespace {

using account::AccountError;
using account::AccountService;

Answer account_failure(const AccountError& error) { return Answer::fail(error.to_json()); }

OrderedJson code_sent_view(const account::CodeSent& sent) {
  OrderedJson v;
  v["email"] = sent.email;
  v["digits"] = sent.digits;
  return v;
}

// The body with the service, or not_configured without one.
Body with_service(std::function<Answer(CommandContext&, AccountService&)> body) {
  return [body = std::move(body)](CommandContext& ctx) {
    const auto& service = ctx.state.get<Accounts>(Service::accounts)->service();
    if (!service) return account_failure(AccountError::not_configured());
    return body(ctx, *service);
  };
}

}  // namespace

void install_account_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("account_session", [](CommandContext& ctx) {
    return Answer::json(ctx.state.get<Accounts>(Service::accounts)->session_state());
  });
  dispatcher.set_body(
      "account_start_sign_in", with_service([](CommandContext& ctx, AccountService& service) {
        auto sent = service.start_sign_in(ctx.args.value("email", ""), {});
        return sent ? Answer::json(code_sent_view(*sent)) : account_failure(sent.error());
      }));
  dispatcher.set_body(
      "account_resend_code", with_service([](CommandContext&, AccountService& service) {
        auto sent = service.resend_code({});
        return sent ? Answer::json(code_sent_view(*sent)) : account_failure(sent.error());
      }));
  dispatcher.set_body("account_submit_code",
                      with_service([](CommandContext& ctx, AccountService& service) {
                        auto done = service.submit_code(ctx.args.value("code", ""), {});
                        if (!done) return account_failure(done.error());
                        OrderedJson v;
                        v["enabled"] = true;
                        v["signed_in"] = true;
                        v["email"] = done->email;
                        v["sub"] = done->sub;
                        return Answer::json(std::move(v));
                      }));
  dispatcher.set_body("account_sign_out",
                      with_service([](CommandContext&, AccountService& service) {
                        auto done = service.sign_out_command({});
                        return done ? Answer::json(nullptr) : account_failure(done.error());
                      }));
}

}  // namespace qm::desktop
