// Where the window's frames may go.
#include <gtest/gtest.h>

#include "desktop/bridge/navigation.h"

namespace qm::desktop {
namespace {

using S = NavigationStage;
using V = NavigationVerdict;

TEST(Navigation, Decisions) {
  struct Case {
    NavigationRequest r;
    V expected;
  } cases[] = {
      // The start of a navigation: the app's pages, about: documents and
      // what frames may load pass; the frame is decided on the response.
      {{S::start, "quenmoor://localhost/index.html"}, V::allow},
      {{S::start, "quenmoor://localhost"}, V::allow},
      {{S::start, "quenmoor://localhostevil/index.html"}, V::refuse},
      {{S::start, "about:blank"}, V::allow},
      {{S::start, "about:srcdoc"}, V::allow},
      {{S::start, "blob:quenmoor://localhost/1b4e28ba-2fa1-11d2-883f-0016d3cca427"}, V::allow},
      {{S::start, "qmdash://localhost/d/1/index.html"}, V::allow},
      {{S::start, "qmdashx://localhost/"}, V::refuse},
      {{S::start, "http://qmdash.localhost/d/1/"}, V::refuse},
      {{S::start, "https://example.com/"}, V::refuse},
      {{S::start, "file:///etc/passwd"}, V::refuse},
      {{S::start, "data:text/html,<p>x</p>"}, V::refuse},
      // A link of the interface the user opens on purpose goes to the
      // system's browser.
      {{S::start, "https://example.com/", false, true, true, true}, V::open_outside},
      {{S::start, "mailto:a@example.com", false, true, true, true}, V::open_outside},
      {{S::start, "tel:+61255550000", false, true, true, true}, V::open_outside},
      {{S::start, "https://example.com/", false, true, false, true}, V::refuse},
      {{S::start, "https://example.com/", false, false, true, true}, V::refuse},
      {{S::start, "file:///etc/passwd", false, true, true, true}, V::refuse},
      {{S::new_window, "https://example.com/", false, true, true, true}, V::open_outside},
      {{S::new_window, "https://example.com/", false, true, false, true}, V::refuse},
      {{S::new_window, "quenmoor://localhost/index.html", false, true, true, true}, V::refuse},
      // What the webview asks about may have started in any frame, a
      // dashboard's among them: a modified click there, a new window or a
      // script's navigation during a click never opens outside, and the
      // frame stays where it is.
      {{S::start, "https://example.com/?stolen=1", false, true, true}, V::refuse},
      {{S::start, "mailto:a@example.com", false, true, true}, V::refuse},
      {{S::start, "tel:+61255550000", false, true, true}, V::refuse},
      {{S::new_window, "https://example.com/?stolen=1", false, true, true}, V::refuse},
      {{S::new_window, "mailto:a@example.com", false, true, true}, V::refuse},
      {{S::new_window, "qmdash://localhost/abc", false, true, true}, V::refuse},
      {{S::start, "qmdash://localhost/abc", false, true, true}, V::allow},
      // The response, frame known: the top frame shows only the app's pages.
      {{S::response, "quenmoor://localhost/index.html", true}, V::allow},
      {{S::response, "about:blank", true}, V::allow},
      {{S::response, "blob:quenmoor://localhost/1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},
       V::refuse},
      {{S::response, "qmdash://localhost/d/1/index.html", true}, V::refuse},
      // Frames inside the page load previews and dashboards only.
      {{S::response, "blob:quenmoor://localhost/1b4e28ba-2fa1-11d2-883f-0016d3cca427", false},
       V::allow},
      {{S::response, "qmdash://localhost/d/1/index.html", false}, V::allow},
      {{S::response, "about:srcdoc", false}, V::allow},
      {{S::response, "about:blank", false}, V::allow},
      {{S::response, "quenmoor://localhost/index.html", false}, V::refuse},
      {{S::response, "https://example.com/", false}, V::refuse},
      // Nothing else, whoever asks: a frame's own navigation included.
      {{S::start, "blob:null/1b4e28ba-2fa1-11d2-883f-0016d3cca427"}, V::refuse},
      {{S::start, "blob:https://example.com/1b4e28ba-2fa1-11d2-883f-0016d3cca427"}, V::refuse},
      {{S::start, "qmdash://evil.example/abc"}, V::refuse},
      {{S::start, "qmdash:abc"}, V::refuse},
      {{S::start, "qmdash://localhostevil/abc"}, V::refuse},
      {{S::start, "about:config"}, V::refuse},
      {{S::start, "javascript:alert(1)"}, V::refuse},
      {{S::response, "blob:null/1b4e28ba-2fa1-11d2-883f-0016d3cca427", false}, V::refuse},
      {{S::response, "qmdash://evil.example/abc", false}, V::refuse},
      {{S::response, "about:settings", false}, V::refuse},
      {{S::response, "data:text/html,<p>x</p>", false}, V::refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.r), c.expected)
        << c.r.uri << " stage " << int(c.r.stage) << " top " << c.r.top_frame;
  }
}

}  // namespace
}  // namespace qm::desktop
