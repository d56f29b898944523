// The webview's memory settings for a single-page interface: the program
// shows one page of its own, so WebKit's caches for browsing (the page
// cache, a large memory cache of resources from elsewhere) only hold memory;
// and both of WebKit's processes are told a memory budget, past which they
// let go of their caches and collect garbage sooner (web_budget.h). The page is text,
// lists and forms: drawn without WebKit's compositing layers it looks the
// same, and the web process keeps no layer tiles and no GPU buffers (over
// 100 MB of a web process at rest where the GL is Mesa's software one).
#pragma once

#include <webkit2/webkit2.h>

namespace qm::desktop {

// A web context over `data` with those settings. Call before any other
// context or data manager makes WebKit's network process.
WebKitWebContext* new_lean_web_context(WebKitWebsiteDataManager* data);

// The view's part of them.
void lean_view_settings(WebKitSettings* settings);

}  // namespace qm::desktop
