// The dashboard template check against the real webview's HTML parser: a
// few templates that hide markup from a parser which keeps <svg> or <math>
// open across </p> or </br> are parsed by WebKit itself, which must build
// the live elements (so the check's refusal is needed), and templates the
// check accepts must parse in WebKit to the tree the check judged. The parse
// is DOMParser's in the application's window, the same HTML parser a page
// load runs (with scripting off, which only changes <noscript>, refused by
// the check).
#include <gtest/gtest.h>

#include "harness.h"
#include "tools/dashboard/template.h"

namespace qm::testing::dashboard_template_reading_e2e_test {
namespace {

using namespace std::chrono_literals;

// WebKit's tree of each text, in html5lib's tree notation.
constexpr const char* kTrees = R"JS(
  const [texts] = arguments;
  const note = (node, depth, out) => {
    for (const child of node.childNodes) {
      const pad = '| ' + '  '.repeat(depth);
      if (child.nodeType === Node.ELEMENT_NODE) {
        const space = child.namespaceURI === 'http://www.w3.org/2000/svg' ? 'svg '
            : child.namespaceURI === 'http://www.w3.org/1998/Math/MathML' ? 'math ' : '';
        out.push(pad + '<' + space + child.localName + '>');
        const attributes = [...child.attributes].map(a => a.name + '="' + a.value + '"').sort();
        for (const a of attributes) out.push(pad + '  ' + a);
        note(child.localName === 'template' && child.content ? child.content : child, depth + 1, out);
      } else if (child.nodeType === Node.TEXT_NODE || child.nodeType === Node.CDATA_SECTION_NODE) {
        out.push(pad + '"' + child.data + '"');
      } else if (child.nodeType === Node.COMMENT_NODE) {
        out.push(pad + '<!-- ' + child.data + ' -->');
      }
    }
    return out;
  };
  return texts.map(t => note(new DOMParser().parseFromString(t, 'text/html'), 0, []).join('\n'));
)JS";

const std::string kHead =
    R"(<head><script type="application/json" data-quenmoor-data></script></head>)";
const std::string kHeadTree =
    "| <html>\n|   <head>\n|     <script>\n|       data-quenmoor-data=\"\"\n|       "
    "type=\"application/json\"\n|   <body>";

TEST(DashboardTemplateInTheWebview, WebKitReadsTemplatesAsTheCheckJudgesThem) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));

  struct Case {
    std::string body;
    std::string webkit_tree;  // below the body
    bool accepted;
  };
  const Case cases[] = {
      // Hidden from a reading that keeps the foreign element open: WebKit
      // ends it and builds the live HTML.
      {"<svg></p><![CDATA[><iframe></iframe>]]></svg>",
       "\n|     <svg svg>\n|     <p>\n|     <!-- [CDATA[ -->\n|     <iframe>\n|     \"]]>\"",
       false},
      {"<svg></br><style><!--</style><iframe></iframe>--></style></svg>",
       "\n|     <svg svg>\n|     <br>\n|     <style>\n|       \"<!--\"\n|     <iframe>\n|     "
       "\"-->\"",
       false},
      {"<math></p><title><!--</title><a href=\"https://evil.example/\">x</a>--></title></math>",
       "\n|     <math math>\n|     <p>\n|     <title>\n|       \"<!--\"\n|     <a>\n|       "
       "href=\"https://evil.example/\"\n|       \"x\"\n|     \"-->\"",
       false},
      // Where both read alike the check accepts, and WebKit builds this.
      {"<svg><foreignObject></p></foreignObject><desc></br></desc></svg><p>x</p>",
       "\n|     <svg svg>\n|       <svg foreignObject>\n|         <p>\n|       <svg desc>\n|       "
       "  <br>\n|     <p>\n|       \"x\"",
       true},
      {"<math><mi></p></mi></math><p><svg></p><i>y</i>",
       "\n|     <math math>\n|       <math mi>\n|         <p>\n|     <p>\n|       <svg svg>\n|    "
       " <i>\n|       \"y\"",
       true},
      {"<svg><rect fill=\"url(#g)\"/></svg><img srcset=\"#a 1x, data:image/png;base64,AA 2x\">",
       "\n|     <svg svg>\n|       <svg rect>\n|         fill=\"url(#g)\"\n|     <img>\n|       "
       "srcset=\"#a 1x, data:image/png;base64,AA 2x\"",
       true},
  };
  Json texts = Json::array();
  for (const auto& c : cases) texts.push_back(kHead + c.body);
  const Json trees = s.execute(kTrees, Json::array({texts}));
  ASSERT_EQ(trees.size(), std::size(cases)) << trees.dump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(trees[i].get<std::string>(), kHeadTree + c.webkit_tree) << c.body;
    EXPECT_EQ(tools::dashboard::check_dashboard_template(kHead + c.body).ok(), c.accepted)
        << c.body;
  }
}

}  // namespace
}  // namespace qm::testing::dashboard_template_reading_e2e_test
