// The fixture of the DashboardFiles suite, shared by the folder readers'
// cases and the saving cases: a real temporary project holding the
// dashboard "sales", a real encrypted store and a tool context for it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/uuid.h"
#include "core/tool.h"
#include "store/store.h"
#include "tools/dashboard/folder.h"
#include "tools/dashboard/save.h"

namespace qm::tools::dashboard::files_fixture {

// The data script is empty here as it is on disk: a dashboard's values live in data.json beside
// the template.
inline constexpr const char* kFilesTemplate =
    "<!doctype html><html><head><title>Sales</title></head><body>"
    "<script type=\"application/json\" data-quenmoor-data></script></body></html>";
// One number property, which the data.json from SetUp fits; {} is refused with "total: missing".
inline constexpr const char* kFilesSchema =
    R"({"type": "object", "properties": {"total": {"type": "number", "description": "d"}}})";

class DashboardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folder.
    root_ = std::filesystem::temp_directory_path() /
            ("qm-dashboard-folder-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "dashboards" / "sales");
    put("dashboard.html", kFilesTemplate);
    put("schema.json", kFilesSchema);
    put("data.json", R"({"total": 1})");
    keys::DatabaseKey key;
    // A fixed key of bytes 9, 10, 11 and so on, so the store opens the same way in each test.
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i + 9);
    auto opened = store::Store::open(root_ / ".quenmoor-test-events.db", key);
    // A failed assert leaves SetUp early and gtest skips the test body, so no case meets a null
    // store_. TearDown still runs.
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    store_ = *opened;
    ctx_.scope.root = root_.string();
    ctx_.call_id = "call-1";
    ctx_.tool_name = "create_dashboard";
  }
  void TearDown() override {
    // Let go of the store before its database file is deleted with the folder.
    store_.reset();
    std::filesystem::remove_all(root_);
  }

  // Replaces the whole file. Binary mode keeps newlines and NUL bytes as given, and the stream
  // closes on return, so a reader called next sees the full text.
  void put(const std::string& file, const std::string& bytes) {
    std::ofstream out(root_ / "dashboards" / "sales" / file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Gives "(read)" on success, so a case can compare one string whichever way the read went.
  std::string data_error() {
    auto read = read_dashboard_data(root_.string(), "sales");
    return read.ok() ? std::string("(read)") : read.error().message;
  }
  // Needs the open store_ and passes ctx_ as it stands, so approve() has to come before it to
  // count.
  TResult<SavedDashboard> save(const Json& args, const SaveFaults* faults = nullptr) {
    const NotionToolFit reads_notion = [](std::string_view tool) {
      return tool == "notion_search";
    };
    return save_dashboard_files(args, ctx_, *store_, project_, reads_notion, faults);
  }
  std::string save_error(const Json& args) {
    auto saved = save(args);
    return saved.ok() ? std::string("(saved)") : saved.error().message;
  }
  // Names the same call id and tool as SetUp put in ctx_.
  void approve() { ctx_.approval = core::ApprovalRecord{"call-1", "create_dashboard", {}, {}}; }
  std::filesystem::path report_folder() const { return root_ / "dashboards" / "report"; }

  std::string read(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every entry under the project but the store's files, with its content.
  std::string disk() const {
    std::string listing;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      const std::string rel = std::filesystem::relative(entry.path(), root_).string();
      // A prefix test, so files the database keeps beside itself under a longer name are left out
      // too.
      if (rel.rfind(".quenmoor-test-events", 0) == 0) continue;
      listing += rel;
      if (entry.is_regular_file()) listing += " = " + read(entry.path());
      listing += "\n";
    }
    return listing;
  }

  std::filesystem::path root_;
  std::shared_ptr<store::Store> store_;
  core::ToolContext ctx_;
  const Uuid project_ = *Uuid::parse("44444444-4444-4444-8444-444444444444");
};

}  // namespace qm::tools::dashboard::files_fixture
