// The credential store's calls as blocking steps: each hands its one call
// to a blocking worker of the runtime and waits for it or for `stop`, and
// answers the runtime's outcome of the store's answer, for its caller to
// word ("keychain task failed" for an outcome without a value). A step that
// has started runs to its end even when its caller stops waiting.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/runtime.h"
#include "keys/split_secret.h"

namespace qm::keys {

StepOutcome<Result<std::optional<std::string>, KeyError>> secret_get_blocking(
    Runtime& runtime, std::shared_ptr<SecretStore> secrets, std::string account,
    const CancellationToken& stop = {});
StepOutcome<Result<void, KeyError>> secret_set_blocking(Runtime& runtime,
                                                        std::shared_ptr<SecretStore> secrets,
                                                        std::string account, std::string secret,
                                                        const CancellationToken& stop = {});
StepOutcome<Result<void, KeyError>> secret_delete_blocking(Runtime& runtime,
                                                           std::shared_ptr<SecretStore> secrets,
                                                           std::string account,
                                                           const CancellationToken& stop = {});

}  // namespace qm::keys
