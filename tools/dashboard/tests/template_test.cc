// The template rules: every element and attribute refusal, the placeholder
// rules, where the head and the placeholders are found, the rule about what
// may stand before the head, and markup hidden in comments, scripts and
// styles.
#include "tools/dashboard/template.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::tools::dashboard::template_test {
namespace {

const std::string kData = R"(<script type="application/json" data-quenmoor-data></script>)";

// A template with `head` inside the head element and `body` inside the body.
std::string page(const std::string& body, const std::string& head = "") {
  return "<!doctype html><html><head>" + head + "<title>t</title></head><body>" + body + kData +
         "</body></html>";
}

std::string template_error(const std::string& text) {
  auto checked = check_dashboard_template(text);
  return checked.ok() ? std::string("(accepted)") : checked.error().message;
}

TEST(DashboardTemplate, Refusals) {
  const std::string ok = "(accepted)";
  const std::string href_refused =
      "href may only reference #anchors or data:image resources: a dashboard can't load or link "
      "to anything outside itself";
  const std::string exactly =
      "the data placeholder must be exactly <script type=\"application/json\" "
      "data-quenmoor-data></script>; the app fills it with data.json";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {page(""), ok},
      {"<HEAD>" + kData, ok},
      {"<Head>" + kData, ok},
      {"<head lang=\"en\">" + kData, ok},
      {"<header>" + kData, "dashboard.html needs a <head> element"},
      {"<!-- <head> -->" + kData, "dashboard.html needs a <head> element"},
      {"<script>var s = '<head>';</script>" + kData, "dashboard.html needs a <head> element"},
      {page("<IFRAME src=\"#x\">"), "dashboards must not contain <iframe> elements"},
      {page("<svg></svg><canvas></canvas><img><meta>"), ok},
      {page("", "<meta http-equiv=\"refresh\" content=\"0\">"),
       "dashboards must not contain http-equiv attributes"},
      {page("<a ping=\"x\">"), "dashboards must not contain ping attributes"},
      {page("<div srcdoc=\"x\">"), "dashboards must not contain srcdoc attributes"},
      {page("<form>"), "dashboards must not contain <form> elements"},
      {page("<link rel=stylesheet>"), "dashboards must not contain <link> elements"},
      {page("<frameset>"), "dashboards must not contain <frameset> elements"},
      {page("<img src=\"data:image/png;base64,AAAA\"><a href=\"#top\"><a href>"), ok},
      {page("<a href=\"page.html\">"), href_refused},
      {page("<a href=\" page.html\">"), href_refused},
      {page("<a href=\"&#112;age.html\">"), href_refused},
      {page("<a href=\"java\tscript:x\">"), href_refused},
      {page("<img srcset=\"a.png 2x\">"),
       "srcset may only reference #anchors or data:image resources: a dashboard can't load or "
       "link to anything outside itself"},
      {page("<div style=\"background: url(http://x/y.png)\">"),
       "stylesheets may only reference #anchors or data:image resources"},
      {page("", "<style>@import 'x.css';</style>"), "stylesheets must not use @import"},
      {page("", "<style>p { color: red }</style>"), ok},
      {page("<script src=\"app.js\"></script>"),
       "src may only reference #anchors or data:image resources: a dashboard can't load or link "
       "to anything outside itself"},
      {page("<script src></script>"),
       "<script src> can't load anything; write scripts inline, and use <script "
       "data-quenmoor-lib=\"charts\"></script> for charts"},
      {page(kData), "dashboard.html must have only one data-quenmoor-data placeholder"},
      {"<head>"
       R"(<script type="application/json; charset=utf-8" data-quenmoor-data></script>)",
       exactly},
      {"<head>"
       R"(<script type="application/json" data-quenmoor-data>{}</script>)",
       exactly},
      {"<head><script data-quenmoor-data></script>", exactly},
      {R"(<head><SCRIPT TYPE="APPLICATION/JSON" DATA-QUENMOOR-DATA></SCRIPT>)", ok},
      {"<head>" + kData + "</head>", ok},
      {"<head><p>",
       "dashboard.html needs a data placeholder: <script type=\"application/json\" "
       "data-quenmoor-data></script>"},
      {page(R"(<script data-quenmoor-lib="Charts"></script>)"), ok},
      {page(
           R"(<script data-quenmoor-lib="layout"></script><script data-quenmoor-lib="layout"></script>)"),
       ok},
      {page(R"(<script data-quenmoor-lib="maps"></script>)"),
       R"(there is no bundled library called "maps"; use "charts" or "layout")"},
      {page(R"(<script data-quenmoor-lib=" charts"></script>)"),
       R"(there is no bundled library called " charts"; use "charts" or "layout")"},
      {page(R"(<script data-quenmoor-lib="charts">x()</script>)"),
       "a data-quenmoor-lib placeholder must be empty"},
      {"<head>" + kData + "<script>if (a < b) {}", "a <script> element is never closed"},
      {page("<script>var x = '<iframe>';</script><style>a::after { content: '<form>' }</style>"
            "<!-- <embed> -->"),
       ok},
      // Markup errors in the text come before the end-of-text ones.
      {"<p><iframe>", "dashboards must not contain <iframe> elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(template_error(c.text), c.expected) << c.text;
}

TEST(DashboardTemplate, NothingBeforeTheHead) {
  const std::string rule = "nothing may come before <head> but <!doctype html> and <html>";
  const std::string rest = "<head></head><body>" + kData + "</body>";
  struct Case {
    std::string before;
    std::string expected;
  };
  const Case cases[] = {
      {"", "(accepted)"},
      {"\xef\xbb\xbf", "(accepted)"},
      {" \n\t\r\f", "(accepted)"},
      {"<!-- a note -->", "(accepted)"},
      {"<!DOCTYPE html>", "(accepted)"},
      {"\xef\xbb\xbf<!doctype html>\n<!-- x -->\n<HTML lang=\"en\">\n", "(accepted)"},
      {"<meta charset=\"utf-8\">", rule},
      {"text", rule},
      {"<script>alert(1)</script>", rule},
      {"<script data-quenmoor-lib=\"charts\"></script>", rule},
      {"</html>", rule},
      // Both are bogus comments to an HTML parser, and so as inert as one.
      {"<?xml version=\"1.0\"?>", "(accepted)"},
      {"<![CDATA[x]]>", "(accepted)"},
      {"<title>t</title>", rule},
      // The policy element's text ahead of the head would take the measuring
      // script into a comment or an attribute.
      {"<!-- <meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kDashboardCsp) +
           "\"> -->",
       rule},
      {"<html data-x='<meta http-equiv=\"Content-Security-Policy\" content=\"" +
           std::string(kDashboardCsp) + "\">'>",
       rule},
      {"< ", rule},
      {" \xef\xbb\xbf", rule},
      {"<html><body>", rule},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(template_error(c.before + rest), c.expected) << c.before;
  }
  // The Part's own message still names a data placeholder ahead of the head.
  EXPECT_EQ(template_error(kData + "<head>"),
            "the data placeholder must be inside <head> or <body>");
}

// Forms an HTML tokenizer reads differently from a search through the text:
// each is read as the browser reads it, so what the browser would build is
// judged, and nothing it would not build is.
TEST(DashboardTemplate, CommentsAndMarkupAsAnHtmlParserReadsThem) {
  const std::string ok = "(accepted)";
  const std::string iframe = "dashboards must not contain <iframe> elements";
  const std::string form = "dashboards must not contain <form> elements";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // A comment ends at "-->", and also at "--!>", and "<!-->" and
      // "<!--->" are whole comments.
      {page("<!-- x --><iframe>"), iframe},
      {page("<!-- x --!><iframe> -->"), iframe},
      {page("<!--><iframe>-->"), iframe},
      {page("<!---><iframe>-->"), iframe},
      {page("<!-- x --!-><iframe> -->"), ok},
      {page("<!-- x -- ><iframe> -->"), ok},
      // A nested "<!--" opens nothing: the first "-->" ends the comment.
      {page("<!-- <!-- --><iframe> -->"), iframe},
      {page("<!-- <!-- <iframe> -->"), ok},
      // The issue of it all: the head the browser uses is the first one, and
      // what follows the early comment's end is markup.
      {"<!doctype html><html><!-- a --!><head><script>x()</script><form action=\"#\"><iframe> "
       "--><head>" +
           kData,
       form},
      // Comments inside raw text are text; the element's end tag ends it.
      {page("<script><!--</script><iframe>-->"), iframe},
      {page("<script><!--<script></script><iframe></script>"), ok},
      {page("<style><!--</style><iframe>-->"), iframe},
      {page("<textarea><!--</textarea><iframe>-->"), iframe},
      {page("<title><!--</title><iframe>-->"), iframe},
      {page("<textarea><iframe></textarea>"), ok},
      {page("<title><iframe></title>"), ok},
      // CDATA is a section only in SVG and MathML; elsewhere "<![CDATA[" is a
      // bogus comment that the first ">" ends.
      {page("<![CDATA[ x ]]><iframe>"), iframe},
      {page("<![CDATA[<iframe>]]>"), ok},
      {page("<![CDATA[ ]]><form>"), form},
      {page("<svg><![CDATA[<iframe>]]></svg>"), ok},
      {page("<svg><![CDATA[ ]]> --><iframe></iframe></svg>"), iframe},
      // A NUL turns into U+FFFD in names and values and is dropped from
      // text: no name it spoils is an element's.
      {page(std::string("<ifr\0ame>", 9)), ok},
      {page(std::string("<a href=\"ja\0va:x\">", 18)),
       "href may only reference #anchors or data:image resources: a dashboard can't load or "
       "link to anything outside itself"},
      {page(std::string("<!--\0--><iframe>", 16)), iframe},
      {page(std::string("\0<iframe>", 9)), iframe},
      // A comment never closed runs to the end of the text.
      {"<head>" + kData + "<!-- <iframe>", ok},
      {"<head><!-- " + kData,
       "dashboard.html needs a data placeholder: <script type=\"application/json\" "
       "data-quenmoor-data></script>"},
      {"<head>" + kData + "<!-- <iframe> --!", ok},
      // Start tags gumbo drops inside <select>, which newer parsers keep,
      // are judged too.
      {page("<select><iframe></select>"), iframe},
      {page("<select><a href=\"https://x.test/\">x</a></select>"),
       "href may only reference #anchors or data:image resources: a dashboard can't load or "
       "link to anything outside itself"},
      {page("<select><style>p{}</style></select>"),
       "dashboard.html has a <style> tag where an HTML parser drops it (inside <select>, or after "
       "the page's end); move it into <head> or <body>"},
      {page("<select><option>a</option><option>b</option></select>"), ok},
      {page("<frameset>"), "dashboards must not contain <frameset> elements"},
      // A parser with scripts reads <noscript> as text, one without as markup.
      {page("<noscript><p title=\"</noscript><iframe>\"></noscript>"),
       "dashboards must not contain <noscript> elements"},
      // Placeholders where the joined text would not be read as a script.
      {page("<svg><script data-quenmoor-lib=\"charts\"></script></svg>"),
       "a data-quenmoor-lib placeholder must be inside <head> or <body>"},
      {"<head><template>" + kData + "</template>" + kData,
       "the data placeholder must be inside <head> or <body>"},
      // SVG's own forms of the rules.
      {page("<svg><a xlink:href=\"https://x.test/\"><text>x</text></a></svg>"),
       "xlink:href may only reference #anchors or data:image resources: a dashboard can't load "
       "or link to anything outside itself"},
      {page("<svg><style>@import 'x.css';</style></svg>"), "stylesheets must not use @import"},
      {page("<svg><set attributeName=\"href\" to=\"x\"/></svg>"),
       "dashboards must not contain <set> elements"},
      // Markup after the page's end is still read into the body.
      {page("") + "<iframe>", iframe},
  };
  for (const auto& c : cases) EXPECT_EQ(template_error(c.text), c.expected) << c.text;
}

// Every address a browser would load is judged: each srcset candidate, and
// the url() of SVG presentation attributes, which are read as CSS.
TEST(DashboardTemplate, EveryAddressOfAnAttribute) {
  const std::string ok = "(accepted)";
  const std::string srcset =
      "srcset may only reference #anchors or data:image resources: a dashboard can't load or "
      "link to anything outside itself";
  const std::string css = "stylesheets may only reference #anchors or data:image resources";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {page(R"T(<img srcset="data:image/png;base64,AAAA 1x, data:image/png;base64,BB,CC 2x">)T"),
       ok},
      {page(R"T(<img srcset="#a 1x,#b 2x">)T"), ok},
      // Without a space after it the comma is part of one in-page address.
      {page(R"T(<img srcset="#a,https://evil.example/b.png 2x">)T"), ok},
      {page(R"T(<img srcset="#a, https://evil.example/b.png 2x">)T"), srcset},
      {page(R"T(<img srcset="a.png 1x, https://evil.example/b.png 2x">)T"), srcset},
      {page(R"T(<img srcset="#a 1x, https://evil.example/b.png 2x">)T"), srcset},
      {page(R"T(<img srcset="data:image/png;base64,AAAA 1x,https://evil.example/b.png 2x">)T"),
       srcset},
      {page(R"T(<img srcset="#a 1x, &#104;ttps://evil.example/b.png 2x">)T"), srcset},
      // A comma inside parentheses belongs to the descriptors.
      {page(
           R"T(<img srcset="#a x(, https://evil.example/b.png) 2x, https://evil.example/c.png">)T"),
       srcset},
      {page(R"T(<select><img srcset="#a 1x, https://evil.example/b.png 2x"></select>)T"), srcset},
      {page(R"T(<svg><rect fill="url(#g)" stroke="red" mask="url('#m')"/></svg>)T"), ok},
      {page(R"T(<svg><rect fill="url(https://evil.example/f.svg#p)"/></svg>)T"), css},
      {page(R"T(<svg><rect filter="url(https://evil.example/f.svg#f)"/></svg>)T"), css},
      {page(R"T(<svg><rect mask="url(//evil.example/m.svg#m)"/></svg>)T"), css},
      {page(R"T(<svg><rect clip-path="url(x.svg#c)"/></svg>)T"), css},
      {page(R"T(<svg><path marker-start="url(https://evil.example/m.svg#a)"/></svg>)T"), css},
      {page(R"T(<svg><path marker-mid="url(https://evil.example/m.svg#a)"/></svg>)T"), css},
      {page(R"T(<svg><path marker-end="url(https://evil.example/m.svg#a)"/></svg>)T"), css},
      {page(R"T(<svg><path stroke="URL(https://evil.example/s.svg#p)"/></svg>)T"), css},
      {page(R"T(<svg><path cursor="url(https://evil.example/c.png), auto"/></svg>)T"), css},
      {page(R"T(<svg><path fill="u&#114;l(https://evil.example/s.svg#p)"/></svg>)T"), css},
      {page(R"T(<svg><path fill="\75 rl(https://evil.example/s.svg#p)"/></svg>)T"), css},
      // On HTML elements they are plain attributes that load nothing.
      {page(R"T(<div fill="url(https://evil.example/x)"></div>)T"), ok},
  };
  for (const auto& c : cases) EXPECT_EQ(template_error(c.text), c.expected) << c.text;
}

// An HTML element below a foreign one that no browser would put there: gumbo
// keeps <svg> or <math> open across a </p> or </br> that ends it in the
// browser, so what the check reads as SVG (a CDATA section, a comment in an
// SVG style or title) is live HTML in the page.
TEST(DashboardTemplate, ForeignContentEndsWhereTheBrowserEndsIt) {
  const std::string ok = "(accepted)";
  const std::string p_ends =
      "dashboard.html has </p> inside <svg> or <math>: a browser ends the <svg> or <math> element "
      "there and reads what follows as HTML; close the <svg> or <math> element first";
  const std::string br_ends =
      "dashboard.html has </br> inside <svg> or <math>: a browser ends the <svg> or <math> "
      "element there and reads what follows as HTML; close the <svg> or <math> element first";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {page("<svg></p><title><!--</title><a href=\"https://evil.example/\">x</a>--></title></svg>"),
       p_ends},
      {page("<svg></p><![CDATA[<iframe></iframe>]]></svg>"), p_ends},
      {page("<svg></br><style><!--</style><iframe></iframe>--></style></svg>"), br_ends},
      {page("<svg><g></p><title><!--</title><form action=\"#\"></form>--></title></g></svg>"),
       p_ends},
      {page("<math></p><style><!--</style><object data=\"#x\"></object>--></style></math>"),
       p_ends},
      {page("<math><annotation-xml></br></annotation-xml></math>"), br_ends},
      {page("<svg></P></svg>"), p_ends},
      {page("<svg></BR ></svg>"), br_ends},
      // Where the browser keeps the foreign element too, both read it alike.
      {page("<svg><foreignObject></p></foreignObject></svg>"), ok},
      {page("<svg><desc></br></desc><title></p></title></svg>"), ok},
      {page("<math><mi></p></mi><mtext></br></mtext></math>"), ok},
      {page("<math><annotation-xml encoding=\"Text/HTML\"></p></annotation-xml></math>"), ok},
      {page("<p><svg></p><i>x</i>"), ok},
      {page("<svg><p></p></svg>"), ok},
      {page("<svg><foreignObject><p>x</p></foreignObject></svg>"), ok},
  };
  for (const auto& c : cases) EXPECT_EQ(template_error(c.text), c.expected) << c.text;
}

// Other places where gumbo's tree is not the one the standard gives: each is
// refused, so that what the check judged is what the browser builds.
TEST(DashboardTemplate, TreesGumboBuildsAndBrowsersDoNot) {
  const std::string ok = "(accepted)";
  const std::string beyond =
      "dashboard.html has a character reference to a number that is no character (past "
      "&#x10FFFF;); write the character itself";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {page("FOO&#11111111111"), beyond},
      {page("<p title=\"&#11111111111\">x</p>"), beyond},
      {page("&#x10FFFF;&#1114111;&#0;&#xD800;&#x110000000;"), ok},
      {page("<nobr><table><marquee></table><nobr>"),
       "dashboard.html has a <nobr> straight inside another <nobr>, which browsers read "
       "differently; close the first one before opening the next"},
      {page("<nobr>a</nobr><nobr>b</nobr><nobr><nobr>"), ok},
      {page("<select><keygen></select>"), "dashboards must not contain <keygen> elements"},
      {page("<svg xml:base=\"x\"></svg>"), "dashboards must not contain xml:base attributes"},
      // Start tags gumbo drops inside <select> make elements in a browser.
      {page("<select><hr></select>"),
       "dashboard.html has a <hr> tag where an HTML parser drops it (inside <select>, or after "
       "the page's end); move it into <head> or <body>"},
      {page("<select><div>a</div><option>b</option></select>"),
       "dashboard.html has a <div> tag where an HTML parser drops it (inside <select>, or after "
       "the page's end); move it into <head> or <body>"},
      // Browsers drop these too.
      {page("<select><select><tr><td><option>x</option></select><html lang=\"en\"><body>"), ok},
  };
  for (const auto& c : cases) EXPECT_EQ(template_error(c.text), c.expected) << c.text;
}

TEST(DashboardTemplate, Positions) {
  const std::string text =
      "<html><head lang=en><head>" + kData +
      R"(</head><body><script data-quenmoor-lib="charts"></script><script data-quenmoor-lib="LAYOUT"></script></body>)";
  auto checked = check_dashboard_template(text);
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_EQ(checked->head_end, std::string("<html><head lang=en>").size());
  EXPECT_EQ(text.substr(checked->data_start, checked->data_end - checked->data_start), kData);
  ASSERT_EQ(checked->libraries.size(), 2u);
  const auto& charts = checked->libraries[0];
  EXPECT_EQ(charts.library, DashboardLibrary::charts);
  EXPECT_EQ(text.substr(charts.start, charts.end - charts.start),
            R"(<script data-quenmoor-lib="charts"></script>)");
  EXPECT_EQ(checked->libraries[1].library, DashboardLibrary::layout);
  EXPECT_EQ(checked->libraries[1].end, text.size() - std::string("</body>").size());
}

TEST(DashboardTemplate, HostileTemplates) {
  // Exactly 2 MB passes the size rule; one byte more does not.
  std::string big = page("");
  big.insert(big.find("<body>"), std::string(kTemplateMaxBytes - big.size(), ' '));
  ASSERT_EQ(big.size(), kTemplateMaxBytes);
  EXPECT_EQ(template_error(big), "(accepted)");
  big.insert(big.find("<body>"), " ");
  EXPECT_EQ(template_error(big),
            "dashboard.html exceeds 2 MB; keep data in data.json, not the template");
  // A long run of unclosed tags, comments and NUL bytes ends without a
  // crash and with a sentence.
  const std::string hostile[] = {
      std::string(100000, '<'),
      "<head>" + std::string(50000, '\0') + kData,
      "<head><!--" + std::string(100000, '-'),
      "<head><a " + std::string(100000, '='),
      "<head><script>" + std::string(100000, '<'),
      "<head>\xff\xfe<p \xc3>" + kData,
      "<head><style>" + std::string(100000, '{'),
      "<head>" + kData + std::string(20000, '\0') + "<select>" + std::string(20000, '<'),
  };
  for (const auto& text : hostile) (void)check_dashboard_template(text);
  EXPECT_EQ(template_error(hostile[1]), "(accepted)");
  EXPECT_EQ(template_error(hostile[4]), "a <script> element is never closed");
  // Nesting deeper than a browser keeps is refused, without the tree
  // builder's cost growing with its square.
  std::string deep = "<head>" + kData;
  for (int i = 0; i < 300000; ++i) deep += "<div>";
  EXPECT_EQ(template_error(deep), "dashboard.html must not nest elements more than 256 deep");
  std::string fine = "<head>" + kData;
  for (int i = 0; i < 200; ++i) fine += "<div>";
  EXPECT_EQ(template_error(fine), "(accepted)");
}

TEST(DashboardTemplate, PolicyAndTitle) {
  EXPECT_EQ(kDashboardCsp.size(), 167u);
  EXPECT_EQ(preview_csp("qm://app"),
            "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src "
            "'unsafe-inline'; img-src data: blob:; font-src data:; connect-src 'none'; "
            "form-action 'none'; base-uri 'none'; frame-ancestors qm://app");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<TITLE> Sales </TITLE>", "Sales"},
      {"<title>\u3000Q1 &amp; Q2\n</title>", "Q1 &amp; Q2"},
      {"<title lang=en>Sales</title>", "Sales"},
      {"<title></title>", std::nullopt},
      {"<title> \n </title>", std::nullopt},
      {"<title>" + std::string(301, 'a') + "</title>", std::nullopt},
      {"<title>" + std::string(300, 'a') + "</title>", std::string(300, 'a')},
      {"<title>Sales", std::nullopt},
      {"<title", std::nullopt},
      {"<p>no title</p>", std::nullopt},
  };
  for (const auto& [html, title] : cases) EXPECT_EQ(extract_page_title(html), title) << html;
}

}  // namespace
}  // namespace qm::tools::dashboard::template_test
