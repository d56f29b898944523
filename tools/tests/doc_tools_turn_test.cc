// Both document writers through the real turn engine: the scripted model
// asks for a Word document and a PDF in one reply, the engine checks the
// arguments against the tools' schemas and runs them, and the log records
// one written file per call and no approval card.
#include <gtest/gtest.h>

#include "core/turn.h"
#include "test_dir.h"
#include "testing/engine/doubles.h"
#include "tools/doc_tools.h"

namespace qm::tools {
namespace {

TEST(DocumentWritersInATurn, TwoFilesTwoWrittenEventsNoCard) {
  testing::TestDir dir;
  auto provider = std::make_shared<::qm::testing::ScriptedProvider>();
  auto sink = std::make_shared<::qm::testing::MemorySink>();
  core::TurnContext context;
  context.session_id = *Uuid::parse("0b6f7c1e-1111-4a2b-9c3d-000000000021");
  context.scope.root = dir.path();
  context.system_prompt = "You write documents.";
  core::TurnServices services;
  services.provider = provider;
  services.sink = sink;
  services.max_steps = 5;
  services.max_output_tokens = 1024;
  services.tools = {make_create_docx_tool(), make_create_pdf_tool(file_guard_pdf_checker())};

  const Json blocks = Json::parse(R"([{"type":"title","text":"Offer"},
      {"type":"paragraph","runs":[{"text":"Net 30.","bold":false,"italic":false}]},
      {"type":"table","header":["Item","Price"],"rows":[["Pens","4"]]}])");
  sink->add(context.session_id, core::events::UserMessage{"write the offer twice", {}});
  provider->push({::qm::testing::ReplyStep::call("c1", "create_docx",
                                                 {{"filename", "offer.docx"}, {"blocks", blocks}}),
                  ::qm::testing::ReplyStep::call("c2", "create_pdf",
                                                 {{"filename", "offer.pdf"}, {"blocks", blocks}})});
  provider->push({::qm::testing::ReplyStep::text("Both are in the project.")});
  CancellationSource stop;
  auto outcome = core::drive_turn(context, services, stop.token());
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->reason, core::TurnEndReason::complete);

  std::vector<core::events::FileWritten> written;
  size_t cards = 0;
  for (const auto& e : sink->events(context.session_id)) {
    if (const auto* w = std::get_if<core::events::FileWritten>(&e)) written.push_back(*w);
    if (core::holds<core::events::ApprovalRequested>(e)) ++cards;
    if (const auto* r = std::get_if<core::events::ToolResult>(&e)) {
      EXPECT_TRUE(r->ok) << to_json_text(r->content);
    }
  }
  EXPECT_EQ(cards, 0u);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].path, "offer.docx");
  EXPECT_EQ(written[0].sha256, sha256_hex(::qm::tools::testing::read_all(dir / "offer.docx")));
  EXPECT_EQ(written[1].path, "offer.pdf");
  EXPECT_EQ(written[1].bytes, ::qm::tools::testing::read_all(dir / "offer.pdf").size());
}

}  // namespace
}  // namespace qm::tools
