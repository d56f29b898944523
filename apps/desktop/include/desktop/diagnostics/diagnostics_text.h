// The diagnostics text the user copies for support: the version and
// platform, the last run's crash, the account and connection states, the
// notices and the application log's last 300 lines. Store, account and log
// trouble shows in its own line; gathering never fails because of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "diagnostics/panic.h"
#include "store/accounts.h"
#include "store/notices.h"

namespace qm::desktop {

class Scheduler;
class StoreCell;

inline constexpr size_t kDiagnosticsLogLines = 300;

struct DiagnosticsInput {
  Instant made;
  bool connections_unreadable = false;
  std::vector<store::ConnectedAccount> accounts;
  std::vector<store::AppNotice> notices;
  std::optional<diagnostics::CrashMarker> last_crash;
  // The installed log's folder; none without a log.
  std::optional<std::filesystem::path> log_dir;
  // "signed in", "signed out" or "off in this build".
  std::string account;
};

std::string diagnostics_text(const DiagnosticsInput& input);

// The account line's words from the session state {enabled, signed_in, ...}.
std::string account_state_words(const std::optional<bool>& enabled,
                                const std::optional<bool>& signed_in);

// Everything but the account, read now; blocks (a blocking worker's step).
DiagnosticsInput gather_diagnostics(StoreCell* cell, const Scheduler* scheduler,
                                    std::string account);

}  // namespace qm::desktop
