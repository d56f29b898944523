#include "xlsx/part_walk.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm::xlsx {
namespace part_walk_test {
namespace {

// What the inspection takes from a part's judgement: the refusal's full
// text or "ok", and, when it passed, what it found.
struct Answer {
  std::string status;
  std::vector<std::string> formulas;
  bool external = false;
  bool operator==(const Answer&) const = default;
};

Answer answer_of(const XStatus& status, const PartFindings& findings) {
  if (!status) return Answer{status.error().full_text(), {}, false};
  return Answer{"ok", findings.formulas, findings.external_target};
}

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  out << a.status << " [";
  for (const auto& f : a.formulas) out << f << ";";
  return out << "] external " << a.external;
}

// The judge over the file guard's part walk of `text`: nothing when the
// walk refused the part or the judge cannot tell.
std::optional<Answer> judged(std::string_view text) {
  PartEventJudge judge;
  auto walked = fileguard::walk_xml_part(text, [&](const fileguard::PartEvent& e) {
    judge.on(e);
    return fileguard::Checked<bool>(true);
  });
  if (!walked) return std::nullopt;
  auto outcome = judge.outcome(text);
  if (!outcome) return std::nullopt;
  return answer_of(*outcome, judge.findings());
}

// Parts the spreadsheet reader's walk could meet, tame and hostile: where
// the judge answers it must answer exactly what the tokens' walk answers,
// and it must answer for every ordinary part.
TEST(PartEventJudge, AnswersWhatTheTokensWalkAnswers) {
  struct Case {
    const char* label;
    std::string text;
    bool judged;
  };
  const std::string nbsp = "\xC2\xA0";
  const Case cases[] = {
      {"a sheet",
       "<?xml version=\"1.0\"?>\n<worksheet><sheetData><row><c><f>SUM(A1)</f><v>1</v>"
       "</c></row></sheetData></worksheet>",
       true},
      {"a byte order mark", "\xEF\xBB\xBF<a><f>A1</f></a>", true},
      {"formula text through nesting, CDATA and references",
       "<a><definedName>SU<x>M<y/>(</x><![CDATA[[x]]]>&amp;&#x41;&apos;&lt;</definedName></a>",
       true},
      {"empty and blank formulas", "<a><f/><f> \n</f><f>" + nbsp + "</f><x:f>B2</x:f></a>", true},
      {"a formula inside a formula", "<a><f>A<f>B</f>C</f></a>", true},
      {"attribute formulas, resolved and not",
       "<a><ctrl fmlaLink=\" 'x y'|z \"/><ctrl fmlaRange=\"A1&amp;\tB\r\nC\"/></a>", true},
      {"a refused element", "<a><b/><x:ddeLink/></a>", true},
      {"a refused attribute with a reference", "<a><sp macro=\"R&amp;n\"/></a>", true},
      {"external and internal targets",
       "<Relationships><r TargetMode=\"External\"/><r TargetMode=\"\tInternal\"/></Relationships>",
       true},
      {"the first refusal wins", "<a><r TargetMode=\"x\"/><x:oleLink/><sp macro=\"m\"/></a>", true},
      {"a comment and an instruction before the root", "<!-- c --><?pi x?>\n<a><f>A1</f></a>",
       true},
      {"an end tag with spaces", "<a><b/></a \n>\r\n", true},
      {"a prefixed root", "<x:b><x:c/></x:b>", true},
      {"a refusal before Unicode white space after the root", "<a><x:ddeLink/></a>" + nbsp, true},
      {"Unicode white space in a cell", "<a><t>" + nbsp + "</t></a>", true},
      {"Unicode white space before the root", nbsp + "<a><b/></a>", false},
      {"Unicode white space before the root and a refusal", nbsp + "<a><x:ddeLink/></a>", false},
      {"Unicode white space after the root", "<a><b/></a>" + nbsp, false},
      {"a form feed after the root", "<a><b/></a>\f", false},
      {"a comment after the root", "<a><b/></a><!-- c -->", false},
      {"Unicode white space before a comment after the root", "<a><b/></a>" + nbsp + "<!-- c -->",
       false},
      {"an empty root", "<a/>", false},
      {"an undeclared entity", "<a><t>&ext;</t></a>", false},
      {"a DTD", "<!DOCTYPE a><a></a>", false},
      {"two roots", "<a></a><b></b>", false},
      {"left open", "<a><b></b>", false},
      {"text before the root", "x<a></a>", false},
  };
  for (const auto& c : cases) {
    PartFindings findings;
    const auto status = walk_workbook_part(c.text, findings);
    const Answer plain = answer_of(status, findings);
    const auto quick = judged(c.text);
    EXPECT_EQ(quick.has_value(), c.judged) << c.label << ": " << plain;
    if (quick) {
      EXPECT_EQ(*quick, plain) << c.label;
    }
  }
}

}  // namespace
}  // namespace part_walk_test
}  // namespace qm::xlsx
