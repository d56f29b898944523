/*
 * Checks how a scan turns a session's log into two flags, external and untyped content, and into
 * the set of web addresses already known from results. The tests append events to a fake log and
 * then scan it. A cache remembers what was found and how far the session was read, so a scan
 * builds on earlier ones and the order of appends and scans matters. The last tests cover the tool
 * lists and scans that overlap on several threads.
 */
#include "hooks/taint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fake_log.h"

namespace qm::hooks {
namespace {

struct Flags {
  bool external, untyped;
  bool operator==(const Flags&) const = default;
};
// Googletest picks this up for its failure messages, which then show both flags by name.
std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << "{external " << f.external << ", untyped " << f.untyped << "}";
}

class TaintTest : public ::testing::Test {
 protected:
  // The flags a call sees when it is decided: its own tool_call is logged
  // first, as the engine does, and is not counted.
  Flags at_call(const std::string& id, const std::string& name, Json args = Json::object()) {
    log_.call(session_, id, name, std::move(args));
    core::HookContext ctx;
    ctx.session_id = session_;
    // The id tells the scan where to stop; without it the call just logged would count against
    // itself.
    ctx.tool_id = id;
    ctx.tool = name;
    const TaintState state = taint_scan(log_, ctx, cache_);
    return {state.external_content, state.untyped_content};
  }

  Uuid session_ = Uuid::random();
  testing::FakeLog log_;
  TaintCache cache_;
};

TEST_F(TaintTest, ScriptedLogSetsFlagsAtTheToolCall) {
  EXPECT_EQ(at_call("c1", "read_file", {{"path", "a.txt"}}), (Flags{false, false}));
  // The next call in the same reply, before read_file's result, is tainted.
  EXPECT_EQ(at_call("c2", "list_files"), (Flags{false, true}));
  // A failed result doesn't lift the taint that the read_file call has set.
  log_.result(session_, "c1", false);
  // The mail call sees only the earlier taint. Its own external flag first shows at c4.
  EXPECT_EQ(at_call("c3", "email_read_thread"), (Flags{false, true}));
  EXPECT_EQ(at_call("c4", "create_docx"), (Flags{true, true}));
  // Deciding the same call again gives the same answer: the scan stopped
  // before its tool_call and reads it again next time.
  core::HookContext again;
  again.session_id = session_;
  again.tool_id = "c4";
  EXPECT_TRUE(taint_scan(log_, again, cache_).external_content);
}

TEST_F(TaintTest, ExemptCallsStayUntainted) {
  for (const char* tool : {"create_docx", "rename_file", "task_list", "ask_user", "remember",
                           "delete_file", "request_web_research"}) {
    // Each call stays in the log, so a clean answer for one tool also clears the tools before it
    // in the list.
    EXPECT_EQ(at_call(std::string("id-") + tool, tool), (Flags{false, false})) << tool;
  }
  // No call follows the last tool of the loop, so a scan with no id to stop at is needed to cover
  // that one too.
  EXPECT_FALSE(taint_scan_result(log_, session_, std::nullopt, cache_));
}

TEST_F(TaintTest, AttachmentsSkillsAndOutsideContent) {
  (void)log_.append(session_, core::events::UserMessage{"hi", {{"report.pdf", std::nullopt}}});
  // The PDF leaves the session clean while photo.JPG further down taints it, so the kind of
  // attachment matters.
  EXPECT_FALSE(taint_scan_result(log_, session_, std::nullopt, cache_));
  (void)log_.append(session_, core::events::SkillInvoked{"s", "", "", true, true});
  EXPECT_FALSE(taint_scan_result(log_, session_, std::nullopt, cache_));
  (void)log_.append(session_, core::events::UserMessage{"hi", {{"photo.JPG", std::nullopt}}});
  EXPECT_TRUE(taint_scan_result(log_, session_, std::nullopt, cache_));

  // New sessions from here on, because the photo has tainted the first one and taint stays. The
  // skill event below differs from the earlier one only in its fourth field, false instead of
  // true, and that is enough to taint.
  const Uuid other = Uuid::random();
  (void)log_.append(other, core::events::SkillInvoked{"s", "", "", false, true});
  EXPECT_TRUE(taint_scan_result(log_, other, std::nullopt, cache_));
  const Uuid third = Uuid::random();
  (void)log_.append(third, core::events::OutsideContentLoaded{"project_memory"});
  EXPECT_TRUE(taint_scan_result(log_, third, std::nullopt, cache_));
}

TEST_F(TaintTest, KnownAddressesComeFromSuccessfulResults) {
  log_.call(session_, "s1", "web_search", {{"query", "q"}});
  // Before the result arrives the address is not known.
  auto fetch = taint_scan_fetch(log_, session_, std::nullopt, cache_);
  // The logged search already taints the session, so there is a set, though still an empty one.
  ASSERT_TRUE(fetch.has_value());
  EXPECT_TRUE(fetch->empty());
  log_.result(session_, "s1", true, Json::object(),
              {{"https://example.com/a", std::nullopt, std::nullopt},
               {"ftp://example.com/b", std::nullopt, std::nullopt}});
  fetch = taint_scan_fetch(log_, session_, std::nullopt, cache_);
  ASSERT_TRUE(fetch.has_value());
  // The ftp address came with the same result but isn't a web address and is left out.
  EXPECT_EQ(*fetch, (std::set<std::string>{"https://example.com/a"}));
  // Outer spaces, capitals in scheme and host and the default port all go, so that spellings of
  // one address compare equal.
  EXPECT_EQ(parse_web_url("  HTTPS://EXAMPLE.com:443/a "), "https://example.com/a");

  log_.call(session_, "s2", "web_search", {{"query", "q"}});
  log_.result(session_, "s2", false, Json::object(),
              {{"https://failed.example/", std::nullopt, std::nullopt}});
  log_.call(session_, "r1", "read_web_page", {{"url", "https://example.com/a"}});
  log_.result(session_, "r1", true,
              {{"text", "See https://Other.example/x. And (https://third.example/y)"}},
              {{"https://example.com/a", std::nullopt, std::nullopt}});
  fetch = taint_scan_fetch(log_, session_, std::nullopt, cache_);
  ASSERT_TRUE(fetch.has_value());
  // failed.example is missing because its result failed. Addresses inside the page text count too:
  // the full stop after x may or may not belong to the address, so both forms are kept, while the
  // closing bracket after y is dropped.
  EXPECT_EQ(*fetch, (std::set<std::string>{"https://example.com/a", "https://other.example/x",
                                           "https://other.example/x.", "https://third.example/y"}));
  log_.call(session_, "m1", "email_search", {{"text", "x"}});
  fetch = taint_scan_fetch(log_, session_, std::nullopt, cache_);
  ASSERT_TRUE(fetch.has_value());
  // External content empties the set: the addresses known a moment ago no longer count, even
  // before the email result arrives.
  EXPECT_TRUE(fetch->empty());
}

TEST_F(TaintTest, FetchAnswersNoneWhenUntainted) {
  // No value means no taint at all, whereas an empty set means tainted with no known address.
  EXPECT_EQ(taint_scan_fetch(log_, session_, std::nullopt, cache_), std::nullopt);
}

TEST_F(TaintTest, DashboardsAndRecipes) {
  log_.call(session_, "d1", "create_dashboard", {{"name", "sales"}});
  log_.result(session_, "d1", true);
  EXPECT_EQ(at_call("u1", "update_dashboard_data", {{"name", "sales"}}), (Flags{false, false}));
  // Updating the dashboard this session created left no taint, so u2 still sees a clean session.
  // u2 names a dashboard the session didn't create, and since a call isn't counted for itself, the
  // effect first shows at u3.
  EXPECT_EQ(at_call("u2", "update_dashboard_data", {{"name", "other"}}), (Flags{false, false}));
  EXPECT_EQ(at_call("u3", "list_files"), (Flags{false, true}));

  const Uuid s2 = Uuid::random();
  // The recipe is JSON inside a string. Its email_search entry makes the call external, and the
  // entry without a tool doesn't prevent that.
  log_.call(s2, "d", "create_dashboard",
            {{"name", "x"}, {"recipe", R"([{"tool":"email_search"},{"other":1}])"}});
  EXPECT_EQ(taint_scan(log_, core::HookContext{.session_id = s2}, cache_).external_content, true);
  const Uuid s3 = Uuid::random();
  // An object is not a list of steps, so no outside tool is found, yet the call still counts as
  // untyped content.
  log_.call(s3, "d", "create_dashboard", {{"name", "x"}, {"recipe", "{}"}});
  const TaintState s3_state = taint_scan(log_, core::HookContext{.session_id = s3}, cache_);
  EXPECT_FALSE(s3_state.external_content);
  EXPECT_TRUE(s3_state.untyped_content);
  const Uuid s4 = Uuid::random();
  // A recipe of nothing but spaces counts as no recipe.
  log_.call(s4, "d", "create_dashboard", {{"name", "x"}, {"recipe", "  "}});
  EXPECT_FALSE(taint_scan_result(log_, s4, std::nullopt, cache_));
}

TEST_F(TaintTest, UnreadableLogCountsAsTaintedWithoutTouchingTheCache) {
  log_.call(session_, "c1", "task_list");
  EXPECT_FALSE(taint_scan_result(log_, session_, std::nullopt, cache_));
  const auto before = cache_.get(session_);
  ASSERT_TRUE(before.has_value());
  log_.fail_reads = true;
  EXPECT_TRUE(taint_scan_result(log_, session_, std::nullopt, cache_));
  // A failed read gives the empty set and not nullopt, so the caller sees a tainted session with
  // no known address.
  EXPECT_EQ(taint_scan_fetch(log_, session_, std::nullopt, cache_), std::set<std::string>());
  EXPECT_EQ(cache_.get(session_), before);
  // Reads resume from where the cache stood.
  log_.fail_reads = false;
  log_.call(session_, "c2", "list_files");
  EXPECT_FALSE(taint_scan_result(log_, session_, std::string("c2"), cache_));
  // task_list was event 1 and is already in the cache, so the read begins at 2.
  EXPECT_EQ(log_.last_first_seq, 2);
  // The scan before stopped short of c2 and left it unread, so this one still meets it.
  EXPECT_TRUE(taint_scan_result(log_, session_, std::nullopt, cache_));
}

TEST(ToolLists, OutsideContentAndOutbound) {
  for (const char* tool : {"email_search", "gmail_read_thread", "calendar_find_free_time",
                           "browser_snapshot", "notion_get_users"}) {
    EXPECT_TRUE(brings_outside_content(tool)) << tool;
  }
  // read_file and web_search bring untyped content, which is tracked by the other flag.
  for (const char* tool : {"read_file", "web_search", "notion_create_comment"}) {
    EXPECT_FALSE(brings_outside_content(tool)) << tool;
  }
  for (const char* tool : {"create_anything", "email_draft", "browser_select",
                           "notion_create_comment", "read_web_page"}) {
    EXPECT_TRUE(is_outbound_tool(tool)) << tool;
  }
  // remember isn't outbound, yet ConnectorTaint still pauses it in a tainted chat, with a text of
  // its own.
  for (const char* tool : {"remember", "calendar_create_event", "email_organise",
                           "email_save_attachments", "browser_upload_file", "notion_search"}) {
    EXPECT_FALSE(is_outbound_tool(tool)) << tool;
  }
}

}  // namespace
}  // namespace qm::hooks

namespace qm::hooks {
namespace {

// A log shared by threads: reads and appends under one lock.
class LockedLog : public testing::FakeLog {
 public:
  // The base class's call and result go through this virtual method, so they take the lock as
  // well.
  Result<int64_t, core::SinkError> append(const Uuid& s, core::Event e) override {
    std::lock_guard lock(mutex_);
    return FakeLog::append(s, std::move(e));
  }
  // The base returns a copy of the matching events, so the caller can go through them after the
  // lock is released.
  Result<std::vector<core::StoredEvent>, core::SinkError> events_from(const Uuid& s,
                                                                      int64_t first) override {
    std::lock_guard lock(mutex_);
    return FakeLog::events_from(s, first);
  }

 private:
  std::mutex mutex_;
};

TEST(TaintConcurrency, OverlappingScansNeverLoseTaint) {
  LockedLog log;
  TaintCache cache;
  const Uuid session = Uuid::random();
  log.call(session, "c0", "task_list");
  // Logged before any thread starts, so every scan has to report taint. An answer of false would
  // mean that overlapping scans had lost it in the cache.
  log.call(session, "c1", "email_search", {{"text", "x"}});
  std::vector<std::thread> threads;
  std::atomic<int> untainted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Only the first thread appends, which keeps the log growing while the others scan.
        if (t == 0) log.call(session, "n" + std::to_string(i), "list_files");
        if (!taint_scan_result(log, session, std::nullopt, cache)) ++untainted;
      }
    });
  }
  // Joined before the checks, so the count is final and no scan is still writing to the cache.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(untainted.load(), 0);
  EXPECT_TRUE(cache.get(session)->external_content);
}

}  // namespace
}  // namespace qm::hooks
