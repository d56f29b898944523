// Thread references: the one text that names a mail thread to the model and
// takes it back. Written "provider:account_id/thread_id"; read back also
// with "thread/" after the first slash, with only an address before it, or
// as a bare thread id, where the mode allows. A reference finds its mailbox
// among the turn's connected accounts before any back end is asked, and a
// refusal has used no account. Pure functions over the turn's read-only
// account set; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "mail/accounts.h"

namespace qm::mail {

// The mailbox address every model-facing example reference shows.
inline constexpr std::string_view kExampleMailbox = "jane@example.com";
inline constexpr size_t kMaxThreadIdBytes = 512;

// The refusals of a reference a writing tool cannot trust: one without its
// account, and one naming its account only by address.
std::string unnamed_account_refusal(std::string_view thread_id);
std::string address_only_refusal(std::string_view account_part);

// The schema of a tool's `thread_id` argument.
Json thread_id_property();

// "provider:account_id/thread_id".
std::string format_thread_ref(const ToolAccount& account, std::string_view thread_id);

// Holds "@" or ":", and no white space and no "/".
bool looks_like_account(std::string_view text);

struct ThreadRef {
  std::optional<std::string> account_part;  // the text before the first "/", trimmed
  std::string thread_id;                    // without a leading "thread/"
};

// The reference's two parts, or why the text is none.
Result<ThreadRef, std::string> parse_thread_ref(std::string_view text);

struct ResolvedThread {
  ToolAccount account;
  std::string thread_id;
};

// The `thread_id` argument resolved to its mailbox and checked by that
// mailbox's back end. Strict (the tools that write): the reference must
// name its account by id. Lenient (reading): an address naming one account,
// or a bare id with the `account` argument or the only account, will do.
Result<ResolvedThread, std::string> thread_ref_arg(const MailAccountSet& set, const Json& args,
                                                   bool strict);

}  // namespace qm::mail
