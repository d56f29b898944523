// Replacing a dashboard's data.json in a real temporary project over a real
// encrypted store: the size limit at its edge, unchanged data writing
// nothing, the earlier version going to the trash, a stop leaving nothing
// behind, and the record's data_as_of beside a layout check storing at once.
#include "tools/dashboard/data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strict_json.h"
#include "tools/dashboard/folder.h"
#include "tools/dashboard/schema.h"
#include "tools/dashboard/state.h"
#include "tools/tool_frame.h"

namespace qm::tools::dashboard::data_test {
namespace {

namespace fs = std::filesystem;

const char* const kDataTemplate =
    "<!doctype html><html><head><title>Sales</title></head><body>"
    "<script type=\"application/json\" data-quenmoor-data></script></body></html>";

// Rows are wide and many enough to reach the size limit: 100 rows of 100,000 characters allow
// about 10 MB, so data over 8 MB fails on its size and not on the schema.
Json data_schema() {
  return *parse_strict_json(R"({"type": "object", "properties": {
      "total": {"type": "number", "description": "d"},
      "rows": {"type": "array", "maxItems": 100, "nullable": true,
               "description": "d", "items": {"type": "object", "properties": {
                   "s": {"type": "string", "maxLength": 100000, "description": "d"}}}}}})");
}

class DashboardDataReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qm-dashboard-data-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a stopped run with the same process id and test name may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "dashboards" / "sales");
    std::ofstream(folder() / "dashboard.html", std::ios::binary) << kDataTemplate;
    // The schema goes to disk from the same value that replace() passes in, so the folder's reader
    // and the writer judge data alike. data.json is left out: a case that needs one calls
    // put_data().
    std::ofstream(folder() / "schema.json", std::ios::binary) << dashboard_json_text(data_schema());
    keys::DatabaseKey key;
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i + 5);
    auto opened = store::Store::open(root_ / "events.db", key);
    // On failure SetUp ends here with store_ still null, and gtest doesn't run the test body.
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    store_ = *opened;
  }
  void TearDown() override {
    // The store is released before its files are removed.
    store_.reset();
    fs::remove_all(root_);
  }

  fs::path folder() const { return root_ / "dashboards" / "sales"; }
  void put_data(const std::string& bytes) {
    std::ofstream(folder() / "data.json", std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string stored_data() const {
    std::ifstream in(folder() / "data.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every entry under the project but the store's files, with its size.
  std::string disk() const {
    std::string listing;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const std::string rel = fs::relative(entry.path(), root_).string();
      // Skips the database and files named after it, since saving a record changes them even when
      // the project's own files stay as they were.
      if (rel.rfind("events.db", 0) == 0) continue;
      listing += rel;
      // Sizes stand in for content, so a rewrite of the same length doesn't show in the listing;
      // compare stored_data() where the text itself matters.
      if (entry.is_regular_file()) listing += " " + std::to_string(entry.file_size());
      listing += "\n";
    }
    return listing;
  }
  // Three outcomes: an error is a refusal, an empty optional means keep_going said stop, and a
  // value describes the finished replacement. Without a keep_going the call is never stopped.
  TResult<std::optional<ReplacedData>> replace(const Json& data,
                                               std::function<bool()> keep_going = nullptr) {
    const std::string root = root_.string();
    const Json schema = data_schema();
    return replace_dashboard_data(*store_, project_,
                                  {root, "sales", kDataTemplate, schema, data,
                                   keep_going ? keep_going : [] { return true; }});
  }
  // Loads the record from the store on each call, so it shows what was saved and not a cached
  // copy. A failed load isn't handled: the result is dereferenced at once.
  DashboardState state() { return *load_dashboard_state(*store_, project_, "sales"); }

  fs::path root_;
  std::shared_ptr<store::Store> store_;
  const Uuid project_ = *Uuid::parse("33333333-3333-4333-8333-333333333333");
};

// Data whose data.json text is exactly `size` bytes.
Json data_of_size(size_t size) {
  // Needs a size above that of the 83 full rows. They hold 8,300,000 characters, which leaves
  // under 88,608 of the 8,388,608 bytes at the limit for the last row, within its maxLength of
  // 100,000. The 84 rows also stay under maxItems.
  Json data = {{"total", 1}, {"rows", Json::array()}};
  for (int i = 0; i < 83; ++i) data["rows"].push_back({{"s", std::string(100000, 'r')}});
  // The last row goes in empty first, so its quotes and braces are already counted in base.
  data["rows"].push_back({{"s", ""}});
  const size_t base = dashboard_json_text(data).size();
  // Each 's' is one byte in the text and needs no escape, so size - base of them land exactly on
  // size. The subtraction is unsigned: a size below base would wrap to a huge length.
  data["rows"].back()["s"] = std::string(size - base, 's');
  EXPECT_EQ(dashboard_json_text(data).size(), size);
  return data;
}

TEST_F(DashboardDataReplace, SizeLimitEdge) {
  // Shows that the schema itself is accepted, so a refusal further down is about the data.
  ASSERT_TRUE(parse_dashboard_schema(dashboard_json_text(data_schema())).ok());
  put_data(R"({"total": 1, "rows": null})");
  // The record starts with a time and a layout check, so the case can tell a record left alone
  // from one that was rewritten or lost its check.
  const DashboardState before{"2026-01-01T00:00:00Z", LayoutCheckRecord{"abc", true, "t", {}},
                              std::nullopt};
  ASSERT_TRUE(save_dashboard_state(*store_, project_, "sales", before).ok());
  const std::string disk_before = disk();

  // One byte over is refused although it prints as 8.0 MB: 8,388,609 / 1,048,576 rounds to 8.0.
  auto over = replace(data_of_size(kDataMaxBytes + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message,
            "the new data.json is 8.0 MB, over the 8 MB limit; aggregate the data (monthly "
            "totals, top 10) instead of embedding raw rows");
  EXPECT_EQ(disk(), disk_before);
  EXPECT_EQ(stored_data(), R"({"total": 1, "rows": null})");
  EXPECT_EQ(state(), before);

  // Far over the limit the size is still given with one decimal.
  Json bigger = data_of_size(kDataMaxBytes + 1);
  bigger["rows"].push_back({{"s", std::string(100000, 'b')}});
  bigger["rows"].push_back({{"s", std::string(100000, 'b')}});
  auto far = replace(bigger);
  ASSERT_FALSE(far.ok());
  // Two more rows add about 200,000 bytes: 8,588,609 / 1,048,576 is 8.19, shown as 8.2. Counting a
  // MB as 1,000,000 bytes would give 8.6. The compared part is 27 characters long.
  EXPECT_EQ(far.error().message.substr(0, 27), "the new data.json is 8.2 MB");

  const Json at_limit = data_of_size(kDataMaxBytes);
  auto at = replace(at_limit);
  ASSERT_TRUE(at.ok()) << at.error().message;
  ASSERT_TRUE(at->has_value());
  EXPECT_TRUE((*at)->changed);
  EXPECT_EQ((*at)->bytes, kDataMaxBytes);
  EXPECT_EQ(stored_data(), dashboard_json_text(at_limit));
  ASSERT_TRUE((*at)->previous_version.has_value());
  // previous_version is a path relative to the project root. The file there has the 26 bytes of
  // the text put at the start, so the refused attempts in between left no version of their own.
  EXPECT_EQ(fs::file_size(root_ / *(*at)->previous_version), 26u);
  // The record keeps its check and takes the new time.
  EXPECT_EQ(state().check, before.check);
  EXPECT_EQ(state().data_as_of, (*at)->data_as_of);
  // What was written reads back through the folder's own reader.
  auto read = read_dashboard_data(root_.string(), "sales");
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
}

TEST_F(DashboardDataReplace, UnchangedWritesNothing) {
  // Same value as the new data but with other spacing and key order, so a comparison of the raw
  // text would call it changed.
  put_data("{\"total\":  2.5 ,\n\"rows\": null}");
  const std::string disk_before = disk();
  auto same = replace(*parse_strict_json(R"({"rows": null, "total": 2.5})"));
  ASSERT_TRUE(same.ok()) << same.error().message;
  ASSERT_TRUE(same->has_value());
  EXPECT_FALSE((*same)->changed);
  EXPECT_FALSE((*same)->previous_version.has_value());
  // bytes is the length of the new data as dashboard_json_text writes it, not of the differently
  // spaced file that stays on disk.
  EXPECT_EQ((*same)->bytes,
            dashboard_json_text(*parse_strict_json(R"({"rows":null,"total":2.5})")).size());
  EXPECT_EQ(disk(), disk_before);
  // The time is stored even though no file was written: the data was confirmed as current at that
  // moment.
  EXPECT_EQ(state().data_as_of, (*same)->data_as_of);
}

TEST_F(DashboardDataReplace, WhatCountsAsChanged) {
  struct Case {
    const char* on_disk;  // null: no data.json
    const char* new_data;
    bool changed;
    bool previous;
  };
  // Integer and float are different values (1 against 1.0), and so is another row order; another
  // key order is not. A file that can't be read as strict JSON, through trailing text, a repeated
  // key or a bad byte, counts as changed and is still kept as the previous version. With no file
  // there is nothing to keep.
  const Case cases[] = {
      {R"({"total": 1, "rows": null})", R"({"total": 1.0, "rows": null})", true, true},
      {R"({"total": 1.0, "rows": null})", R"({"total": 1, "rows": null})", true, true},
      {R"({"total": 1, "rows": null})", R"({"total": 1, "rows": null})", false, false},
      {R"({"total": 1, "rows": [{"s": "a"}, {"s": "b"}]})",
       R"({"total": 1, "rows": [{"s": "b"}, {"s": "a"}]})", true, true},
      {R"({"total": 1, "rows": [{"s": "a"}]})", R"({"rows": [{"s": "a"}], "total": 1})", false,
       false},
      {R"({"total": 1, "rows": null} x)", R"({"total": 1, "rows": null})", true, true},
      {R"({"total": 1, "total": 1, "rows": null})", R"({"total": 1, "rows": null})", true, true},
      {"{\"total\": 1, \"rows\": [{\"s\": \"\xff\"}]}", R"({"total": 1, "rows": null})", true,
       true},
      {nullptr, R"({"total": 1, "rows": null})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.on_disk ? c.on_disk : "(none)") + " -> " + c.new_data);
    // Removes what an earlier case left behind, so each case starts from its own data.json alone.
    // fs::remove doesn't mind a missing file.
    fs::remove_all(root_ / ".quenmoor");
    fs::remove(folder() / "data.json");
    if (c.on_disk) put_data(c.on_disk);
    const Json data = *parse_strict_json(c.new_data);
    auto done = replace(data);
    ASSERT_TRUE(done.ok()) << done.error().message;
    ASSERT_TRUE(done->has_value());
    EXPECT_EQ((*done)->changed, c.changed);
    EXPECT_EQ((*done)->previous_version.has_value(), c.previous);
    if (c.changed) {
      EXPECT_EQ(stored_data(), dashboard_json_text(data));
    } else {
      // on_disk can't be null here: the one case without a file is a changed one.
      EXPECT_EQ(stored_data(), c.on_disk);
    }
    if ((*done)->previous_version) {
      std::ifstream in(root_ / *(*done)->previous_version, std::ios::binary);
      std::stringstream earlier;
      earlier << in.rdbuf();
      // The kept version has the file's exact bytes, also for the cases that don't parse, so it
      // was moved or copied and not written anew from a parsed value.
      EXPECT_EQ(earlier.str(), c.on_disk);
    }
  }
}

TEST_F(DashboardDataReplace, RefusalsAndStopChangeNothing) {
  put_data(R"({"total": 1, "rows": null})");
  const DashboardState before{"2026-01-01T00:00:00Z", std::nullopt, std::nullopt};
  ASSERT_TRUE(save_dashboard_state(*store_, project_, "sales", before).ok());
  const std::string disk_before = disk();

  auto mismatch = replace(*parse_strict_json(R"({"total": "many", "rows": null})"));
  ASSERT_FALSE(mismatch.ok());
  // Only the start is compared; what follows the property name is left to the schema's own
  // wording.
  EXPECT_EQ(mismatch.error().message.rfind("data doesn't match schema.json: total: ", 0), 0u)
      << mismatch.error().message;

  int asked = 0;
  // The stop is asked for once, after the new text is on disk under a .tmp name and before it
  // takes the place of data.json. Answering false must then also remove that file, which the disk
  // comparison below checks.
  auto stopped = replace(*parse_strict_json(R"({"total": 2, "rows": null})"), [&] {
    ++asked;
    // The new text is complete beside the target when the question comes.
    int temps = 0;
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().filename().string().rfind(".tmp", 0) == 0) ++temps;
    }
    EXPECT_EQ(temps, 1);
    return false;
  });
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  // A stop isn't an error: the result is ok and holds nothing.
  EXPECT_FALSE(stopped->has_value());
  EXPECT_EQ(asked, 1);

  // Hostile data: markup that would close the page's script is only data.
  Json hostile = {{"total", 1}, {"rows", Json::array({{{"s", "</script><!--"}}})}};
  // One character over the schema's maxLength of 100,000.
  auto rows = Json::array({{{"s", std::string(100001, 'x')}}});
  auto too_long = replace(Json{{"total", 1}, {"rows", rows}});
  ASSERT_FALSE(too_long.ok());

  // One comparison covers the mismatch, the stop and the overlong string, so it has to come before
  // the hostile data is written.
  EXPECT_EQ(disk(), disk_before);
  EXPECT_EQ(state(), before);

  auto written = replace(hostile);
  ASSERT_TRUE(written.ok()) << written.error().message;
  // Compares parsed values, so the file may escape the markup in any way that reads back the same.
  EXPECT_EQ(*parse_strict_json(stored_data()), hostile);
}

TEST_F(DashboardDataReplace, ToolBodyAnswersWithTheJoinedPage) {
  put_data(R"({"total": 1, "rows": null})");
  const std::string root = root_.string();
  // The tool takes data as JSON text inside a string, not as an object.
  auto saved = save_dashboard_data(
      Json{{"name", "sales"}, {"data", R"({"total": 2, "rows": [{"s": "</script><!--"}]})"}}, root,
      *store_, project_);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  const std::string as_of = *state().data_as_of;
  EXPECT_EQ(saved->name, "sales");
  EXPECT_NE(saved->page.find("data-as-of=\"" + as_of +
                             "\">{\"rows\":[{\"s\":\"\\u003c/script\\u003e\\u003c!--\"}],"
                             "\"total\":2}</script></body></html>"),
            std::string::npos)
      << saved->page;
  const std::string text = stored_data();
  ASSERT_TRUE(saved->answer.contains("previous_version"));
  // sha256 and bytes describe data.json, while page_bytes measures the joined page.
  // previous_version is compared with itself because its path isn't fixed; the assert before makes
  // sure that it is there, as reading a missing key with [] would add a null.
  EXPECT_EQ(saved->answer, (Json{{"path", "dashboards/sales/data.json"},
                                 {"folder", "dashboards/sales"},
                                 {"sha256", sha256_hex(text)},
                                 {"bytes", text.size()},
                                 {"page_bytes", saved->page.size()},
                                 {"data_as_of", as_of},
                                 {"changed", true},
                                 {"previous_version", saved->answer["previous_version"]}}));

  // Unchanged data: no previous version in the answer.
  auto again = save_dashboard_data(
      Json{{"name", "sales"}, {"data", R"({"rows": [{"s": "</script><!--"}], "total": 2})"}}, root,
      *store_, project_);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->answer["changed"], false);
  EXPECT_FALSE(again->answer.contains("previous_version"));

  const std::string before = disk();
  struct Case {
    Json args;
    std::string expected;
  };
  // Missing data, data that isn't a string and text that doesn't parse share one message. The case
  // with a NUL gives its length, since a plain C string would end at the NUL and leave valid JSON:
  // 12 characters, the NUL, the brace and the literal's own terminator make 15.
  const Case refusals[] = {
      {Json{{"name", "other"}, {"data", "{}"}},
       "dashboards/other isn't a dashboard; create it with create_dashboard"},
      {Json{{"name", "Sales"}, {"data", "{}"}},
       "name must be 1 to 64 lower-case letters, digits and hyphens, for example \"sales-2026\""},
      {Json{{"name", "sales"}}, "data isn't valid JSON"},
      {Json{{"name", "sales"}, {"data", 5}}, "data isn't valid JSON"},
      {Json{{"name", "sales"}, {"data", R"({"total": 1} x)"}}, "data isn't valid JSON"},
      {Json{{"name", "sales"}, {"data", std::string("{\"total\": 1}\0{", 15)}},
       "data isn't valid JSON"},
      {Json{{"name", "sales"}, {"data", R"({"total": "x", "rows": null})"}},
       "data doesn't match schema.json: total: expected a number, got the text \"x\""},
  };
  for (const auto& c : refusals) {
    auto refused = save_dashboard_data(c.args, root, *store_, project_);
    ASSERT_FALSE(refused.ok()) << c.args.dump();
    EXPECT_EQ(refused.error().message, c.expected) << c.args.dump();
  }
  EXPECT_EQ(disk(), before);
}

TEST_F(DashboardDataReplace, TemplateThatNoLongerPasses) {
  put_data(R"({"total": 1, "rows": null})");
  const std::string disk_before = disk();
  const std::string root = root_.string();
  const Json schema = data_schema();
  const Json data = {{"total", 2}, {"rows", nullptr}};
  // Called directly because replace() passes kDataTemplate. The dashboard.html on disk is still
  // good, so the refusal shows that the template handed in is the one checked.
  auto refused = replace_dashboard_data(
      *store_, project_,
      {root, "sales",
       "<meta charset=utf-8><head></head><body><script type=\"application/json\" "
       "data-quenmoor-data></script></body>",
       schema, data, [] { return true; }});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "nothing may come before <head> but <!doctype html> and <html>");
  EXPECT_EQ(disk(), disk_before);
}

// Both threads change the same stored record, each its own field. If either saved a copy loaded
// before the other's write, that write would be lost.
TEST_F(DashboardDataReplace, BesideLayoutCheckBothFieldsSurvive) {
  constexpr int kRounds = 500;
  // Each of these two is written by one thread and read after both joins, so neither needs a lock.
  std::string last_as_of;
  int check_lost = 0;
  std::thread data_writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // total differs in each round, so each replacement really writes the file and the time.
      auto done = replace(Json{{"total", i}, {"rows", nullptr}});
      if (!done.ok() || !done->has_value()) {
        // ADD_FAILURE records the failure and lets the lambda return by itself, so the main thread
        // still joins both threads.
        ADD_FAILURE() << (done.ok() ? "stopped" : done.error().message);
        return;
      }
      last_as_of = (*done)->data_as_of;
    }
  });
  std::thread check_writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto saved = update_dashboard_state(*store_, project_, "sales", [&](DashboardState& s) {
        // Round 7 must find "6", its own last write. Round 0 has no earlier check to look for.
        if (i > 0 && (!s.check || s.check->sha256 != std::to_string(i - 1))) ++check_lost;
        s.check = LayoutCheckRecord{std::to_string(i), true, "t", {}};
      });
      if (!saved.ok()) {
        ADD_FAILURE() << saved.error().full_text();
      }
    }
  });
  data_writer.join();
  check_writer.join();
  EXPECT_EQ(check_lost, 0);
  const DashboardState last = state();
  // The last round of each writer must be in the final record, whichever thread finished last.
  EXPECT_EQ(last.data_as_of, last_as_of);
  ASSERT_TRUE(last.check.has_value());
  EXPECT_EQ(last.check->sha256, std::to_string(kRounds - 1));
}

TEST(DashboardDataValues, SameJsonValue) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Numbers compare by kind as well as by value: 2.5 and 2.50 parse to the same float, but 1e2 is
  // a float and 100 an integer. Objects ignore key order, lists don't, and the kind counts inside
  // nested lists too.
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"1", "-1", false},
      {"2.5", "2.50", true},
      {"1e2", "100", false},
      {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
      {"[1,2]", "[2,1]", false},
      {"[[1]]", "[[1.0]]", false},
      {"null", "false", false},
      {"\"1\"", "1", false},
      {"{}", "[]", false},
      {"0", "false", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_json_value(*parse_strict_json(c.a), *parse_strict_json(c.b)), c.same)
        << c.a << " against " << c.b;
    // Run the other way round as well: a comparison that walked just the first object's keys would
    // find {"a":1} equal to {"a":1,"b":2}.
    EXPECT_EQ(same_json_value(*parse_strict_json(c.b), *parse_strict_json(c.a)), c.same)
        << c.b << " against " << c.a;
  }
}

}  // namespace
}  // namespace qm::tools::dashboard::data_test
