/*
 * Every step here has the same shape: a lambda does the work through run_blocking, and
 * worker_answer turns the outcome into a plain Result. Callers therefore handle a single
 * McpFailure, whether the store, the keychain or the worker itself failed. The lambdas capture the
 * shared pointer and the arguments by value, so the work never depends on a caller's reference
 * staying alive. Nothing is kept between calls, so a caller that needs several steps in order must
 * sequence them itself.
 */
#include "mcp/account_steps.h"

#include "mcp/connection.h"
#include "store/store.h"

namespace qm::mcp {

namespace {

// The worker's answer, or the sentence of a worker that gave none.
template <class T>
Result<T, McpFailure> worker_answer(StepOutcome<Result<T, McpFailure>> outcome,
                                    const char* sentence) {
  // The panic's text goes into the causes, so the outermost sentence stays the fixed one. Both
  // checks must come before value(), which needs an outcome that holds an answer.
  if (outcome.is_panicked()) return Err(McpFailure(sentence, {outcome.panic_text()}));
  if (outcome.is_cancelled()) {
    McpFailure failure(sentence, {"the work was cancelled"});
    // The flag lets callers recognise a cancellation without comparing text.
    failure.cancelled = true;
    return Err(std::move(failure));
  }
  return std::move(outcome).value();
}

constexpr const char* kStoreTask = "store task failed";
constexpr const char* kKeychainTask = "keychain task failed";

}  // namespace

Result<void, McpFailure> save_mcp_account_blocking(Runtime& runtime,
                                                   std::shared_ptr<store::Store> store,
                                                   store::ConnectedAccount account,
                                                   const std::string& provider) {
  // The lambda is mutable because it writes the label into its own captured account.
  return worker_answer(runtime.run_blocking([store, account = std::move(account),
                                             provider]() mutable -> Result<void, McpFailure> {
    auto all = store->connected_accounts();
    // A failed read stops here, before the save, so an existing label is not overwritten unseen.
    if (!all) return Err(McpFailure(all.error().headline()));
    for (const auto& stored : *all) {
      if (stored.provider == provider) {
        // This replaces whatever label the caller passed; with no stored account of the provider,
        // the caller's label is kept.
        account.label = stored.label;
        break;
      }
    }
    auto saved = store->save_connected_account(account);
    if (!saved) return Err(McpFailure(saved.error().headline()));
    return {};
  }),
                       kStoreTask);
}

Result<std::optional<store::ConnectedAccount>, McpFailure> find_provider_account_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store, const std::string& provider) {
  return worker_answer(
      runtime.run_blocking(
          [store, provider]() -> Result<std::optional<store::ConnectedAccount>, McpFailure> {
            auto all = store->connected_accounts();
            if (!all) return Err(McpFailure(all.error().headline()));
            // The list is a local copy of the answer, so the match can be moved out of it.
            for (auto& account : *all) {
              if (account.provider == provider)
                return std::optional<store::ConnectedAccount>(std::move(account));
            }
            // No match is a success holding an empty optional, distinct from a failed read.
            return std::optional<store::ConnectedAccount>();
          }),
      kStoreTask);
}

Result<void, McpFailure> remove_provider_account_blocking(Runtime& runtime,
                                                          std::shared_ptr<store::Store> store,
                                                          const std::string& id) {
  return worker_answer(runtime.run_blocking([store, id]() -> Result<void, McpFailure> {
    auto removed = store->remove_connected_account(id, id);
    if (!removed) return Err(McpFailure(removed.error().headline()));
    return {};
  }),
                       kStoreTask);
}

Result<std::optional<Stored>, McpFailure> load_stored_blocking(
    Runtime& runtime, std::shared_ptr<keys::SecretStore> keychain, const std::string& account) {
  // An error from stored::load passes through unchanged; kKeychainTask appears only when the
  // worker gave no answer.
  return worker_answer(
      runtime.run_blocking([keychain, account] { return stored::load(*keychain, account); }),
      kKeychainTask);
}

Result<void, McpFailure> save_stored_blocking(Runtime& runtime,
                                              std::shared_ptr<keys::SecretStore> keychain,
                                              const std::string& account, const Stored& record) {
  return worker_answer(runtime.run_blocking([keychain, account, record] {
    return stored::save(*keychain, account, record);
  }),
                       kKeychainTask);
}

Result<void, McpFailure> delete_stored_blocking(Runtime& runtime,
                                                std::shared_ptr<keys::SecretStore> keychain,
                                                const std::string& account) {
  return worker_answer(runtime.run_blocking([keychain, account] {
    return stored::delete_record(*keychain, account);
  }),
                       kKeychainTask);
}

}  // namespace qm::mcp
