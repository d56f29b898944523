// The account commands: the session view, sign-in with an e-mailed code and
// sign-out, the user's own account, the organisation's administration and
// the billing pages, each through the account service. Without a service
// every one of them but the session view fails with not_configured.
// Failures reject with the account error's JSON text, which the interface
// reads. Each runs on the long-task pool: it waits on the session lock and
// the network, and its context's Stop ends those waits.
#include "account/service.h"
#include "base/unicode.h"
#include "desktop/accounts/accounts.h"
#include "desktop/commands/command_bodies.h"

namespace qm::desktop {

namespace {

using account::AccountError;
using account::AccountService;
using router::HttpMethod;
using Segments = std::vector<std::string>;

// The error travels as JSON text inside a plain failure. Failures from the limit argument and from
// opening a billing page do not pass through here and keep their own text.
Answer account_failure(const AccountError& error) { return Answer::fail(error.to_json()); }

OrderedJson code_sent_view(const account::CodeSent& sent) {
  OrderedJson v;
  v["email"] = sent.email;
  v["digits"] = sent.digits;
  return v;
}

// A record's own JSON text as the answer, its member order kept.
Answer record_answer(const std::string& text) {
  // Parsing runs with exceptions off, so malformed text yields a discarded value instead of a
  // throw.
  return Answer::json(OrderedJson::parse(text, nullptr, false));
}

// The body with the service, or not_configured without one.
Body with_service(std::function<Answer(CommandContext&, AccountService&)> body) {
  // The body is moved into the closure because the returned Body outlives this call. The service
  // is looked up on each run of the command and not at installation, so what counts is its state
  // at that moment.
  return [body = std::move(body)](CommandContext& ctx) {
    const auto& service = ctx.state.get<Accounts>(Service::accounts)->service();
    if (!service) return account_failure(AccountError::not_configured());
    return body(ctx, *service);
  };
}

// One account API call answering the record of type T.
template <class T>
Answer api_answer(AccountService& service, CommandContext& ctx, HttpMethod method,
                  const Segments& segments, const std::optional<std::string>& body = {}) {
  // The context's stop goes along with the request, so a stopped command does not wait for the
  // network reply.
  auto reply = service.call_api<T>(method, segments, body, ctx.stop);
  if (!reply) return account_failure(reply.error());
  // NoContent has no record to show, so success is answered with null; the other branch is not
  // even compiled for that type.
  if constexpr (std::is_same_v<T, account::NoContent>)
    return Answer::json(nullptr);
  else
    return record_answer(account::record_json(*reply));
}

// A missing argument reads as an empty string, so bodies that care about the difference have to
// look at ctx.args themselves, as account_update_org does for the name.
std::string text_arg(const CommandContext& ctx, const char* key) {
  return ctx.args.value(key, std::string());
}

// Inviting and revoking both read the e-mail through this, so an address pasted with blanks around
// it names the same invitation in either command.
std::string trimmed_arg(const CommandContext& ctx, const char* key) {
  return std::string(unicode::trim_white_space(text_arg(ctx, key)));
}

// A name that would leave its segment out of the path, or empty it, is
// refused before any token is asked for.
std::optional<Answer> refuse_unusable(const std::string& segment) {
  // An empty optional means the segment can be used. Callers return the contained answer at once,
  // before they build the path.
  if (account::unusable_segment(segment)) return account_failure(account::unusable_segment_error());
  return std::nullopt;
}

// The limit is read from the call's own arguments before the service is
// looked at, so a bad one is reported even without accounts.
Body with_limit(
    std::function<Answer(CommandContext&, AccountService&, account::LimitChange)> body) {
  // Wraps with_service once more on each run, which sets the order of the checks: first the limit,
  // then the service, then whatever the body itself refuses.
  return [body = std::move(body)](CommandContext& ctx) {
    auto limit = monthly_limit_arg(ctx.raw_args);
    if (!limit) return Answer::fail(limit.error());
    // The inner lambda captures limit and body by reference. That holds because the wrapped body
    // is called right here with ctx; storing it or running it later would leave both references
    // dangling.
    return with_service(
        [&](CommandContext& c, AccountService& service) { return body(c, service, *limit); })(ctx);
  };
}

std::optional<account::Role> role_arg(const CommandContext& ctx) {
  // The argument reader has checked it already.
  const auto it = ctx.raw_args.find("role");
  // An absent role is handed over as a null pointer. A role that does not parse ends up as no
  // role, not as a failure of the command.
  auto role = account::role_from_arg(it == ctx.raw_args.end() ? nullptr : &*it);
  return role ? *role : std::nullopt;
}

// Posts without a body to obtain a URL and has Accounts open it. The interface gets null on
// success and not the URL, and a failure can come from either step: the request as account error
// JSON, the opening as its own text.
Answer billing_page(CommandContext& ctx, AccountService& service, const char* page) {
  auto reply = service.call_api<account::BillingUrl>(HttpMethod::post, {"v1", "billing", page},
                                                     std::nullopt, ctx.stop);
  if (!reply) return account_failure(reply.error());
  auto opened = ctx.state.get<Accounts>(Service::accounts)->open_billing_url(reply->url);
  if (!opened) return Answer::fail(opened.error());
  return Answer::json(nullptr);
}

void install_sign_in_commands(Dispatcher& dispatcher) {
  // Asks Accounts directly and not through with_service, so the view can be given without a
  // service. Its error is passed on as it stands.
  dispatcher.set_body("account_session", [](CommandContext& ctx) {
    auto view = ctx.state.get<Accounts>(Service::accounts)->session(ctx.stop);
    return view ? Answer::json(std::move(view).value()) : Answer::fail(view.error());
  });
  dispatcher.set_body(
      "account_start_sign_in", with_service([](CommandContext& ctx, AccountService& service) {
        auto sent = service.start_sign_in(text_arg(ctx, "email"), ctx.stop);
        return sent ? Answer::json(code_sent_view(*sent)) : account_failure(sent.error());
      }));
  dispatcher.set_body(
      "account_resend_code", with_service([](CommandContext& ctx, AccountService& service) {
        // No e-mail is passed, so the address has to come from what the service kept of the
        // sign-in already started. The answer has the same shape as that of account_start_sign_in.
        auto sent = service.resend_code(ctx.stop);
        return sent ? Answer::json(code_sent_view(*sent)) : account_failure(sent.error());
      }));
  dispatcher.set_body("account_submit_code",
                      with_service([](CommandContext& ctx, AccountService& service) {
                        auto done = service.submit_code(text_arg(ctx, "code"), ctx.stop);
                        if (!done) return account_failure(done.error());
                        // Both flags are fixed at true: this point is reached with a service
                        // present and the code accepted. The e-mail and sub come from the
                        // service's reply, not from the arguments.
                        OrderedJson v;
                        v["enabled"] = true;
                        v["signed_in"] = true;
                        v["email"] = done->email;
                        v["sub"] = done->sub;
                        return Answer::json(std::move(v));
                      }));
  dispatcher.set_body("account_sign_out",
                      with_service([](CommandContext& ctx, AccountService& service) {
                        auto done = service.sign_out_command(ctx.stop);
                        return done ? Answer::json(nullptr) : account_failure(done.error());
                      }));
}

// These commands all answer with the Me record, so after leaving or after answering an invitation
// the interface has the account's new state without a second request.
void install_own_account_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("account_me", with_service([](CommandContext& ctx, AccountService& service) {
                        return api_answer<account::Me>(service, ctx, HttpMethod::get, {"v1", "me"});
                      }));
  dispatcher.set_body(
      "account_leave", with_service([](CommandContext& ctx, AccountService& service) {
        return api_answer<account::Me>(service, ctx, HttpMethod::post, {"v1", "me", "leave"});
      }));
  // Installs account_accept_invite and account_decline_invite. For id "42" the first one posts to
  // the segments v1, me, invites, 42, accept.
  for (const char* verb : {"accept", "decline"}) {
    const std::string name = std::string("account_") + verb + "_invite";
    // The verb is captured as a pointer; it points to a string literal, so it stays valid after
    // the loop has ended.
    dispatcher.set_body(name, with_service([verb](CommandContext& ctx, AccountService& service) {
                          const std::string id = text_arg(ctx, "accountId");
                          if (auto refused = refuse_unusable(id)) return *refused;
                          return api_answer<account::Me>(service, ctx, HttpMethod::post,
                                                         {"v1", "me", "invites", id, verb});
                        }));
  }
}

void install_organisation_commands(Dispatcher& dispatcher) {
  dispatcher.set_body(
      "account_create_org", with_service([](CommandContext& ctx, AccountService& service) {
        // The name travels in the JSON body and not in the path, so it needs no segment check.
        return api_answer<account::Me>(service, ctx, HttpMethod::post, {"v1", "org"},
                                       account::json_body(account::NewOrg{text_arg(ctx, "name")}));
      }));
  dispatcher.set_body(
      "account_update_org",
      with_limit([](CommandContext& ctx, AccountService& service, account::LimitChange limit) {
        account::OrgUpdate update;
        // A missing or non-string name leaves update.name untouched, so the limit can be changed
        // without renaming the organisation.
        if (const auto it = ctx.args.find("name"); it != ctx.args.end() && it->is_string())
          update.name = it->get<std::string>();
        update.monthly_limit = limit;
        return api_answer<account::Me>(service, ctx, HttpMethod::patch, {"v1", "org"},
                                       account::json_body(update));
      }));
  dispatcher.set_body("account_members",
                      with_service([](CommandContext& ctx, AccountService& service) {
                        return api_answer<account::MembersView>(service, ctx, HttpMethod::get,
                                                                {"v1", "org", "members"});
                      }));
  dispatcher.set_body(
      "account_invite", with_service([](CommandContext& ctx, AccountService& service) {
        const std::string email = trimmed_arg(ctx, "email");
        return api_answer<account::Invite>(service, ctx, HttpMethod::post, {"v1", "org", "invites"},
                                           account::json_body(account::NewInvite{email}));
      }));
  dispatcher.set_body("account_revoke_invite",
                      with_service([](CommandContext& ctx, AccountService& service) {
                        const std::string email = trimmed_arg(ctx, "email");
                        // Checked after trimming, so an argument made of blanks is judged as the
                        // empty segment it would become. Without the check the request could
                        // address a different path from the one meant.
                        if (auto refused = refuse_unusable(email)) return *refused;
                        return api_answer<account::NoContent>(service, ctx, HttpMethod::delete_,
                                                              {"v1", "org", "invites", email});
                      }));
  dispatcher.set_body(
      "account_update_member",
      with_limit([](CommandContext& ctx, AccountService& service, account::LimitChange limit) {
        // The limit has been read by now, so with both a bad limit and an unusable sub the limit's
        // error is the one reported.
        const std::string sub = text_arg(ctx, "sub");
        if (auto refused = refuse_unusable(sub)) return *refused;
        // Role and limit go out in a single request, so one call can change both.
        return api_answer<account::Member>(
            service, ctx, HttpMethod::patch, {"v1", "org", "members", sub},
            account::json_body(account::MemberUpdate{role_arg(ctx), limit}));
      }));
  dispatcher.set_body("account_remove_member",
                      with_service([](CommandContext& ctx, AccountService& service) {
                        const std::string sub = text_arg(ctx, "sub");
                        if (auto refused = refuse_unusable(sub)) return *refused;
                        return api_answer<account::NoContent>(service, ctx, HttpMethod::delete_,
                                                              {"v1", "org", "members", sub});
                      }));
}

}  // namespace

// Installs the whole group. The two billing commands differ just in the page name, a fixed path
// segment, which is why billing_page needs no segment check.
void install_account_commands(Dispatcher& dispatcher) {
  install_sign_in_commands(dispatcher);
  install_own_account_commands(dispatcher);
  install_organisation_commands(dispatcher);
  dispatcher.set_body("account_billing_checkout",
                      with_service([](CommandContext& ctx, AccountService& service) {
                        return billing_page(ctx, service, "checkout");
                      }));
  dispatcher.set_body("account_billing_portal",
                      with_service([](CommandContext& ctx, AccountService& service) {
                        return billing_page(ctx, service, "portal");
                      }));
}

}  // namespace qm::desktop
