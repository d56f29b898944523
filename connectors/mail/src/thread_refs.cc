/*
 * Reads the thread_id argument of a mail tool into one connected account and a bare thread id, and
 * writes references in the form it reads. parse_thread_ref only splits the text and checks its
 * shape. thread_ref_arg then looks the account part up, compares it with the account argument and
 * lets that account's provider check the id. A refusal comes back as an error value holding a
 * sentence.
 */
#include "mail/thread_refs.h"

#include "base/ascii.h"
#include "base/unicode.h"

namespace qm::mail {
namespace {

const std::string kExampleReference = std::string(kExampleMailbox) + "/18c2f4a09b7d3e51";

std::string not_a_reference() {
  return "thread_id must be a thread reference from email_search, like google:" + kExampleReference;
}

const char* const kNotAThreadId = "thread_id must be a thread id from email_search";

bool has_white_space(std::string_view text) {
  size_t i = 0;
  // next has to move i past the character it decodes, as the loop has no step of its own.
  while (i < text.size())
    if (unicode::is_white_space(unicode::next(text, i))) return true;
  return false;
}

bool thread_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '/' || c == '=' || c == '_';
}

bool valid_thread_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxThreadIdBytes) return false;
  for (char c : id)
    if (!thread_id_char(c)) return false;
  // Slashes may stand inside an id but not at its ends or doubled: a/b passes; /a, a/ and a//b do
  // not. front and back rely on the empty check above.
  return id.front() != '/' && id.back() != '/' && id.find("//") == std::string_view::npos;
}

}  // namespace

std::string unnamed_account_refusal(std::string_view thread_id) {
  return "thread " + std::string(thread_id) +
         " does not name the account it is in, so it could be another mailbox's thread now: find "
         "it again with email_search and pass the reference it gives, like google:" +
         kExampleReference + ". Nothing was done";
}

std::string address_only_refusal(std::string_view account_part) {
  return "the reference names its mailbox only by the address " + std::string(account_part) +
         ", which does not say which account it was read from; find the thread again with "
         "email_search or email_read_thread and pass the reference it gives, which names the "
         "account id. Nothing was done";
}

Json thread_id_property() {
  return Json{
      {"type", "string"},
      {"description",
       "Thread reference exactly as email_search's thread_ids lists it (entry n is hit n), "
       "account id/thread id (e.g. google:" +
           kExampleReference + "). Digits in a result's text may be masked; the list is exact."}};
}

// parse_thread_ref splits at the first slash, so account.reference() must hold none for the result
// to read back. The id is not checked here.
std::string format_thread_ref(const ToolAccount& account, std::string_view thread_id) {
  return account.reference() + "/" + std::string(thread_id);
}

// Tests the shape only, not whether such an account is connected: google:g-1 passes, g-1 does not.
bool looks_like_account(std::string_view text) {
  if (text.find('@') == std::string_view::npos && text.find(':') == std::string_view::npos)
    return false;
  return text.find('/') == std::string_view::npos && !has_white_space(text);
}

Result<ThreadRef, std::string> parse_thread_ref(std::string_view text) {
  text = unicode::trim_white_space(text);
  ThreadRef ref;
  std::string_view thread = text;
  // The first slash splits, so google:g-1/a/b gives thread a/b, while a bare a/b is refused
  // because a does not look like an account.
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view account = unicode::trim_white_space(text.substr(0, slash));
    if (!looks_like_account(account)) return Err(not_a_reference());
    ref.account_part = std::string(account);
    thread = text.substr(slash + 1);
    // The prefix is dropped once, and only after an account part; google:g-1/thread/ leaves an
    // empty id, which valid_thread_id refuses.
    if (thread.substr(0, 7) == "thread/") thread.remove_prefix(7);
  }
  if (!valid_thread_id(thread)) return Err(std::string(kNotAThreadId));
  ref.thread_id = std::string(thread);
  return ref;
}

Result<ResolvedThread, std::string> thread_ref_arg(const MailAccountSet& set, const Json& args,
                                                   bool strict) {
  const auto it = args.is_object() ? args.find("thread_id") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string())
    return Err(std::string("missing thread_id"));
  auto ref = parse_thread_ref(it->get_ref<const std::string&>());
  if (!ref.ok()) return Err(std::move(ref).error());

  std::optional<ToolAccount> from_ref;
  if (!ref->account_part) {
    if (strict) return Err(unnamed_account_refusal(ref->thread_id));
  } else {
    // There are three outcomes: an error, an account, or no account. Only the last goes on to the
    // strict refusal or, when not strict, to a match by address.
    auto by_id = account_for_reference(set, *ref->account_part);
    if (!by_id.ok()) return Err(std::move(by_id).error());
    if (*by_id) {
      from_ref = std::move(**by_id);
    } else if (strict) {
      return Err(address_only_refusal(*ref->account_part));
    } else {
      auto by_address = match_account(set.accounts, *ref->account_part);
      if (!by_address.ok()) return Err(std::move(by_address).error());
      from_ref = std::move(by_address).value();
    }
  }

  std::optional<ToolAccount> from_arg;
  if (const auto a = args.find("account"); a != args.end() && a->is_string()) {
    auto one = resolve_one_account(set.accounts, args);
    if (!one.ok()) return Err(std::move(one).error());
    from_arg = std::move(one).value();
  }

  ToolAccount account;
  if (from_ref && from_arg) {
    // When both name an account they must agree; neither one silently wins over the other.
    if (!same_account(*from_ref, *from_arg)) {
      return Err("thread " + ref->thread_id + " is in the " + from_ref->handle + " mailbox, not " +
                 from_arg->handle +
                 ": a thread is only read or replied to from its own mailbox, so a reply always "
                 "comes from " +
                 from_ref->handle + ". Pass account " + from_ref->handle);
    }
    account = std::move(*from_ref);
  } else if (from_ref) {
    account = std::move(*from_ref);
  } else if (from_arg) {
    account = std::move(*from_arg);
  } else {
    // Neither the reference nor a string account argument named an account, so resolve_one_account
    // decides or explains why it cannot.
    auto only = resolve_one_account(set.accounts, args);
    if (!only.ok()) return Err(std::move(only).error());
    account = std::move(only).value();
  }

  // The provider is known only once the account is settled, so its own check of the id has to come
  // last.
  const auto provider = provider_for(set, account);
  if (!provider || !provider->check_id(IdKind::thread, ref->thread_id).ok())
    return Err(std::string(kNotAThreadId));
  return ResolvedThread{std::move(account), std::move(ref->thread_id)};
}

}  // namespace qm::mail
