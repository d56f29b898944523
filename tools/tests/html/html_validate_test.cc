/*
 * Checks which pages validate_html_page accepts and the exact sentence it gives for each refusal.
 * Pages come from tables in the tests, from a shared corpus of hostile pages, and from loops that
 * build pages close to the size limit. Further tests aim at check_raw_start_tags, which judges
 * start tags in the raw text, because the parsed tree can lack elements that another parser would
 * keep. In the tables an empty expected message means the page must pass.
 */
#include "tools/html_validate.h"

#include <gtest/gtest.h>

#include "hostile_pages.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::tools::html_validate_test {
namespace {

// The loops recognise an accepted page by the first character of the message being the terminator,
// so this must stay empty.
constexpr const char* kOk = "";
constexpr const char* kDeep = "HTML must not nest elements more than 256 deep";
constexpr const char* kSrc =
    "src may only reference #anchors or data:image resources (links in <a> may use https or "
    "mailto)";
constexpr const char* kHref =
    "href may only reference #anchors or data:image resources (links in <a> may use https or "
    "mailto)";

// html and body count towards the depth too: 254 divs make 256 levels and pass, 255 make 257 and
// are refused. Text or a comment placed inside the innermost of 254 divs is one level more, so it
// is refused as well.
std::string nested_divs(int n, const std::string& inner = "") {
  std::string page = "<!doctype html><html><body>";
  for (int i = 0; i < n; ++i) page += "<div>";
  page += inner;
  for (int i = 0; i < n; ++i) page += "</div>";
  return page + "</body></html>";
}

// Size is judged before content: an oversized page with a script reports the size. Names match
// without regard to case and are reported in lower case. An attribute starting with "on" is
// refused even if it is no real event, such as "only", while a bare "o" passes. Tabs and newlines
// inside a URL are dropped before its scheme is read, so "ht\ntps:" passes as https and
// "java\tscript:" is still refused. Plain http links in <a> and <area> pass, but the same target
// on an img or p does not.
TEST(ValidateHtmlPage, Table) {
  std::string exact(kHtmlPageLimit, ' ');
  // Six characters replace six spaces, so the page stays exactly at the limit. Its end tag is left
  // unfinished, and the page must still be accepted.
  exact.replace(0, 6, "<p>x</");
  struct Case {
    std::string page;
    const char* message;
  } cases[] = {
      {"", kOk},
      {exact, kOk},
      {std::string(kHtmlPageLimit + 1, 'x'), "HTML exceeds 2 MB"},
      {"<script>x</script>" + std::string(kHtmlPageLimit, ' '), "HTML exceeds 2 MB"},
      {nested_divs(254), kOk},
      {nested_divs(255), kDeep},
      {nested_divs(254, "text"), kDeep},
      {nested_divs(254, "<!-- c -->"), kDeep},
      {"<SCRIPT>x</SCRIPT>", "HTML must not contain <script> elements"},
      {"<svg><animateMotion/></svg>", "HTML must not contain <animatemotion> elements"},
      {"<p only=1>", "HTML must not contain event handler attributes (only)"},
      {"<p one>", "HTML must not contain event handler attributes (one)"},
      {"<p o>", kOk},
      {"<img src=''>", kOk},
      {"<img src=' #a'>", kOk},
      {"<img src='DATA:IMAGE/PNG;base64,AA'>", kOk},
      {"<img src='data:text/html,x'>", kSrc},
      {"<a href='HTTPS://example.com'>x</a>", kOk},
      {"<a href='http://example.com'>x</a>", kOk},
      {"<a href='mailto:a@example.com'>x</a>", kOk},
      {"<map><area href='https://example.com'></map>", kOk},
      {"<img src='https://example.com/x.png'>", kSrc},
      {"<link href='https://example.com/x.css'>", "HTML must not contain <link> elements"},
      {"<a href='java\tscript:alert(1)'>x</a>", kHref},
      {"<a href='ht\ntps://example.com'>x</a>", kOk},
      {"<img srcset='data:image/png;base64,AA 1x, data:image/png;base64,BB 2x'>", kOk},
      {"<img srcset='#a, #b'>", kOk},
      {"<img srcset='photo.png 1x'>",
       "every srcset candidate may only reference #anchors or data:image resources"},
      {"<img srcset='#a,#b'>", kOk},
      {"<img srcset='#a (1x)'>", "srcset must not contain parentheses"},
      {"<link imagesrcset='x.png'>", "HTML must not contain <link> elements"},
      {"<img imagesrcset='x.png 1x'>",
       "every imagesrcset candidate may only reference #anchors or data:image resources"},
      {"<div title='url(x.png)'>x</div>", kOk},
      {"<svg><rect title='url(x.png)'/></svg>",
       "stylesheets may only reference #anchors or data:image resources"},
      {"<svg><rect fill='url(#grad)'/></svg>", kOk},
      {"<style>@import 'x.css';</style>", "stylesheets must not use @import"},
      {"<svg><style>@import 'x.css';</style></svg>", "stylesheets must not use @import"},
      {"<template><img src=x.png></template>", kSrc},
      {"<table><img src=x.png></table>", kSrc},
      {"<p ping=x>", "HTML must not contain ping attributes"},
      {"<iframe srcdoc=x>", "HTML must not contain <iframe> elements"},
      {"<p srcdoc=x>", "HTML must not contain srcdoc attributes"},
      {"<meta http-equiv=refresh content='0;url=https://example.com'>",
       "HTML must not contain http-equiv attributes"},
      {"<p style='background:url(x.png)'>",
       "stylesheets may only reference #anchors or data:image resources"},
      {"<p style='color:red'>", kOk},
      {"<A HREF='https://example.com'>x</A>", kOk},
      {"<svg><a href='https://example.com'>x</a></svg>", kOk},
      {"<p HREF='https://example.com'>x</p>", kHref},
      {"<p OnClick=x>", "HTML must not contain event handler attributes (onclick)"},
      {"<p onlyaverylongattributename=x>",
       "HTML must not contain event handler attributes (onlyaverylongattributename)"},
      {"<p xlink:href='x.png'>",
       "xlink:href may only reference #anchors or data:image resources (links in <a> may use "
       "https or mailto)"},
      {"<p averyveryverylongattribute='url(x.png)'>", kOk},
      {"<svg><rect averyveryverylongattribute='url(x.png)'/></svg>",
       "stylesheets may only reference #anchors or data:image resources"},
      {"<svg><rect width=40 fill='#4a8'/></svg>", kOk},
      {"<averyveryverylongelementname>x</averyveryverylongelementname>", kOk},
      {"<AnimateTransform>", "HTML must not contain <animatetransform> elements"},
      {"<img SRCSET='#a (1x)'>", "srcset must not contain parentheses"},
      {"<P PING=x>", "HTML must not contain ping attributes"},
      {"<img SRC='x.png'>", kSrc},
  };
  for (const auto& c : cases) {
    auto result = validate_html_page(c.page);
    // Some pages are 2 MB long, so a failure shows only their first 120 characters.
    const std::string shown = c.page.substr(0, 120);
    if (*c.message == '\0') {
      EXPECT_TRUE(result.ok()) << shown << " -> " << (result.ok() ? "" : result.error());
    } else {
      EXPECT_FALSE(result.ok()) << shown;
      // EXPECT lets the rest of the table run after a failure, so error() needs its own guard
      // against a result that is ok.
      if (!result.ok()) {
        EXPECT_EQ(result.error(), c.message) << shown;
      }
    }
  }
}

// The shared corpus of hostile pages (also shown in the real webview by
// the desktop end-to-end test): each page gets its expected verdict.
TEST(ValidateHtmlPage, HostileCorpus) {
  const auto pages = html_test::hostile_pages();
  // With an empty corpus the loop would pass without having judged a single page.
  ASSERT_FALSE(pages.empty());
  for (const auto& page : pages) {
    auto result = validate_html_page(page.html);
    if (page.expect.empty()) {
      EXPECT_TRUE(result.ok()) << page.name << " -> " << (result.ok() ? "" : result.error());
    } else {
      EXPECT_FALSE(result.ok()) << page.name;
      if (!result.ok()) {
        EXPECT_EQ(result.error(), page.expect) << page.name;
      }
    }
  }
}

TEST(ValidateHtmlPage, HugeNestingIsRefusedWithoutExhaustingTime) {
  // 2 MiB of nested elements: refused on the prefix the estimate marks.
  for (const char* unit : {"<div>", "<b>", "<span>", "<div/>", "<svg>", "<table><tr><td>"}) {
    // The loop keeps 16 bytes spare and the longest unit, "<table><tr><td>", has 15, so the page
    // stays under the limit and the refusal must be about depth, not size. In HTML the slash in
    // "<div/>" is ignored, so those divs nest as well.
    std::string page;
    while (page.size() + 16 < kHtmlPageLimit) page += unit;
    auto result = validate_html_page(page);
    ASSERT_FALSE(result.ok()) << unit;
    EXPECT_EQ(result.error(), kDeep) << unit;
  }
  // Many flat elements the estimate counts but the parse closes pass.
  std::string flat;
  // This makes 10,000 start tags without one end tag. An li start tag closes the open p and the li
  // before it, so the real tree stays shallow. Counting unclosed tags alone would wrongly refuse
  // the page.
  for (int i = 0; i < 5000; ++i) flat += "<p>x<li>y";
  EXPECT_TRUE(validate_html_page(flat).ok());
}

TEST(CheckRawStartTags, JudgesTagsTheTreeBuilderDrops) {
  // gumbo leaves elements inside select out of its tree; a newer parser
  // keeps them.
  auto result = validate_html_page("<select><img src=#a onerror=alert(1)><option>a</select>");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "HTML must not contain event handler attributes (onerror)");
  // The tag's name is enough for a refusal here, though neither element is closed.
  EXPECT_FALSE(check_raw_start_tags("<select><video>").ok());
  EXPECT_TRUE(check_raw_start_tags("<p title='a &amp; b'>").ok());
  // Character references are decoded before the URL is judged: &#x09; is a tab and &colon; a
  // colon, which gives the same "java\tscript:" as in the table above.
  EXPECT_FALSE(check_raw_start_tags("<a href='java&#x09;script&colon;x'>").ok());
}

// gumbo drops a style start tag inside a select, and its stylesheet becomes
// the select's text; a parser that keeps the select's contents (as newer
// browsers do) applies it. The text of every style start tag is judged as
// a stylesheet, wherever the tree put it.
TEST(CheckRawStartTags, JudgesStyleTextTheTreeBuilderDrops) {
  constexpr const char* kImport = "stylesheets must not use @import";
  constexpr const char* kReference =
      "stylesheets may only reference #anchors or data:image resources";
  // Several cases turn on where the style's text ends. "</stylesheet>" is no end tag for it,
  // because the whole name must match, and "<style/>" still opens a stylesheet in HTML. Inside svg
  // the text is put together first: &#64; decodes to "@", and "<!-->" is a complete empty comment,
  // so "@im" and "port" join to @import.
  const struct {
    std::string page;
    const char* message;
  } cases[] = {
      {"<select><style>@import url(https://example.com/x.css);</style></select>", kImport},
      {"<SELECT><STYLE media=all>@import 'x.css';</STYLE></SELECT>", kImport},
      {"<select><option>a<style>@import url(x.css)</style></option></select>", kImport},
      {"<select><optgroup label=g><option>a</option><style>@import url(x)</style></optgroup>",
       kImport},
      {"<select><style>p{background:url(https://example.com/t.png)}</style></select>", kReference},
      {"<select><style>p{color:red}</style><option>a</option></select>", kOk},
      {"<select><style>p{background:url(#a)}</style></select>", kOk},
      // Its text runs to the style's own end tag, past the select's.
      {"<select><style></select>@import url(x.css)</style>", kImport},
      {"<select><style>p{}</stylesheet>@import url(x.css)</style></select>", kImport},
      {"<select><style>@import url(x.css)", kImport},
      {"<select><style/>@import url(x.css)</style></select>", kImport},
      // Within a select inside a select, or an element inside it.
      {"<select><select><style>@import url(x.css)</style></select></select>", kImport},
      {"<select><div><span><style>@import url(x)</style></span></div></select>", kImport},
      {"<datalist><select><style>@import url(x)</style></select></datalist>", kImport},
      // In SVG, where a style's text is read after references and comments.
      {"<select><svg><style>&#64;import url(x.css)</style></svg></select>", kImport},
      {"<select><svg><style>@im<!-- -->port 'x.css'</style></svg></select>", kImport},
      {"<select><svg><style>@im<!-->port 'x.css'</style></svg></select>", kImport},
      {"<select><svg><style>@im<g/>port 'x.css'</style></svg></select>", kImport},
      {"<select><svg><style><![CDATA[@import url(x.css)]]></style></svg></select>", kImport},
      {"<select><math><style>@import url(x.css)</style></math></select>", kImport},
      {"<select><svg><style>p{fill:url(#g)}</style></svg></select>", kOk},
      // Other raw text inside a select is not a stylesheet.
      {"<select><textarea>@import url(x.css)</textarea></select>", kOk},
      {"<select><title>@import url(x.css)</title></select>", kOk},
      {"<select><xmp>@import url(x.css)</xmp></select>", kOk},
      {"<select><option>@import url(x.css)</option></select>", kOk},
  };
  for (const auto& c : cases) {
    auto result = validate_html_page(c.page);
    if (*c.message == '\0') {
      EXPECT_TRUE(result.ok()) << c.page << " -> " << (result.ok() ? "" : result.error());
    } else {
      // ASSERT ends the test at the first page wrongly accepted, because the next line reads
      // error().
      ASSERT_FALSE(result.ok()) << c.page;
      EXPECT_EQ(result.error(), c.message) << c.page;
    }
  }
  // A page of 2 MB of style tags is read once, not once per tag.
  for (const char* unit : {"<style>", "<select><style>p{}</style>", "<style>p{}"}) {
    // The longest unit has 26 bytes and the loop keeps 32 spare, so the page stays under 2 MB. The
    // opening svg puts the style tags that follow in the setting where their text needs the most
    // work.
    std::string page = "<select><svg>";
    while (page.size() + 32 < kHtmlPageLimit) page += unit;
    EXPECT_TRUE(check_raw_start_tags(page).ok()) << unit;
    // The forbidden import sits in the last, unclosed style tag, so this holds only if the scan
    // gets to the end of the page.
    EXPECT_FALSE(check_raw_start_tags(page + "<style>@import 'x'").ok()) << unit;
  }
}

}  // namespace
}  // namespace qm::tools::html_validate_test
