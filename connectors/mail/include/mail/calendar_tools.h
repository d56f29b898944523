// The three calendar tools over the turn's calendar accounts: listing the
// events of one calendar or of all, creating an event on one calendar after
// the user approved it on a card, and finding the weekday time free in one
// calendar or in all. A call that asks several calendars asks them at once
// on the runtime's pools and reads the answers in account order. Text read
// from a calendar reaches the model wrapped as untrusted content.
#pragma once

#include <memory>

#include "core/tool.h"
#include "mail/tool_set.h"

namespace qm::mail {

inline constexpr uint32_t kMaxListedEvents = 50;
inline constexpr int kMaxEventDays = 14;

std::shared_ptr<core::Tool> make_calendar_list_events(const MailToolInputs& inputs);
std::shared_ptr<core::Tool> make_calendar_create_event(const MailToolInputs& inputs);
std::shared_ptr<core::Tool> make_calendar_find_free_time(const MailToolInputs& inputs);

}  // namespace qm::mail
