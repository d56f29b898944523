/*
 * Checks the scan that looks at a single tag for external links, macros and formula attributes.
 * Each tag in the table takes two routes, once as a token from the tokenizer and once as a start
 * event from the part walk, and both must give the same verdict and findings. A failure to read
 * the XML is kept apart from a refusal by the scan, so a test can tell which of the two stopped
 * the tag.
 */
#include "xlsx/part_scan.h"

#include <gtest/gtest.h>

namespace qm::xlsx {
namespace {

// The first tag of `xml` through the project's tokenizer, then the scan.
struct Scanned {
  // Findings can be filled even when error is set, because formulas met before the refusal stay in
  // the list.
  std::string error;  // "" when the tag passed
  PartFindings findings;
  std::string tokenizer_error;
};

// Tokens before the first tag are skipped. If the tokenizer fails or the input ends first, the
// scan never runs and the findings stay empty.
Scanned scan(const std::string& xml) {
  Scanned out;
  fileguard::XmlTokenizer tokens(xml);
  fileguard::XmlToken token;
  for (;;) {
    const auto step = tokens.next(token);
    if (step == fileguard::XmlStep::error) {
      out.tokenizer_error = std::string(tokens.error());
      return out;
    }
    if (step == fileguard::XmlStep::end_of_input) return out;
    if (token.kind == fileguard::XmlToken::Kind::start_tag ||
        token.kind == fileguard::XmlToken::Kind::empty_tag)
      break;
  }
  auto status = scan_workbook_part(token, out.findings);
  if (!status) out.error = status.error().message;
  return out;
}

// The same tag as the first start event of the file guard's part walk of
// it (a document of one empty element), through the scan of events; a tag
// the walk refuses comes back with the walk's sentence.
Scanned scan_event(const std::string& xml) {
  Scanned out;
  bool first = true;
  auto walked =
      fileguard::walk_xml_part(xml, [&](const fileguard::PartEvent& e) -> fileguard::Checked<bool> {
        // Later start events are passed over, so only the first tag is judged. The callback
        // returns true even when the scan refuses, which leaves tokenizer_error for the walk's own
        // refusals.
        if (e.type != fileguard::PartEvent::Type::start || !first) return true;
        first = false;
        auto status = scan_workbook_part(e, out.findings);
        if (!status) out.error = status.error().message;
        return true;
      });
  if (!walked) out.tokenizer_error = walked.error().sentence;
  return out;
}

const char* kLinks = "workbook contains external workbook references or DDE/OLE links";
const char* kLinked = "workbook contains external workbook references or linked objects";
const char* kMacro = "workbook assigns a macro to a shape or control; macros are never accepted";

TEST(PartScan, Table) {
  struct Case {
    std::string tag;
    std::string error;
    std::vector<std::string> formulas;
    bool external = false;
  };
  // Element names are compared without their prefix but with their case, so foo:externalBook is
  // refused and ExternalBook passes. A relationship Type is judged by its ending, in any case and
  // with outer blanks ignored; a trailing slash makes it pass. Attribute names keep their case, so
  // type and TYPE are not Type. A TargetMode other than internal, even an empty one, counts as
  // external. Attributes are taken in order: with fmlaLink, macro and fmlaRange, A1 is collected,
  // the macro refuses the tag, and B1 is never reached.
  const Case cases[] = {
      {"<ddeLink/>", kLinks},
      {"<x:oleLink a=\"1\"/>", kLinks},
      {"<externalLink/>", kLinks},
      {"<foo:externalBook r:id=\"rId1\"/>", kLinks},
      {"<ExternalBook/>", ""},
      {"<xm:macrosheet/>", "workbook contains a macro sheet; macros are never accepted"},
      {"<Relationship Type=\"http://x/y/externalLink\" Target=\"a\"/>", kLinked},
      {"<Relationship Type=\"urn:whatever/OLEOBJECT\"/>", kLinked},
      {"<Relationship Type=\"externalLinkPath\"/>", kLinked},
      {"<Relationship Type=\"http://x/externalLink/\"/>", ""},
      {"<Relationship type=\"http://x/externalLink\" TYPE=\"oleObject\"/>", ""},
      {"<Relationship Type=\"&#x20;http://x/oleObject&#9;\"/>", kLinked},
      {"<sp macro=\"   \"/>", ""},
      {"<sp macro=\"Module1.Run\"/>", kMacro},
      {"<ctrl fmlaMacro=\"[0]!x\"/>", kMacro},
      {"<ctrl fmlaLink=\"  $A$1 \" fmlaRange=\"\"/>", "", {"$A$1"}},
      {"<ctrl fmlaTxbx=\"B2\" fmlaGroup=\"C3\" textlink=\"D4\" x:formula=\"E5\"/>",
       "",
       {"B2", "C3", "D4", "E5"}},
      {"<ctrl fmlaLink=\"&lt;A\n1\tB\r\n2\"/>", "", {"<A 1 B 2"}},
      {"<ctrl fmlaLink=\"A&#10;1\"/>", "", {"A\n1"}},  // XML keeps a referenced line feed
      {"<Relationship TargetMode=\"INTERNAL\"/>", ""},
      {"<Relationship TargetMode=\"External\"/>", "", {}, true},
      {"<Relationship TargetMode=\"\"/>", "", {}, true},
      {"<ctrl fmlaLink=\"A1\" macro=\"m\" fmlaRange=\"B1\"/>", kMacro, {"A1"}},
      {"<ctrl fmlaLink=\"&undeclared;\"/>",
       "the attribute fmlaLink of <ctrl> holds an undeclared entity or a malformed reference"},
      {"<c foo=\"&bad;\" t=\"s\"/>",
       "the attribute foo of <c> holds an undeclared entity or a malformed reference"},
      {"<ctrl fmlaLink=\"A1\" x=\"&#0;\"/>",
       "the attribute x of <ctrl> holds an undeclared entity or a malformed reference",
       {"A1"}},
      // Each judged name where no other "T", "m" or "k" stands in the tag.
      {"<c Type=\"oleObject\"/>", kLinked},
      {"<c macro=\"R\"/>", kMacro},
      {"<c fmlaMacro=\"R\"/>", kMacro},
      {"<c formula=\"A1\"/>", "", {"A1"}},
      {"<c textlink=\"A1\"/>", "", {"A1"}},
      {"<c fmlaLink=\"A1\"/>", "", {"A1"}},
      {"<c fmlaTxbx=\"A1\"/>", "", {"A1"}},
      {"<c fmlaRange=\"A1\"/>", "", {"A1"}},
      {"<c fmlaGroup=\"A1\"/>", "", {"A1"}},
      {"<c TargetMode=\"x\"/>", "", {}, true},
      {"<c r=\"A1\" s=\"1\" t=\"inlineStr\"/>", ""},
  };
  for (const auto& c : cases) {
    const Scanned s = scan(c.tag);
    // These tags must all get past the tokenizer, even those with an undeclared entity, since the
    // scan is what reports a bad reference in an attribute.
    EXPECT_EQ(s.tokenizer_error, "") << c.tag;
    EXPECT_EQ(s.error, c.error) << c.tag;
    EXPECT_EQ(s.findings.formulas, c.formulas) << c.tag;
    EXPECT_EQ(s.findings.external_target, c.external) << c.tag;
    // The part walk refuses a value it cannot read before any scan.
    const Scanned e = scan_event(c.tag);
    if (!e.tokenizer_error.empty()) continue;
    // Where the walk does accept the tag, its event must lead to the same result as the token,
    // including the order of the formulas.
    EXPECT_EQ(e.error, c.error) << "as an event: " << c.tag;
    EXPECT_EQ(e.findings.formulas, c.formulas) << "as an event: " << c.tag;
    EXPECT_EQ(e.findings.external_target, c.external) << "as an event: " << c.tag;
  }
}

TEST(PartScan, AnAttributeWrittenTwiceIsTheReadersError) {
  // XML forbids repeating an attribute in a tag. The tokenizer refuses it before the scan runs, so
  // error stays empty although the second macro value alone would have been refused.
  const Scanned s = scan("<sp macro=\"\" macro=\"x\"/>");
  EXPECT_FALSE(s.tokenizer_error.empty());
  EXPECT_EQ(s.error, "");
}

}  // namespace
}  // namespace qm::xlsx
