// A picture pasted into the message field of the real window: put on the
// desktop's clipboard as a screenshot tool would, pasted with Ctrl+V, copied
// into the project by the core, shown as a thumbnail in the composer, kept
// with the chat's draft over a reload, and removed again by keyboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace qm::testing::composer_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 24 × 16 picture in two colours, as a PNG file holds it.
constexpr const char* kPicture =
    "iVBORw0KGgoAAAANSUhEUgAAABgAAAAQCAIAAACDRijCAAAAKElEQVR42mP4n9SMhuzyWtEQMWoYhrFB5GnDVDOcDRpNR6"
    "Pp"
    "iAoGAQBpak/fXlTTJQAAAABJRU5ErkJggg==";

std::string page_text(WebDriverSession& s) {
  return s.execute("return document.body.innerText;").dump();
}

// The pictures in the composer's bar that have been drawn: [src, width, height].
Json bar_pictures(WebDriverSession& s) {
  return s.execute(R"JS(
    return Array.from(document.querySelectorAll('#attachmentBar .thumb img'))
      .map(i => [i.getAttribute('src').slice(0, 23), i.width, i.height]);
  )JS");
}

std::vector<fs::path> pasted_files(const fs::path& root) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    if (e.is_regular_file() && rel.rfind(".quenmoor", 0) != 0) out.push_back(e.path());
  }
  return out;
}

TEST(DesktopComposer, APastedPictureBecomesAnAttachmentWithItsThumbnail) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms))
      << page_text(s);
  ASSERT_EQ(create_project_by_keyboard(s, "Harbour Lane"), "");
  const fs::path root = env.home() / "Quenmoor" / "Harbour Lane";

  ASSERT_EQ(invoke(s, "test:clipboard|set_image", {{"data", kPicture}}), (Json{{"ok", nullptr}}));
  s.press("v", kControl);
  ASSERT_TRUE(
      s.wait_until("return document.querySelectorAll('#attachmentBar .thumb img').length "
                   "=== 1;",
                   20000ms))
      << page_text(s) << s.execute("return document.getElementById('attachmentBar').outerHTML;");
  // The core's thumbnail, at the picture's own size (it is smaller than a
  // thumbnail's limit); nothing was pasted as text.
  EXPECT_EQ(bar_pictures(s), Json::array({Json::array({"data:image/jpeg;base64,", 24, 16})}));
  EXPECT_EQ(s.execute("return document.getElementById('prompt').value;"), "");
  EXPECT_EQ(s.execute("return document.getElementById('errorToast').hidden;"), true)
      << s.execute("return document.getElementById('errorToast').textContent;");

  // The picture is now a file of the project, a PNG.
  const auto files = pasted_files(root);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".png") << files[0];
  std::ifstream in(files[0], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const std::string name = files[0].filename().string();
  EXPECT_EQ(s.execute("return document.querySelector('#attachmentBar [data-remove-att]')"
                      ".getAttribute('aria-label');"),
            "Remove " + name);

  // Kept with the chat's unsent work: a reload draws it again.
  Json stored;
  ASSERT_TRUE(wait_for(
      [&] {
        stored = invoke(s, "state_get", {{"key", "tolvane.drafts"}});
        return stored.value("ok", Json()).is_string() &&
               stored["ok"].get<std::string>().find(name) != std::string::npos;
      },
      10000ms))
      << stored;
  s.execute("location.reload();");
  ASSERT_TRUE(
      s.wait_until("return document.body.dataset.ready === 'ready' && "
                   "document.querySelectorAll('#attachmentBar .thumb img').length === 1;",
                   30000ms))
      << page_text(s) << s.execute("return document.getElementById('attachmentBar').outerHTML;")
      << invoke(s, "state_get", {{"key", "tolvane.drafts"}});

  // Removed by keyboard: the bar empties and hides.
  ASSERT_TRUE(tab_to(s, "#attachmentBar [data-remove-att]")) << focused_markup(s);
  s.press(kEnter);
  EXPECT_TRUE(s.wait_until("return document.getElementById('attachmentBar').hidden;", 5000ms));
}

}  // namespace
}  // namespace qm::testing::composer_e2e_test
