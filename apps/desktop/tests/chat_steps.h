// Chats written straight into a test's store, as the turns would have left
// them: an event appended, and a chat of a project started.
#pragma once

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "core/event.h"
#include "store/store.h"

namespace qm::desktop::chat_steps {

// A refused append fails the test.
inline void append(store::Store& store, const Uuid& chat, core::Event event) {
  auto done = store.append_event(chat, event);
  ASSERT_TRUE(done.ok()) << done.error().full_text();
}

// A new chat of `project`, its start appended.
inline Uuid chat_in(store::Store& store, const Uuid& project) {
  Uuid chat = Uuid::random();
  append(store, chat,
         core::events::SessionStarted{project, "desktop-user", "0.12.0", "model", std::nullopt});
  return chat;
}

}  // namespace qm::desktop::chat_steps
