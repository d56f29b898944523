// run_python through the real turn engine and the real approval hook: a
// call with replace true stops on its card, runs once the user approves
// it, and the log records one written file per output.
#include <gtest/gtest.h>

#include "core/turn.h"
#include "hand_built.h"
#include "hooks/hooks.h"
#include "test_dir.h"
#include "testing/engine/doubles.h"
#include "wasm-exec/replay_python_runner.h"
#include "xlsx/inspect.h"
#include "xlsx/python_tool.h"

namespace qm::xlsx {
namespace {

// Builds a one-sheet package where A1 is 2 and B1 holds the formula with no stored result. The
// formula goes into the XML as it stands, so a caller whose formula holds an ampersand or an angle
// bracket has to escape it first.
std::string workbook(const std::string& formula) {
  xlsx::testing::HandBook book;
  book.sheets = {
      {"S", "<row r=\"1\"><c r=\"A1\"><v>2</v></c><c r=\"B1\"><f>" + formula + "</f></c></row>"}};
  return book.zip();
}

TEST(RunPythonInATurn, ReplacingStopsOnTheCardThenRunsAndRecordsEachWrittenFile) {
  tools::testing::TestDir dir;
  dir.mkdir(".quenmoor");
  const std::string old_book = workbook("SUM(A1:A1)");
  dir.write("book.xlsx", old_book);

  const std::string code = "edit the book";
  // The same code string goes into the arguments and into the execution key below; if the two
  // differ, the replay has no recorded run for the call.
  const Json args = {{"code", code},
                     {"inputs", Json::array({"book.xlsx"})},
                     {"output_files", Json::array({"book.xlsx", "summary.xlsx"})},
                     {"replace", true}};
  // The execution key needs the input's staged name and bytes, so the test stages the book itself,
  // in a context of its own over the same root.
  tools::ToolContext staging;
  staging.scope.root = dir.path();
  auto staged = stage_python_inputs(staging, "book.xlsx");
  ASSERT_TRUE(staged.ok()) << staged.error().full_text();
  wasm::PythonExecution run;
  run.outcome = wasm::outcome::Success{};
  // The recorded run hands back a changed book under the old name and a new second file, so one
  // call covers both replacing and creating.
  run.files = {{"book.xlsx", workbook("SUM(A1:A1)*2")}, {"summary.xlsx", workbook("A1+1")}};
  std::map<std::string, wasm::PythonExecution> recorded;
  recorded[wasm::execution_key(code, {{staged->name, staged->bytes}})] = run;
  auto runner = std::make_shared<wasm::ReplayPythonRunner>(recorded);

  auto provider = std::make_shared<::qm::testing::ScriptedProvider>();
  auto sink = std::make_shared<::qm::testing::MemorySink>();
  core::TurnContext context;
  context.session_id = *Uuid::parse("0b6f7c1e-1111-4a2b-9c3d-000000000025");
  context.scope.root = dir.path();
  context.system_prompt = "You build workbooks.";
  core::TurnServices services;
  services.provider = provider;
  services.sink = sink;
  services.max_steps = 5;
  services.max_output_tokens = 1024;
  services.tools = {make_run_python_tool(runner)};
  services.hooks.push_back(
      {"tolvane_hooks::ApprovalGate", std::make_shared<hooks::ApprovalGate>(false)});

  sink->add(context.session_id, core::events::UserMessage{"double the book", {}});
  // Only one reply is scripted for the first drive, because the turn has to stop at the card
  // before it asks the model again.
  provider->push({::qm::testing::ReplyStep::call("c1", "run_python", args)});
  CancellationSource stop;
  auto first = core::drive_turn(context, services, stop.token());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->reason, core::TurnEndReason::awaiting_approval);
  std::optional<core::events::ApprovalRequested> card;
  // The card is copied out of the log because its id is needed later to resolve the approval.
  for (const auto& e : sink->events(context.session_id))
    if (const auto* c = core::event_if<core::events::ApprovalRequested>(e)) card = *c;
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->summary,
            "Run sandboxed Python to create or replace (each previous version is kept in the "
            "project trash) "
            "\"book.xlsx\", \"summary.xlsx\"");
  // Nothing may reach the disk before the approval: the new file is absent and the old book is
  // byte for byte the same.
  EXPECT_EQ(dir.exists("summary.xlsx"), false);
  EXPECT_EQ(tools::testing::read_all(dir / "book.xlsx"), old_book);

  sink->add(context.session_id,
            core::events::ApprovalResolved{card->id, true, "user", std::nullopt, std::nullopt});
  // The second drive first runs the held call, then needs one more model reply to end the turn.
  provider->push({::qm::testing::ReplyStep::text("The book is doubled.")});
  auto second = core::drive_turn(context, services, stop.token());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->reason, core::TurnEndReason::complete);

  std::vector<core::events::FileWritten> written;
  // The log holds the events of both drives, and every tool result in it must be a success.
  for (const auto& e : sink->events(context.session_id)) {
    if (const auto* w = std::get_if<core::events::FileWritten>(&e)) written.push_back(*w);
    if (const auto* r = std::get_if<core::events::ToolResult>(&e)) {
      EXPECT_TRUE(r->ok) << r->content.dump();
      EXPECT_EQ(r->content["status"], "updated");
    }
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].path, "book.xlsx");
  EXPECT_EQ(written[0].sha256, tools::sha256_hex(tools::testing::read_all(dir / "book.xlsx")));
  EXPECT_EQ(written[1].path, "summary.xlsx");
  EXPECT_EQ(written[1].bytes, tools::testing::read_all(dir / "summary.xlsx").size());
  // The file on disk is compared with what inspect_workbook returns for the recorded workbook, not
  // with the recorded bytes themselves.
  EXPECT_EQ(tools::testing::read_all(dir / "summary.xlsx"), *inspect_workbook(workbook("A1+1")));
}

}  // namespace
}  // namespace qm::xlsx
