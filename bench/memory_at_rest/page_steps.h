// What the driven readings do in the real window, as a user does it: each
// step waits for the page to show its outcome, with a deadline, and says on
// standard error what did not come.
#pragma once

#include <string>

#include "seed_child.h"

namespace qm::testing {
class WebDriverSession;
}

namespace qm::bench {

// The page has started and shows the store's projects.
bool page_ready(testing::WebDriverSession& s);
// Opens the seeded chat from its row in the sidebar and waits until its
// newest turn is drawn.
bool open_seeded_chat(testing::WebDriverSession& s, const SeededChat& seeded);
// Scrolls the chat on screen to its top, the older pages drawn as they
// come, until its first question shows.
bool scroll_to_first_turn(testing::WebDriverSession& s);
// Leaves the seeded chat for a new chat in the same project (the New chat
// button's picker, Enter on the project it offers first: the open one).
bool close_seeded_chat(testing::WebDriverSession& s, const SeededChat& seeded);
// Sends `text` from the message field, approves each card the turn stops on,
// and waits until the turn has ended with `reply` in `replies` of its
// messages (counted over the whole chat).
bool ask(testing::WebDriverSession& s, const std::string& text, const std::string& reply,
         int replies);
// Previews the project file `path` from the files panel, waits until the
// preview is drawn, and closes it.
bool preview_file(testing::WebDriverSession& s, const std::string& path);

}  // namespace qm::bench
