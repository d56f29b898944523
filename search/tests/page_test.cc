// The page record read out of search hits and scrape documents, and the
// character clipping of what the tools show.
#include "search/page.h"

#include <gtest/gtest.h>

namespace qm::search::page_test {
namespace {

// `item` is JSON text, and an empty `page` means the item must yield no record.
struct PageCase {
  const char* name;
  const char* item;
  std::optional<WebPage> page;
};

// The cases pin down where the two shapes differ: a hit's title 5 is dropped for "Untitled", while
// a document's 2.5 becomes "2.5". A null title counts as absent, yet a null inside a title array
// is written out as "null". Objects come out with sorted keys, so {"z":1,"a":[2]} is expected with
// "a" first.
TEST(WebPageRecords, HitsAndDocuments) {
  const PageCase cases[] = {
      {"plain hit", R"({"url":"https://a.example/x","title":"A","description":"d"})",
       WebPage{"https://a.example/x", "A", "d"}},
      {"hit without title", R"({"url":"u"})", WebPage{"u", "Untitled", ""}},
      {"numeric title of a hit", R"({"url":"u","title":5,"description":["x"]})",
       WebPage{"u", "Untitled", ""}},
      {"address kept as reported", R"({"url":"  HTTP://A.example/ <x>"})",
       WebPage{"  HTTP://A.example/ <x>", "Untitled", ""}},
      {"hit without url", R"({"title":"A"})", std::nullopt},
      {"url that is no string", R"({"url":7})", std::nullopt},
      {"document", R"({"markdown":"m","metadata":{"sourceURL":"s","title":"T","description":"D"}})",
       WebPage{"s", "T", "D"}},
      {"title array", R"({"metadata":{"sourceURL":"s","title":["One","Two"]}})",
       WebPage{"s", "One, Two", ""}},
      {"empty title array", R"({"metadata":{"sourceURL":"s","title":[]}})",
       WebPage{"s", "Untitled", ""}},
      {"mixed title array", R"({"metadata":{"sourceURL":"s","title":["a",1,{"b":true},null]}})",
       WebPage{"s", "a, 1, {\"b\":true}, null", ""}},
      {"number and object metadata",
       R"({"metadata":{"sourceURL":"s","title":2.5,"description":{"z":1,"a":[2]}}})",
       WebPage{"s", "2.5", "{\"a\":[2],\"z\":1}"}},
      {"null title", R"({"metadata":{"sourceURL":"s","title":null}})",
       WebPage{"s", "Untitled", ""}},
      {"document without sourceURL", R"({"markdown":"m","metadata":{"url":"u"}})", std::nullopt},
      {"document marked by html only", R"({"html":"<p>","url":"u"})", std::nullopt},
      {"sourceURL that is no string", R"({"metadata":{"sourceURL":["s"]}})", std::nullopt},
      {"metadata that is no object", R"({"metadata":"s","url":"u"})", std::nullopt},
      {"hit with url and metadata reads as a document",
       R"({"url":"hit","metadata":{"sourceURL":"doc"}})", WebPage{"doc", "Untitled", ""}},
      {"not an object", R"(["url","u"])", std::nullopt},
      {"string", R"("https://a.example")", std::nullopt},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, and EXPECT lets the remaining cases run.
    EXPECT_EQ(scraped_page(Json::parse(c.item)), c.page) << c.name;
  }
}

// A null pointer and a JSON null are different inputs with the same result. An empty string is a
// value of its own and must come back as "", not as none.
TEST(WebPageRecords, MetadataTextOfAbsentAndNull) {
  EXPECT_EQ(metadata_text(nullptr), std::nullopt);
  // A default-constructed Json is null.
  const Json null;
  EXPECT_EQ(metadata_text(&null), std::nullopt);
  const Json flag = true;
  EXPECT_EQ(metadata_text(&flag), "true");
  const Json empty = "";
  EXPECT_EQ(metadata_text(&empty), "");
}

struct ClipCase {
  std::string text;
  size_t limit;
  std::string kept;
  bool cut;
};

// The mixed text takes 2, 3, 4 and 1 bytes, so limit 3 keeps 9 of its 10 bytes. In the first
// broken case the two bytes after "a" start a three-byte sequence that "z" interrupts; they count
// once, so limit 2 keeps three bytes. The last case is a four-byte sequence missing its end: limit
// 1 takes all of it and nothing is cut.
TEST(ClipText, CountsCharactersNotBytes) {
  const ClipCase cases[] = {
      {"abc", 3, "abc", false},
      {"abcd", 3, "abc", true},
      {"", 1, "", false},
      {"é日😀x", 3, "é日😀", true},
      {"é日😀", 3, "é日😀", false},
      {"😀😀", 1, "😀", true},
      // A broken sequence counts as one character and is never split.
      {"a\xE6\x97z", 2, "a\xE6\x97", true},
      {"\xF0\x9F\x98", 1, "\xF0\x9F\x98", false},
  };
  for (const auto& c : cases) {
    const Clipped clipped = clip_text(c.text, c.limit);
    EXPECT_EQ(clipped.text, c.kept) << c.text;
    // Checked apart from the text, because "abc" is kept from both "abc" and "abcd" at limit 3 and
    // only the flag tells them apart.
    EXPECT_EQ(clipped.cut, c.cut) << c.text;
  }
}

}  // namespace
}  // namespace qm::search::page_test
