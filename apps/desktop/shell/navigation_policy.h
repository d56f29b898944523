// The webview's "decide-policy" handler (navigation.cc).
#pragma once

#include <webkit2/webkit2.h>

namespace qm::desktop {

gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer shell);

}  // namespace qm::desktop
