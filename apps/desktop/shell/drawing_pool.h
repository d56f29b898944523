// Handing back the toolkit's shared-memory drawing pool once the window has
// stopped drawing. Cairo sends each picture the window draws to the X server
// through a block of shared memory carved out of a pool it sizes for the
// largest picture lately sent (the page drawn whole: a 32 or 64 MB
// segment). The pool is dropped only when it is wholly free at the moment
// cairo frees a block in it and the server is known to be done with it, so
// after drawing (a chat opened, a preview shown, the window uncovered) its
// whole touched part most often stays resident, though nothing draws at
// rest.
//
// Handing back asks cairo for a tiny picture of that kind and frees it at
// once, after the server has caught up with every picture sent: freeing it
// is when cairo drops each pool that no picture holds. The next drawing
// makes a pool of the size it needs.
//
// Main thread only (GDK's rule).
#pragma once

#include <gtk/gtk.h>

#include <chrono>

namespace qm::desktop {

// Lets go of the pools of `window`'s display that no picture holds. No
// effect where cairo does not draw through shared memory, or for no window.
void hand_back_drawing_pool(GdkWindow* window);

// From now on, hands back the pool each time the toplevel `window` has
// drawn nothing large for `quiet` after drawing something large: a small
// draw goes on drawing in whatever pool is left, while its own small pool
// costs little. Ends with the window.
void hand_back_drawing_pool_when_quiet(GtkWidget* window, std::chrono::milliseconds quiet);

}  // namespace qm::desktop
