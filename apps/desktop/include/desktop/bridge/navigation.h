// Where the window's frames may go. The top frame only ever shows the
// application's own pages: it alone holds the bridge's token, so a page from
// anywhere else must never load there. Frames inside the page (previews and
// dashboards) load only the dashboard scheme's previews, the page's own blob
// documents, about:blank and about:srcdoc, whoever starts the navigation.
// Links the user opens on purpose in the interface's own document (a click
// on a link to a new window, or one made with Ctrl or Shift, to a web, mail
// or phone address) go to the system's browser instead; nothing that starts
// in a frame ever does, since a dashboard's script chooses the addresses of
// its links and its data could ride in them.
//
// WebKitGTK does not say at the moment of a navigation whether it is for
// the top frame or a frame inside it; it says so when the answer arrives. So
// a navigation is decided twice: once when it starts (anything a frame may
// load passes) and again when its response arrives, when the frame is known.
// Nor does it say which document started a navigation: so the webview's own
// decisions count as started in any frame, and the interface's links reach
// the system's browser only through the shell's link opener, a script of the
// interface's top document in a world of its own that no frame can reach.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace qm::desktop {

enum class NavigationStage : unsigned char {
  start,       // a navigation in the window, frame not yet known
  new_window,  // a navigation that asks for a new window
  response,    // the response of a frame's main resource has arrived
};

struct NavigationRequest {
  NavigationStage stage = NavigationStage::start;
  std::string_view uri;
  // response: whether the frame is the top frame.
  bool top_frame = false;
  // start and new_window: Ctrl or Shift held (or a new-window request), no
  // Alt, Meta or Super, and the first or no mouse button; and whether the
  // user did it.
  bool opener_click = false;
  bool user_gesture = false;
  // Started by a link of the interface's own top document, as its link
  // opener reports it; false for whatever the webview asks about.
  bool from_interface = false;
};

enum class NavigationVerdict : unsigned char {
  allow,
  refuse,
  open_outside,  // refuse here, and open the address in the system's browser
};

NavigationVerdict decide_navigation(const NavigationRequest& request);

// Whether `uri` is one of the application's own pages (its origin, then the
// end or a "/").
bool is_app_page(std::string_view uri);

}  // namespace qm::desktop
