// What a task run tells its turn: the RunContext handed to the turn's
// preparation, the two opening events of the run's new chat (task_summary)
// and the preamble appended to the system prompt (scheduled_run_prompt),
// with the scheduler's text helpers they share. Pure functions of their
// arguments and the zone given; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "base/time_text.h"
#include "core/event.h"

namespace qm::desktop {

struct RunContext {
  std::string task_id;
  std::string run_id;
  std::string task_name;
  Instant scheduled_for;
  Instant started_at;
  std::optional<Instant> last_success;
  bool manual = false;                    // the user started the task in a chat
  const date::time_zone* zone = nullptr;  // none: the computer's own
  bool operator==(const RunContext&) const = default;
};

// The first `n` characters of `text`, then "…" when it had more.
std::string truncate_with_ellipsis(std::string_view text, size_t n);

// "Mon 14 Dec 2026, 3:05 PM" in `zone`.
std::string format_run_time(Instant t, const date::time_zone& zone);

// The text after the system prompt; begins with a line feed.
std::string scheduled_run_prompt(const RunContext& context);

// scheduled_run_started (or task_run_started for a manual run), then the
// chat's title as session_renamed.
std::vector<core::Event> task_summary(const RunContext& context);

}  // namespace qm::desktop
