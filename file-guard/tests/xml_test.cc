#include "file-guard/xml.h"

#include <gtest/gtest.h>

#include <string>

#include "file-guard/office_scan.h"

namespace qm::fileguard {
namespace {

std::string walk(std::string_view part) {
  auto status = walk_xml_part(part, [](const PartEvent&) -> Checked<bool> { return true; });
  return status.ok() ? std::string("ok") : status.error().sentence;
}

// Events as a compact trace: <name>, </name>, "text".
std::string trace(std::string_view part) {
  std::string out;
  auto status = walk_xml_part(part, [&](const PartEvent& e) -> Checked<bool> {
    if (e.type == PartEvent::Type::start) out += "<" + std::string(e.name) + ">";
    if (e.type == PartEvent::Type::end) out += "</" + std::string(e.name) + ">";
    if (e.type == PartEvent::Type::text) out += "\"" + std::string(e.text) + "\"";
    return true;
  });
  return status.ok() ? out : status.error().sentence;
}

const std::string kMalformed = "the document has a malformed XML part";
const std::string kNotUtf8 = "the document has an XML part that is not UTF-8";
const std::string kDtd = "the document has an XML part with a DTD, which can pull in outside files";
const std::string kEntity = "the document has an XML part that uses an undeclared entity";
const std::string kDeep = "the document nests its XML more than 256 levels deep";

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

TEST(WalkXmlPart, RulesTable) {
  std::string siblings = "<r>";
  for (int i = 0; i < 300; ++i) siblings += "<s/>";
  siblings += "</r>";
  const std::pair<std::string, std::string> cases[] = {
      {"", kMalformed},
      {"\xEF\xBB\xBF", kMalformed},
      {"  \n ", kMalformed},
      {"<!-- c -->", kMalformed},
      {"\xEF\xBB\xBF\xFF\xFE<a/>", kNotUtf8},
      {"\xFF\xFE<\0a\0/\0>\0", kNotUtf8},
      {"\xEF\xBB\xBF<a/>", "ok"},
      {"<a>\xC3</a>", kNotUtf8},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", "ok"},
      {"<?xml version=\"1.0\" encoding='utf-8'?><a/>", "ok"},
      {"<?xml version=\"1.0\" encoding=\"utf8\"?><a/>", kNotUtf8},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", kNotUtf8},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", kNotUtf8},
      {"<?xml version=\"1.0\"?><a/>", "ok"},
      {"<?xml version=1.0?><a/>", kMalformed},
      {"<!DOCTYPE a><a/>", kDtd},
      {"<a><!DOCTYPE a></a>", kDtd},
      {nested(256), "ok"},
      {nested(257), kDeep},
      {siblings, "ok"},
      {"<a/><b/>", kMalformed},
      {"<a/><!-- c -->\n ", "ok"},
      {"<a/>x", kMalformed},
      {"<a>&nbsp;</a>", kEntity},
      {"<a>&#0;</a>", kMalformed},
      {"<a>&#xD800;</a>", kMalformed},
      {"<a>&#x110000;</a>", kMalformed},
      {"<a>&</a>", kMalformed},
      {"<a>&amp</a>", kMalformed},
      {"<a b=\"&nbsp;\"/>", kEntity},
      {"<a b=\"&#0;\"/>", kEntity},
      {"<a b=\"&\"/>", kEntity},
      {"<a b='1' b='2'/>", kMalformed},
      {"<a p:a='1' q:a='2'/>", "ok"},
      {"<a b/>", kMalformed},
      {"<a b=1/>", kMalformed},
      {"<a b='1/>", kMalformed},
      {"<a></b>", kMalformed},
      {"</a>", kMalformed},
      {"<a>", kMalformed},
      {"<a><![CDATA[x<y]]></a>", "ok"},
      {"<![CDATA[x]]><a/>", kMalformed},
      {"&amp;<a/>", kMalformed},
      {"<a/><?pi x?>", "ok"},
      {"<a b='1'c='2'/>", kMalformed},
      {"<a>\xC2\xA0</a>\xC2\xA0", "ok"},
  };
  for (const auto& [part, want] : cases) EXPECT_EQ(walk(part), want) << part.substr(0, 60);
}

TEST(WalkXmlPart, EventsAndReferences) {
  EXPECT_EQ(trace("<w:p><w:t>a&amp;b&#x41;</w:t><br/></w:p>"), "<w:p><w:t>\"a\"\"&\"\"b\"\"A\"</t><br></br></p>");
  EXPECT_EQ(trace("<a><![CDATA[<x>]]></a>"), "<a>\"<x>\"</a>");
}

TEST(WalkXmlPart, StopsWhenTheVisitorSaysSo) {
  int seen = 0;
  auto status = walk_xml_part("<a><b/><!DOCTYPE x>", [&](const PartEvent&) -> Checked<bool> {
    ++seen;
    return seen < 2;
  });
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(seen, 2);
}

TEST(Attributes, ValuesAndPrefixedIds) {
  std::optional<std::string> a, id, tabbed;
  auto status = walk_xml_part("<e id='256' r:id='rId7' p:a='1' q:a='2' t='x&#9;y&lt;\r\nz'/>",
                              [&](const PartEvent& e) -> Checked<bool> {
                                if (e.type != PartEvent::Type::start) return true;
                                if (auto v = attribute_value(e, "a")) a = std::string(*v);
                                if (auto v = prefixed_id(e)) id = std::string(*v);
                                if (auto v = attribute_value(e, "t")) tabbed = std::string(*v);
                                return true;
                              });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(a, "1");
  EXPECT_EQ(id, "rId7");
  EXPECT_EQ(tabbed, "x\ty< z");
}

TEST(ScanContentTypes, MapsAndDuplicates) {
  ContentTypes types;
  ASSERT_TRUE(scan_content_types_xml(
                  "<Types><x:Override PartName='/Word/Document.xml' ContentType='A'/>"
                  "<Override PartName='word/document.xml' ContentType='B'/>"
                  "<Default Extension='XML' ContentType='application/xml'/><Default Extension='png'/></Types>",
                  types)
                  .ok());
  EXPECT_TRUE(types.duplicate);
  EXPECT_EQ(types.overrides.at("word/document.xml"), "B");
  EXPECT_EQ(types.defaults.at("xml"), "application/xml");
  EXPECT_EQ(types.defaults.count("png"), 0u);
}

TEST(ScanRelationships, Records) {
  std::vector<Relationship> rels;
  ASSERT_TRUE(scan_relationships_xml(
                  "<Relationships><Relationship Id='r1' Type='http://x/officeDocument/2006/relationships/oleObject' "
                  "Target='a.bin' TargetMode='external'/><Relationship Id='r2' Type='http://x/'/>"
                  "<Relationship Id='r3'/></Relationships>",
                  rels)
                  .ok());
  ASSERT_EQ(rels.size(), 3u);
  EXPECT_EQ(rels[0].kind, "oleobject");
  EXPECT_TRUE(rels[0].external);
  EXPECT_EQ(rels[0].target, "a.bin");
  EXPECT_EQ(rels[1].kind, "");
  EXPECT_FALSE(rels[1].external);
  EXPECT_EQ(rels[2].kind, "");
}

}  // namespace
}  // namespace qm::fileguard
