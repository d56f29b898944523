/*
 * Builds a plain-text diagnostics report in two stages. gather_diagnostics collects values from
 * the store, the scheduler, the crash record and the app log, and turns a source it can't read
 * into an empty value or a flag instead of failing. diagnostics_text then lays them out line by
 * line, reading only the log's tail by itself.
 */
#include "desktop/diagnostics/diagnostics_text.h"

#include "desktop/app/app_config.h"
#include "desktop/diagnostics/notices.h"
#include "desktop/scheduler/scheduler.h"
#include "desktop/state/store_cell.h"
#include "diagnostics/app_log.h"

namespace qm::desktop {

std::string diagnostics_text(const DiagnosticsInput& in) {
  std::string out;
  auto line = [&out](const std::string& text) {
    out += text;
    out += '\n';
  };
  line("Quenmoor diagnostics");
  line("Made: " + format_rfc3339_seconds_z(in.made));
  line("Version: " + std::string(config::kVersion));
  line("Platform: " + std::string(config::kOs) + "-" + std::string(config::kArch));
  if (in.last_crash) {
    line("Last run: crashed at " + in.last_crash->location + " (version " + in.last_crash->version +
         ")");
  } else {
    line("Last run: no crash");
  }
  line("Account: " + in.account);
  if (in.connections_unreadable) {
    line("Connections: could not be read");
  } else {
    struct Group {
      const char* name;
      size_t count = 0, on = 0;
    } groups[] = {{"google"}, {"microsoft"}, {"notion"}, {"other"}};
    // An account starts in the last group and moves only when its provider matches one of the
    // first three names. Two google accounts, one of them on, and one unlisted provider that is on
    // print as google 2 (1 on), microsoft 0 (0 on), notion 0 (0 on), other 1 (1 on).
    for (const auto& a : in.accounts) {
      Group* g = &groups[3];
      for (int i = 0; i < 3; ++i) {
        if (a.provider == groups[i].name) g = &groups[i];
      }
      ++g->count;
      if (a.enabled) ++g->on;
    }
    std::string text = "Connections: ";
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) text += ", ";
      text += std::string(groups[i].name) + " " + std::to_string(groups[i].count) + " (" +
              std::to_string(groups[i].on) + " on)";
    }
    line(text);
  }
  line("");
  line("Notices (" + std::to_string(in.notices.size()) + "):");
  for (const auto& n : in.notices) {
    line(std::string(store::app_notice_kind_text(n.kind)) + " " + format_rfc3339_seconds_z(n.at) +
         (n.seen ? " (seen)" : ""));
  }
  line("");
  // The tail is read before its heading is written, so the heading gives the number of lines
  // found, or 0 without a log directory.
  std::vector<std::string> log;
  if (in.log_dir) log = diagnostics::app_log_tail(*in.log_dir, kDiagnosticsLogLines);
  line("Log (last " + std::to_string(log.size()) + " lines):");
  for (const auto& l : log) line(l);
  return out;
}

// An unset value counts as false, and enabled is tested first, so signed_in matters only when
// enabled is true.
std::string account_state_words(const std::optional<bool>& enabled,
                                const std::optional<bool>& signed_in) {
  if (!enabled.value_or(false)) return "off in this build";
  return signed_in.value_or(false) ? "signed in" : "signed out";
}

DiagnosticsInput gather_diagnostics(StoreCell* cell, const Scheduler* scheduler,
                                    std::string account) {
  DiagnosticsInput in;
  in.made =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  in.account = std::move(account);
  in.notices = all_notices(cell, scheduler);
  // Cleared only once the accounts are read, so a null cell or a failed store shows as unreadable,
  // not as zero accounts.
  in.connections_unreadable = true;
  if (cell != nullptr) {
    if (auto store = cell->handle(); store.ok()) {
      if (auto accounts = (*store)->connected_accounts(); accounts.ok()) {
        in.accounts = std::move(*accounts);
        in.connections_unreadable = false;
      }
    }
  }
  in.last_crash = diagnostics::last_crash();
  if (auto* log = diagnostics::installed_app_log()) in.log_dir = log->dir();
  return in;
}

}  // namespace qm::desktop
