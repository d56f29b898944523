// The store and keychain steps of an MCP server's sign-in and disconnect,
// each handed to a blocking worker of the runtime and awaited, so a task
// that waits on a browser or a server never holds one. A worker that threw
// or never ran answers "store task failed" or "keychain task failed".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/runtime.h"
#include "keys/split_secret.h"
#include "mcp/error.h"
#include "mcp/records.h"
#include "store/accounts.h"

namespace qm::store {
class Store;
}

namespace qm::mcp {

// Saves the account, carrying over the label of the first stored account
// of `provider` (none when that one has none).
Result<void, McpFailure> save_mcp_account_blocking(Runtime& runtime,
                                                   std::shared_ptr<store::Store> store,
                                                   store::ConnectedAccount account,
                                                   const std::string& provider);
// The first stored account of `provider`.
Result<std::optional<store::ConnectedAccount>, McpFailure> find_provider_account_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store, const std::string& provider);
// Removes the account whose provider and id are both `id`; none removed is
// no failure.
Result<void, McpFailure> remove_provider_account_blocking(Runtime& runtime,
                                                          std::shared_ptr<store::Store> store,
                                                          const std::string& id);

// stored::load, save and delete_record on a blocking worker.
Result<std::optional<Stored>, McpFailure> load_stored_blocking(
    Runtime& runtime, std::shared_ptr<keys::SecretStore> keychain, const std::string& account);
Result<void, McpFailure> save_stored_blocking(Runtime& runtime,
                                              std::shared_ptr<keys::SecretStore> keychain,
                                              const std::string& account, const Stored& record);
Result<void, McpFailure> delete_stored_blocking(Runtime& runtime,
                                                std::shared_ptr<keys::SecretStore> keychain,
                                                const std::string& account);

}  // namespace qm::mcp
