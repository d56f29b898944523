// The window's process draws its window with cairo alone: the page is drawn
// in WebKit's web process, which hands the window finished pictures. Yet
// GTK, choosing its visuals, opens GLX, and WebKit's side of the window opens
// an EGL display, and either loads the system's GL driver: on Mesa's
// software one that is LLVM, tens of MB resident in a process that sits in
// the tray all day.
//
// So GTK starts with its GL off (GDK_GL=disable) and libglvnd's EGL
// dispatcher reads an empty list of vendors in this process; both settings
// hold only while this process reads them. The environment is handed back
// as it was before anything starts a child: WebKit's web process (which
// still finds the system's EGL for its own drawing), the browser pane and
// the Python sidecar see none of it.
#pragma once

namespace qm::desktop {

// Initialises GTK without GL, fixes this process's EGL vendors at none, and
// gives every variable it touched its former value (or none). Call in
// `main` before any other thread runs, as it changes the environment. False
// when GTK found no display (as gtk_init_check); GTK may be initialised
// again later as usual.
bool init_gtk_without_gl();

}  // namespace qm::desktop
