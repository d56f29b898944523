// The dashboard's stored record and the layout-check records inside it:
// the written forms member by member, the reading rules (duplicates,
// missing members, wrong kinds, 1 against 1.0), and the rule that a stored
// value which does not read counts as an empty record, over a real
// encrypted store.
#include "tools/dashboard/state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/strict_json.h"

namespace qm::tools::dashboard::state_test {
namespace {

namespace fs = std::filesystem;

// What a reader makes of a text: the record's compact form again, or why not.
template <class Reader>
std::string read_back(std::string_view text, Reader reader) {
  // A refusal from the parser and one from the reader both come back behind "! ", so one string
  // comparison covers either. Success gives only "ok", so values that were read have to be
  // compared separately.
  auto parsed = parse_strict_json(text);
  if (!parsed) return "! " + parsed.error().message;
  auto record = reader(*parsed);
  if (!record) return "! " + record.error();
  return "ok";
}

// Every case of the suite may open the real encrypted store; only the
// ones that ask for it pay for it.
class DashboardRecords : public ::testing::Test {
 protected:
  // The store handle is let go before its directory is deleted, so the database is not removed
  // from under this fixture's own handle. An empty root_ means the test never asked for a store,
  // and nothing is deleted.
  void TearDown() override {
    store_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }
  store::Store& store() {
    // Opened on the first call and reused after that, so what a test saves is there for its later
    // loads. The test is on a plain pointer with no lock, so the first call must not come from two
    // threads at once.
    if (!store_) {
      // The process id and the test's name are both in the path, so test processes running side by
      // side do not share a database.
      root_ = fs::temp_directory_path() /
              ("qm-dashboard-state-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
      // Process ids are reused, so a run that ended before TearDown may have left a directory of
      // this very name. Clearing it makes each test start without records.
      fs::remove_all(root_);
      keys::DatabaseKey key;
      // Byte i of the key is i + 3, that is 3, 4, 5 and so on: a fixed key, so every run opens its
      // database the same way.
      for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i + 3);
      auto opened = store::Store::open(root_ / "events.db", key);
      if (!opened.ok()) {
        ADD_FAILURE() << opened.error().full_text();
      }
      if (opened.ok()) store_ = *opened;
    }
    return *store_;
  }

  // Stays empty until store() first runs; TearDown relies on that.
  fs::path root_;
  std::shared_ptr<store::Store> store_;
  // Fixed ids, so that KeptInTheStore can spell out the expected key in full.
  const Uuid project_ = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  const Uuid other_ = *Uuid::parse("22222222-2222-4222-8222-222222222222");
};

TEST_F(DashboardRecords, WidthReportReading) {
  // Only the two sizes are given: the absent lists must read as empty and the absent error as no
  // value.
  auto report = read_width_report(*parse_strict_json(R"({"width": 375, "height": 812})"));
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(*report, (WidthReport{375, 812, {}, {}, std::nullopt}));
  struct Case {
    const char* text;
    const char* expected;  // "ok" or the refusal after "! "
  };
  // Only width and height are required; unknown members are passed over and a null error counts as
  // absent. 4294967295 is the largest u32, so it reads while one more is refused, and 375.0 is
  // refused although it equals 375. A refusal inside a list is prefixed with the list's name,
  // except for a repeated member, which is named alone: `detail` twice under blocking gives no
  // `blocking` prefix.
  const Case cases[] = {
      {R"({"width": 375})", "! missing field `height`"},
      {R"({"width": 375, "width": 375, "height": 812})", "! duplicate field `width`"},
      {R"({"width": 375, "height": 812, "later": {"a": [1, 2]}})", "ok"},
      {R"({"width": 375, "height": 812, "error": null})", "ok"},
      {R"({"width": 4294967295, "height": 0})", "ok"},
      {R"({"width": 375.0, "height": 812})", "! `width`: invalid type: a number, expected u32"},
      {R"({"width": 4294967296, "height": 812})",
       "! `width`: invalid value: integer `4294967296`, expected u32"},
      {R"({"width": -1, "height": 812})", "! `width`: invalid value: integer `-1`, expected u32"},
      {R"({"width": "375", "height": 812})", "! `width`: invalid type: a string, expected u32"},
      {R"({"width": 1, "height": 1, "blocking": {}})",
       "! `blocking`: invalid type: an object, expected a sequence"},
      {R"({"width": 1, "height": 1, "warnings": [{"selector": "p"}]})",
       "! `warnings`: missing field `detail`"},
      {R"({"width": 1, "height": 1, "warnings": [{"selector": 1, "detail": "d"}]})",
       "! `warnings`: `selector`: invalid type: an integer, expected a string"},
      {R"({"width": 1, "height": 1, "blocking": [{"selector": "p", "detail": "d", "detail": "e"}]})",
       "! duplicate field `detail`"},
      {R"({"width": 1, "height": 1, "blocking": [3]})",
       "! `blocking`: invalid type: an integer, expected struct LayoutFinding"},
      {R"({"width": 1, "height": 1, "error": false})",
       "! `error`: invalid type: a boolean, expected a string"},
      {"[]", "! invalid type: an array, expected struct WidthReport"},
  };
  for (const auto& c : cases) {
    // The case's text is added to a failure, since the expected message alone does not tell which
    // row failed.
    EXPECT_EQ(read_back(c.text, [](const Json& v) { return read_width_report(v); }), c.expected)
        << c.text;
  }
}

TEST_F(DashboardRecords, LayoutCheckRecordForms) {
  // The two widths cover both shapes of a report: one with findings and no error, one with an
  // error and empty lists. The double quotes in the first detail must be escaped, the apostrophe
  // in the error must not.
  const LayoutCheckRecord record{
      "ab12",
      false,
      "2026-03-01T09:30:00+00:00",
      {WidthReport{375, 812, {{"html", "the page is \"wide\""}}, {{"p.x", "text is 12 px"}}, {}},
       WidthReport{768, 1024, {}, {}, std::string("the page didn't load")}}};
  std::string text;
  // The function adds to the end of the string it is given, so text has to start empty for the
  // exact comparison below.
  append_layout_check_record_json(text, record);
  EXPECT_EQ(
      text,
      R"({"sha256":"ab12","passed":false,"at":"2026-03-01T09:30:00+00:00","widths":[)"
      R"({"width":375,"height":812,"blocking":[{"selector":"html","detail":"the page is \"wide\""}],)"
      R"("warnings":[{"selector":"p.x","detail":"text is 12 px"}]},)"
      R"({"width":768,"height":1024,"blocking":[],"warnings":[],"error":"the page didn't load"}]})");
  // Reading the written text back must give an equal record, so a member written but not read, or
  // the other way round, shows up here.
  auto again = read_layout_check_record(*parse_strict_json(text));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, record);

  struct Case {
    const char* text;
    const char* expected;
  };
  // All four members are required, in whatever order they come. Null does not stand in for a
  // required member: a null sha256 is refused as the wrong kind, not as missing. Likewise 1 is not
  // accepted for true.
  const Case cases[] = {
      {R"({"sha256":"a","passed":true,"at":"t","widths":[]})", "ok"},
      {R"({"widths":[],"at":"t","passed":true,"sha256":"a","x":null})", "ok"},
      {R"({"passed":true,"at":"t","widths":[]})", "! missing field `sha256`"},
      {R"({"sha256":"a","at":"t","widths":[]})", "! missing field `passed`"},
      {R"({"sha256":"a","passed":true,"widths":[]})", "! missing field `at`"},
      {R"({"sha256":"a","passed":true,"at":"t"})", "! missing field `widths`"},
      {R"({"sha256":"a","passed":true,"passed":true,"at":"t","widths":[]})",
       "! duplicate field `passed`"},
      {R"({"sha256":"a","passed":1,"at":"t","widths":[]})",
       "! `passed`: invalid type: an integer, expected a boolean"},
      {R"({"sha256":null,"passed":true,"at":"t","widths":[]})",
       "! `sha256`: invalid type: null, expected a string"},
      {R"({"sha256":"a","passed":true,"at":"t","widths":{}})",
       "! `widths`: invalid type: an object, expected a sequence"},
      {R"({"sha256":"a","passed":true,"at":"t","widths":[{"width":1}]})",
       "! `widths`: missing field `height`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_back(c.text, [](const Json& v) { return read_layout_check_record(v); }),
              c.expected)
        << c.text;
  }
}

TEST_F(DashboardRecords, RefreshSetupForms) {
  // Each pair is used in both directions, written and then read back. An optional member without a
  // value is left out of the text, not written as null.
  const std::pair<RefreshSetup, const char*> written[] = {
      {{RefreshMode::agent, "Count this week's invoices in invoices/.", std::nullopt},
       R"({"mode":"agent","instructions":"Count this week's invoices in invoices/."})"},
      {{RefreshMode::recipe, std::nullopt, std::nullopt}, R"({"mode":"recipe"})"},
      {{RefreshMode::agent, "i", "the refresh was stopped"},
       R"({"mode":"agent","instructions":"i","recipe_error":"the refresh was stopped"})"},
  };
  for (const auto& [setup, text] : written) {
    // A fresh string for each pair, because the writer appends.
    std::string out;
    append_refresh_setup_json(out, setup);
    EXPECT_EQ(out, text);
    auto again = read_refresh_setup(*parse_strict_json(out));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, setup);
  }
  struct Case {
    const char* text;
    const char* expected;
  };
  // Null is accepted for the two optional members, though the writer never produces it. The mode
  // must match exactly, case included, so `Recipe` is refused.
  const Case cases[] = {
      {R"({"instructions": "x"})", "! missing field `mode`"},
      {R"({"mode": "agent", "extra": 1})", "ok"},
      {R"({"mode": "agent", "instructions": null, "recipe_error": null})", "ok"},
      {R"({"mode": "Recipe"})", "! `mode`: unknown variant `Recipe`, expected `recipe` or `agent`"},
      {R"({"mode": 1})", "! `mode`: invalid type: an integer, expected enum RefreshMode"},
      {R"({"mode": "agent", "mode": "agent"})", "! duplicate field `mode`"},
      {R"({"mode": "agent", "instructions": 7})",
       "! `instructions`: invalid type: an integer, expected a string"},
      {R"({"mode": "agent", "recipe_error": []})",
       "! `recipe_error`: invalid type: an array, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_back(c.text, [](const Json& v) { return read_refresh_setup(v); }), c.expected)
        << c.text;
  }
  // The table above only shows that this text reads; here the value is compared too, so the
  // unknown member must leave no trace in the record.
  auto bare = read_refresh_setup(*parse_strict_json(R"({"mode": "agent", "extra": 1})"));
  EXPECT_EQ(*bare, (RefreshSetup{RefreshMode::agent, std::nullopt, std::nullopt}));
}

DashboardState full_state() {
  // All three top-level members are set, so losing any one of them in writing, reading or storing
  // breaks a comparison. Every call builds a new value, which a test may change freely.
  return DashboardState{"2026-03-01T09:30:00+00:00",
                        LayoutCheckRecord{"ff",
                                          true,
                                          "2026-03-01T09:31:00+00:00",
                                          {WidthReport{1280, 800, {}, {{"a", "b"}}, std::nullopt}}},
                        RefreshSetup{RefreshMode::recipe, "fetch", std::nullopt}};
}

TEST_F(DashboardRecords, StateWrittenForm) {
  // The unset members differ in form: data_as_of and check are written as null, while refresh is
  // left out altogether.
  EXPECT_EQ(dashboard_state_json(DashboardState{"x", std::nullopt, std::nullopt}),
            R"({"data_as_of":"x","check":null})");
  EXPECT_EQ(dashboard_state_json(DashboardState{}), R"({"data_as_of":null,"check":null})");
  const std::string full = dashboard_state_json(full_state());
  EXPECT_EQ(
      full,
      R"({"data_as_of":"2026-03-01T09:30:00+00:00","check":{"sha256":"ff","passed":true,)"
      R"("at":"2026-03-01T09:31:00+00:00","widths":[{"width":1280,"height":800,"blocking":[],)"
      R"("warnings":[{"selector":"a","detail":"b"}]}]},"refresh":{"mode":"recipe","instructions":"fetch"}})");
  // Unlike the readers of the inner records, this one takes the raw text, so broken JSON is
  // refused here as well as wrong members.
  auto again = read_dashboard_state(full);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, full_state());
}

TEST_F(DashboardRecords, StateReadingRules) {
  // A check whose width has no lists, spliced into a whole record below to show that the inner
  // defaults hold there too.
  const std::string check =
      R"({"sha256":"a","passed":true,"at":"t","widths":[{"width":375,"height":812}]})";
  struct Case {
    // A std::string and not a char pointer, because one case holds a zero byte and others are
    // built at run time.
    std::string text;
    bool reads;
  };
  // The zero-byte case passes its length, 2 + 1 + 16 = 19; without it the string would end after
  // {} and read. The bytes c3 28 are not UTF-8, as c3 needs a continuation byte after it. The last
  // two cases are nesting 10000 deep and a text over the size limit: its value alone has
  // kStateMaxBytes bytes, and the member name, quotes and braces add 18 more.
  const Case cases[] = {
      {"{}", true},
      {R"({"data_as_of": "x", "extra": {"deep": [1]}})", true},
      {R"({"data_as_of": null, "check": null, "refresh": null})", true},
      {R"({"check": )" + check + "}", true},
      // 1 against 1.0: a width written as a float is not a width.
      {R"({"check": {"sha256":"a","passed":true,"at":"t","widths":[{"width":375.0,"height":812}]}})",
       false},
      {R"({"data_as_of": "x", "data_as_of": "x"})", false},
      {R"({"check": {"sha256":"a","sha256":"a","passed":true,"at":"t","widths":[]}})", false},
      {R"({"refresh": {"mode": "agent", "mode": "agent"}})", false},
      {R"({"check": {"sha256":"a","passed":true,"at":"t","widths":[{"width":1,"height":1,"warnings":[{"selector":"s","selector":"s","detail":"d"}]}]}})",
       false},
      {R"({"data_as_of": 1})", false},
      {R"({"check": 1})", false},
      {R"({"check": {}})", false},
      {R"({"refresh": "agent"})", false},
      {R"({"refresh": {"mode": "never"}})", false},
      {"[]", false},
      {"", false},
      {"{} x", false},
      {std::string("{}\0{\"data_as_of\":1}", 19), false},
      {"{\"data_as_of\": \"\xc3\x28\"}", false},
      {std::string(10000, '[') + std::string(10000, ']'), false},
      {"{\"data_as_of\": \"" + std::string(kStateMaxBytes, 'a') + "\"}", false},
  };
  for (const auto& c : cases) {
    auto state = read_dashboard_state(c.text);
    // The text is cut to 120 bytes because the longest cases would flood the failure message.
    EXPECT_EQ(state.ok(), c.reads) << c.text.substr(0, 120) << (state.ok() ? "" : state.error());
  }
  EXPECT_EQ(read_dashboard_state(R"({"data_as_of": "x", "extra": 1})")->data_as_of, "x");
}

TEST_F(DashboardRecords, KeptInTheStore) {
  // Records are found again by this exact key, so a change to its form would leave those already
  // stored unread.
  EXPECT_EQ(dashboard_state_key(project_, "sales"),
            "dashboard.11111111-1111-4111-8111-111111111111.sales");
  // A key with no value is a success holding an empty record, not an error.
  auto none = load_dashboard_state(store(), project_, "sales");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, DashboardState{});

  ASSERT_TRUE(save_dashboard_state(store(), project_, "sales", full_state()).ok());
  EXPECT_EQ(*load_dashboard_state(store(), project_, "sales"), full_state());
  // Two dereferences: one for the call's result, one for the value that may be absent. The stored
  // text must be exactly what dashboard_state_json writes.
  EXPECT_EQ(**store().kv_get(dashboard_state_key(project_, "sales")),
            dashboard_state_json(full_state()));
  // Another project's dashboard of the same name has a record of its own.
  EXPECT_EQ(*load_dashboard_state(store(), other_, "sales"), DashboardState{});

  // A stored value that does not read is an empty record, silently.
  ASSERT_TRUE(
      store()
          .kv_set(dashboard_state_key(project_, "sales"), R"({"data_as_of":"x","data_as_of":"y"})")
          .ok());
  // kv_set put the text in directly, past save_dashboard_state, with data_as_of given twice.
  // Neither x nor y may come out of it.
  EXPECT_EQ(*load_dashboard_state(store(), project_, "sales"), DashboardState{});

  // A record the reader would refuse is never written.
  ASSERT_TRUE(save_dashboard_state(store(), project_, "sales", full_state()).ok());
  DashboardState huge = full_state();
  // The value alone fills the limit, so the written record, with its names and quotes, is sure to
  // exceed it.
  huge.data_as_of = std::string(kStateMaxBytes, 'a');
  EXPECT_FALSE(save_dashboard_state(store(), project_, "sales", huge).ok());
  // The refused save must leave the earlier record in place, neither emptied nor cut short.
  EXPECT_EQ(*load_dashboard_state(store(), project_, "sales"), full_state());
}

TEST_F(DashboardRecords, TwoWritersKeepBothFields) {
  // One writer replaces the data's time, the other stores layout checks;
  // each finds its own last value in place every round (the other never
  // saved a copy loaded before it), and both last values survive.
  constexpr int kRounds = 500;
  // Taken before the threads start, because store() opens the database on first use without a
  // lock.
  store::Store& shared = store();
  // Each counter is changed by one thread only and read after both joins, so plain ints are
  // enough.
  int data_went_back = 0, check_went_back = 0;
  std::thread data_writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto saved = update_dashboard_state(shared, project_, "sales", [&](DashboardState& state) {
        // Suppose the other writer loaded the record at "4", this one then saved "5", and the
        // other saved its old copy: round 6 would find "4" instead of "5" and count it. Round 0
        // has no earlier value to look for.
        if (i > 0 && state.data_as_of != std::to_string(i - 1)) ++data_went_back;
        state.data_as_of = std::to_string(i);
      });
      if (!saved.ok()) {
        // Notes the failure and lets the rounds go on; a fatal assertion would only leave this
        // lambda.
        ADD_FAILURE() << saved.error().full_text();
      }
    }
  });
  std::thread check_writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto saved = update_dashboard_state(shared, project_, "sales", [&](DashboardState& state) {
        // The check is tested for presence first, since a lost one has no sha256 to compare. The
        // sha256 carries the round number here.
        if (i > 0 && (!state.check || state.check->sha256 != std::to_string(i - 1))) {
          ++check_went_back;
        }
        state.check = LayoutCheckRecord{std::to_string(i), true, "t", {}};
      });
      if (!saved.ok()) {
        ADD_FAILURE() << saved.error().full_text();
      }
    }
  });
  // Both threads must have ended before the counters and the final record are looked at.
  data_writer.join();
  check_writer.join();
  EXPECT_EQ(data_went_back, 0);
  EXPECT_EQ(check_went_back, 0);
  auto last = load_dashboard_state(shared, project_, "sales");
  ASSERT_TRUE(last.ok());
  // Rounds count from 0, so the last value written is 499.
  EXPECT_EQ(last->data_as_of, std::to_string(kRounds - 1));
  ASSERT_TRUE(last->check.has_value());
  EXPECT_EQ(last->check->sha256, std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace qm::tools::dashboard::state_test
