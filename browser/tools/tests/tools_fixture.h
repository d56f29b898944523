// What the browser tools' tests share: the tabs' scripted browser with a
// manager on the fake clock, the chat's log for its taint, the tool set
// over both, a call context, and goldens under tests/golden.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "browser_tools/browser_tools.h"
#include "core/event.h"
#include "tab_peer.h"
#include "testing/engine/doubles.h"

namespace qm::browser::tools_fixture {

// Compares `text` with the golden file; QM_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(QM_BROWSER_TOOLS_GOLDEN) + "/" + name;
  if (std::getenv("QM_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no golden file " << path;
  const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, golden) << name;
}

struct ToolsFixture : tab_peer::TabsFixture {
  ToolsFixture() { tools = browser::tools::browser_tools(log, *manager); }

  std::shared_ptr<core::Tool> tool(std::string_view name) {
    for (const auto& t : tools)
      if (t->spec().name == name) return t;
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
  core::ToolContext context(std::string tool_name = "browser_click") {
    core::ToolContext ctx;
    ctx.session_id = chat;
    ctx.call_id = "call-1";
    ctx.tool_name = std::move(tool_name);
    return ctx;
  }
  // The context of a call the user approved on a card showing `details`.
  core::ToolContext approved(std::string tool_name, std::optional<Json> details) {
    core::ToolContext ctx = context(tool_name);
    ctx.approval = core::ApprovalRecord{ctx.call_id, ctx.tool_name, std::move(details), {}};
    return ctx;
  }
  // Outside content enters the chat.
  void taint() { log->add(chat, core::events::OutsideContentLoaded{"memory"}); }
  std::shared_ptr<BrowserTab> page(const std::string& url) {
    auto tab = tab_in(chat, true);
    std::lock_guard lock(tab->state_mutex);
    tab->state.url = url;
    return tab;
  }
  std::string ref_for(BrowserTab& tab, int64_t node) {
    std::lock_guard lock(tab.state_mutex);
    return tab.state.refs.ref_for(node);
  }

  std::shared_ptr<qm::testing::MemorySink> log = std::make_shared<qm::testing::MemorySink>();
  core::ToolList tools;
};

}  // namespace qm::browser::tools_fixture
