// run_python on the real sandbox with openpyxl. One live runner serves the
// whole executable, since starting Python is the costly step (every run
// still gets a fresh realm); the 30-second deadline is its own test, run
// apart from the others.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "test_dir.h"
#include "zip/zip_archive.h"
#ifdef QM_OFFICE_SUITE
#include "testing/office/office_suite.h"
#endif
#include "wasm-exec/live_python_runner.h"
#include "xlsx/inspect.h"
#include "xlsx/python_tool.h"
#include "xlsx/read_tool.h"

namespace qm::xlsx {
namespace {

namespace fs = std::filesystem;
using tools::testing::read_all;
#ifdef QM_OFFICE_SUITE
namespace office = qm::testing::office;
#endif

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-xlsx-python-XXXXXX";
    root = mkdtemp(tmpl);
    // A run that is not about the deadline gets a long one: on a loaded
    // machine importing openpyxl and saving a workbook can take most of 30
    // seconds of wall clock. The real budget is the deadline test's.
    wasm::LivePythonRunner::Options patient;
    patient.budget.deadline = std::chrono::minutes(5);
    runner = std::make_shared<wasm::LivePythonRunner>(std::string(QM_SHARE_DIR) + "/wasm-exec",
                                                      root + "/cache", patient);
    deadline_runner = std::make_shared<wasm::LivePythonRunner>(
        std::string(QM_SHARE_DIR) + "/wasm-exec", root + "/deadline-cache");
  }
  void TearDown() override {
    runner.reset();
    deadline_runner.reset();
    fs::remove_all(root);
  }
  std::string root;
  std::shared_ptr<wasm::LivePythonRunner> runner;
  std::shared_ptr<wasm::LivePythonRunner> deadline_runner;  // the real 30-second budget
};

PythonEnvironment* env = nullptr;

// The workbook the tests' scripts build: SUM, VLOOKUP and IFERROR formulas
// (openpyxl stores no results), a date column and a bar chart.
const char* kBuild = R"py(
import datetime
from openpyxl import Workbook
from openpyxl.chart import BarChart, Reference

def build(path):
    book = Workbook()
    sheet = book.active
    sheet.title = "Sales"
    sheet.append(["Region", "Units", "Since"])
    sheet.append(["North", 10, datetime.date(2024, 1, 31)])
    sheet.append(["South", 7, datetime.date(2024, 2, 29)])
    sheet["A4"] = "Total"
    sheet["B4"] = "=SUM(B2:B3)"
    sheet["B5"] = '=IFERROR(VLOOKUP("South",A2:B3,2,FALSE),0)'
    chart = BarChart()
    chart.add_data(Reference(sheet, min_col=2, min_row=1, max_row=3), titles_from_data=True)
    chart.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=3))
    sheet.add_chart(chart, "E2")
    book.save(path)
    return book
)py";

class RunPythonLive : public ::testing::Test {
 protected:
  RunPythonLive() {
    ctx_.scope.root = dir_.path();
    ctx_.call_id = "call-1";
    ctx_.tool_name = "run_python";
    dir_.mkdir(".quenmoor");
  }
  tools::ToolResult call(const std::string& code, Json inputs, Json outputs, bool replace = false) {
    const Json args = {{"code", std::string(kBuild) + code},
                       {"inputs", std::move(inputs)},
                       {"output_files", std::move(outputs)},
                       {"replace", replace}};
    return run_workbook_python(*env->runner, ctx_, args, stop_.token());
  }
  static std::string describe(const tools::ToolResult& r) {
    return r.ok() ? r->content.dump().substr(0, 3000) : r.error();
  }
  // Builds `name`, approves the call, and sets B6 of its Sales sheet to
  // =B4*2 in place (the file as input and output, replace true): the
  // edit's result, and the built bytes in `built` when asked for.
  tools::ToolResult build_then_edit(const std::string& name, std::string* built = nullptr) {
    auto made = call("build('/work/" + name + "')", Json::array(), Json::array({name}));
    EXPECT_TRUE(made.ok() && made->ok) << describe(made);
    if (built != nullptr) *built = read_all(dir_ / name);
    ctx_.approval = core::ApprovalRecord{"call-1", "run_python", std::nullopt, std::nullopt};
    return call(R"py(
from openpyxl import load_workbook
book = load_workbook("/inputs/)py" +
                    name + R"py(")
book["Sales"]["B6"] = "=B4*2"
book.save("/work/)py" +
                    name + R"py(")
)py",
                Json::array({name}), Json::array({name}), true);
  }
  tools::testing::TestDir dir_;
  tools::ToolContext ctx_;
  CancellationSource stop_;
};

TEST_F(RunPythonLive, AScriptsWorkbookLandsNormalisedAndItsOtherFilesAreDiscarded) {
  auto r = call(R"py(
build("/work/sales.xlsx")
open("/work/notes.txt", "w").write("scratch")
print("built")
)py",
                Json::array(), Json::array({"sales.xlsx"}));
  ASSERT_TRUE(r.ok()) << describe(r);
  ASSERT_TRUE(r->ok) << describe(r);
  EXPECT_EQ(r->content["status"], "created");
  EXPECT_EQ(r->content["discarded_undeclared_outputs"], Json::array({"notes.txt"}));
  EXPECT_FALSE(dir_.exists("notes.txt"));
  const std::string written = read_all(dir_ / "sales.xlsx");
  EXPECT_EQ(r->content["files"][0]["sha256"], tools::sha256_hex(written));
  // What landed is already in its stored form.
  auto again = inspect_workbook(written);
  ASSERT_TRUE(again.ok()) << again.error().full_text();
  EXPECT_EQ(*again, written);
  auto text = workbook_text(written, Json{{"sheet", "Sales"}});
  ASSERT_TRUE(text.ok()) << text.error().full_text();
  EXPECT_NE(text->find("=SUM(B2:B3)"), std::string::npos) << *text;
  // The overview clips a cell at 30 characters; the office test reads it whole.
  EXPECT_NE(text->find("=IFERROR(VLOOKUP(\"South\",A2:B3,"), std::string::npos) << *text;
  EXPECT_NE(text->find("29/02/2024"), std::string::npos) << *text;  // dates as dates
  EXPECT_NE(r->content["stdout"].get<std::string>().find("built"), std::string::npos);
}

TEST_F(RunPythonLive, EditingABookInPlaceKeepsTheOldOneInTheTrash) {
  std::string old_book;
  auto r = build_then_edit("book.xlsx", &old_book);
  ASSERT_TRUE(r.ok()) << describe(r);
  ASSERT_TRUE(r->ok) << describe(r);
  EXPECT_EQ(r->content["status"], "updated");
  const Json& file = r->content["files"][0];
  EXPECT_EQ(file["replaced"], true);
  const std::string previous = file["previous_version"].get<std::string>();
  EXPECT_EQ(read_all(previous.starts_with("/") ? previous : dir_ / previous), old_book);
  auto text = workbook_text(read_all(dir_ / "book.xlsx"), Json{{"sheet", "Sales"}});
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("=B4*2"), std::string::npos) << *text;
}

TEST_F(RunPythonLive, LinksAreDiscardedAndNeitherOfTwoOutputsIsWritten) {
  auto formula = call(R"py(
book = build("/work/linked.xlsx")
book["Sales"]["A9"] = '=HYPERLINK("https://example.com","x")'
book.save("/work/linked.xlsx")
)py",
                      Json::array(), Json::array({"linked.xlsx"}));
  ASSERT_TRUE(formula.ok()) << describe(formula);
  EXPECT_FALSE(formula->ok);
  EXPECT_TRUE(formula->content["error"].get<std::string>().starts_with(
      "linked.xlsx failed validation and was discarded: "))
      << describe(formula);

  auto cell_link = call(R"py(
build("/work/good.xlsx")
book = build("/work/cell.xlsx")
book["Sales"]["A1"].hyperlink = "https://example.com"
book.save("/work/cell.xlsx")
)py",
                        Json::array(), Json::array({"good.xlsx", "cell.xlsx"}));
  ASSERT_TRUE(cell_link.ok()) << describe(cell_link);
  EXPECT_FALSE(cell_link->ok);
  EXPECT_TRUE(cell_link->content["error"].get<std::string>().starts_with(
      "cell.xlsx failed validation and was discarded: "))
      << describe(cell_link);
  EXPECT_FALSE(dir_.exists("good.xlsx"));
  EXPECT_FALSE(dir_.exists("cell.xlsx"));
  EXPECT_FALSE(dir_.exists("linked.xlsx"));
}

TEST_F(RunPythonLive, AnExitCodeIsAnOutcomeWithItsStreams) {
  auto r = call("import sys\nprint('about to fail')\nsys.exit(2)", Json::array(),
                Json::array({"out.xlsx"}));
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->content["error"], "Python exited with code 2");
  EXPECT_NE(r->content["stdout"].get<std::string>().find("about to fail"), std::string::npos);
  EXPECT_TRUE(r->content.contains("stderr"));
}

#ifdef QM_OFFICE_SUITE
// The office suite as the oracle: what run_python wrote opens in
// LibreOffice with every formula computing what the script meant (openpyxl
// stores no results, so the suite recalculates), dates as dates and the
// chart with its series; every part is well-formed XML.
TEST_F(RunPythonLive, TheOfficeSuiteComputesWhatTheScriptsMeant) {
  auto edited = build_then_edit("sales.xlsx");
  ASSERT_TRUE(edited.ok() && edited->ok) << describe(edited);
  const std::string previous = edited->content["files"][0]["previous_version"].get<std::string>();
  const std::vector<std::string> books = {previous.starts_with("/") ? previous : dir_ / previous,
                                          dir_ / "sales.xlsx"};
  dir_.mkdir("out");
  auto converted = office::convert_batch(books, "fods", dir_ / "out");
  ASSERT_TRUE(converted.ok()) << converted.error();
  for (size_t i = 0; i < books.size(); ++i) {
    const std::string flat = read_all((*converted)[i]);
    EXPECT_NE(
        flat.find(
            "table:formula=\"of:=SUM([.B2:.B3])\" office:value-type=\"float\" office:value=\"17\""),
        std::string::npos)
        << books[i];
    EXPECT_NE(
        flat.find("table:formula=\"of:=IFERROR(VLOOKUP(&quot;South&quot;;[.A2:.B3];2;FALSE());0)\" "
                  "office:value-type=\"float\" office:value=\"7\""),
        std::string::npos)
        << books[i];
    EXPECT_NE(flat.find("office:date-value=\"2024-02-29\""), std::string::npos) << books[i];
  }
  // openpyxl drops charts when it loads a workbook, so only the first has one.
  const std::string first = read_all((*converted)[0]);
  EXPECT_NE(first.find("chart:class=\"chart:bar\""), std::string::npos);
  EXPECT_NE(first.find("chart:values-cell-range-address=\"Sales.B2:Sales.B3\""), std::string::npos);
  EXPECT_NE(read_all((*converted)[1]).find("office:value=\"34\""), std::string::npos);
  for (const auto& book : books) {
    const std::string bytes = read_all(book);
    auto zip = zip::ZipReader::open(bytes, true);
    ASSERT_TRUE(zip.ok());
    for (uint64_t i = 0; i < (*zip)->count(); ++i) {
      auto info = (*zip)->entry(i);
      if (!info->name.ends_with(".xml") && !info->name.ends_with(".rels")) continue;
      const std::string part = "part-" + std::to_string(i) + ".xml";
      dir_.write(part, *(*zip)->read(i, info->size + 1));
      const auto lint = office::run_captured({"xmllint", "--nonet", "--noout", dir_ / part});
      EXPECT_EQ(lint.status, 0) << book << " " << info->name << ": " << lint.output;
    }
  }
}
#endif

TEST(RunPythonDeadline, AnEndlessLoopIsStoppedAtThirtySeconds) {
  tools::testing::TestDir dir;
  dir.mkdir(".quenmoor");
  tools::ToolContext ctx;
  ctx.scope.root = dir.path();
  CancellationSource stop;
  // A loop that computes runs out of fuel long before 30 s; one that
  // waits spends none and meets the wall-clock deadline.
  const Json args = {{"code", "import time\nwhile True:\n    time.sleep(1)\n"},
                     {"inputs", Json::array()},
                     {"output_files", Json::array({"out.xlsx"})},
                     {"replace", nullptr}};
  auto r = run_workbook_python(*env->deadline_runner, ctx, args, stop.token());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->content["error"], "execution was stopped at the 30s wall-clock deadline");
}

}  // namespace
}  // namespace qm::xlsx

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qm::xlsx::env = new qm::xlsx::PythonEnvironment;
  ::testing::AddGlobalTestEnvironment(qm::xlsx::env);
  return RUN_ALL_TESTS();
}
