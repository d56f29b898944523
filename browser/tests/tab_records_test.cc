/*
 * Checks the bookkeeping behind a chat's tabs: element references, quoted text, sites, tab slots,
 * lookups, notes and projects. The tests get an id and a generation from reserve_tab, build a
 * BrowserTab on the peer's connection by hand and pass it to register_tab; the fixture's tab_in
 * does the same in one call. The peer is not connected as the manager's browser here, so tests
 * change a tab's state by writing to it under state_mutex instead of sending events. Chat records
 * are read directly under chats_mutex.
 */
#include <gtest/gtest.h>

#include "tab_peer.h"

namespace qm::browser::tab_records_test {
namespace {

struct BrowserRecords : tab_peer::TabsFixture {};

TEST_F(BrowserRecords, RefTableGivesStableReferencesAndResolvesWhatTheModelWrites) {
  RefTable table;
  // References count up from e1 in the order the numbers are first seen: 40 gets e1, 41 gets e2,
  // and asking for 40 again gives e1, not e3.
  EXPECT_EQ(table.ref_for(40), "e1");
  EXPECT_EQ(table.ref_for(41), "e2");
  EXPECT_EQ(table.ref_for(40), "e1");
  // Surrounding blanks and repeated "ref=" prefixes are stripped before the lookup, so these
  // spellings all reach 41.
  for (const char* text : {"e2", "  e2\t", "ref=e2", "ref=ref=e2"})
    EXPECT_EQ(table.resolve(text), std::optional<int64_t>(41)) << text;
  // Case counts, brackets are not stripped, e3 was not handed out yet, and "ref=" leaves nothing
  // to look up.
  for (const char* text : {"E2", "[ref=e2]", "e3", "", "ref="})
    EXPECT_EQ(table.resolve(text), std::nullopt) << text;
  // Numbering restarts after a reset, so a reference kept from before could name something else:
  // e1 was 40 and becomes 99.
  table.reset();
  EXPECT_EQ(table.resolve("e1"), std::nullopt);
  EXPECT_EQ(table.ref_for(99), "e1");
}

TEST_F(BrowserRecords, QuoteClippedKeepsOneHundredTwentyCharactersAsAJsonLiteral) {
  EXPECT_EQ(quote_clipped("say \"hi\"\n\\"), "\"say \\\"hi\\\"\\n\\\\\"");
  const std::string long_text(100'000, 'x');
  EXPECT_EQ(quote_clipped(long_text), "\"" + std::string(120, 'x') + "\"");
  // Characters, not bytes: a cut never splits one.
  std::string accents;
  // An é takes two bytes in UTF-8, so the 120 kept characters are 240 of the 260 bytes; a cut at
  // 120 bytes would keep just 60 of them.
  for (int i = 0; i < 130; ++i) accents += "é";
  std::string expected = "\"";
  for (int i = 0; i < 120; ++i) expected += "é";
  EXPECT_EQ(quote_clipped(accents), expected + "\"");
  EXPECT_EQ(quote_clipped(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\"");
  // A lone 0xFF byte is not valid UTF-8; it comes out as U+FFFD, whose three bytes are EF BF BD,
  // so the literal stays valid.
  EXPECT_EQ(quote_clipped("\xff"), "\"\xef\xbf\xbd\"");
  EXPECT_EQ(describe_tabs({}), "");
  EXPECT_EQ(describe_tabs({{"t1", "One"}, {"t2", std::string(130, 'y')}}),
            "t1 \"One\", t2 \"" + std::string(120, 'y') + "\"");
}

TEST_F(BrowserRecords, SiteOfUrlOnlyForWebAddresses) {
  EXPECT_EQ(site_of_url("https://www.example.co.uk/a"), "example.co.uk");
  EXPECT_EQ(site_of_url("http://10.0.0.5/"), "10.0.0.5");
  EXPECT_EQ(site_of_url("ftp://example.com/"), std::nullopt);
  EXPECT_EQ(site_of_url("not a url"), std::nullopt);
  EXPECT_EQ(site_of_url("about:blank"), std::nullopt);
}

TEST_F(BrowserRecords, TenTabsAtMostCountingOpensInProgress) {
  // Nine registered tabs and one open in progress make ten, so the eleventh reservation is refused
  // before any tab exists for the tenth.
  for (int i = 0; i < 9; ++i) tab_in(chat);
  auto tenth = manager->reserve_tab(chat);
  ASSERT_TRUE(tenth.ok());
  EXPECT_EQ(tenth->first, "t10");
  auto eleventh = manager->reserve_tab(chat);
  ASSERT_FALSE(eleventh.ok());
  EXPECT_EQ(eleventh.error().message, kTooManyTabs);
  // An open that failed frees its slot; a failed reservation took no number.
  auto released = manager->register_tab(chat, tenth->second, Err(Error{"boom", {}}));
  ASSERT_FALSE(released.ok());
  EXPECT_EQ(released.error().message, "boom");
  // A detached tab no longer counts and leaves the list.
  auto detached = manager->live_tabs(chat).front();
  {
    std::lock_guard lock(detached->state_mutex);
    detached->state.attached = false;
  }
  // Eight live tabs are left, so two more reservations fit. The id t11 shows that t10 is not given
  // out again after its open failed.
  auto next = manager->reserve_tab(chat);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->first, "t11");
  auto one_more = manager->reserve_tab(chat);
  ASSERT_TRUE(one_more.ok());
  EXPECT_FALSE(manager->reserve_tab(chat).ok());
  EXPECT_EQ(manager->live_tabs(chat).size(), 8u);
  std::lock_guard lock(manager->chats_mutex);
  EXPECT_EQ(manager->chats[chat].pending_opens, 2u);
}

TEST_F(BrowserRecords, PendingOpensNeverGoBelowZero) {
  auto reserved = manager->reserve_tab(chat);
  // One reservation is released twice, so the count goes 1, 0, 0. An unsigned count taken below
  // zero would wrap to a huge value and leave the chat no free slot.
  ASSERT_TRUE(reserved.ok());
  (void)manager->register_tab(chat, reserved->second, Err(Error{"a", {}}));
  (void)manager->register_tab(chat, reserved->second, Err(Error{"b", {}}));
  std::lock_guard lock(manager->chats_mutex);
  EXPECT_EQ(manager->chats[chat].pending_opens, 0u);
}

TEST_F(BrowserRecords, ARefusedTabIsDetachedAndClosedInTheBackground) {
  auto reserved = manager->reserve_tab(chat);
  ASSERT_TRUE(reserved.ok());
  {
    std::lock_guard lock(manager->chats_mutex);
    // Removing the record plays the part of a deleted chat; reserved->second still holds the
    // generation of the removed record.
    manager->chats.erase(chat);
  }
  // A new record for the chat has a new generation: the old reservation
  // is refused as well.
  (void)manager->reserve_tab(chat);
  auto tab = std::make_shared<BrowserTab>(*manager, reserved->first, "TX", "SX", peer.connection,
                                          chat, reserved->second, std::nullopt);
  // The chat id has a record again, so the id alone would let this tab in; the generation is what
  // tells the two records apart.
  auto refused = manager->register_tab(chat, reserved->second, std::pair{tab, SetUpCalls{}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kChatDeleted);
  EXPECT_FALSE(tab->is_open());
  const auto closes = peer.await("Target.closeTarget");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["params"], Json({{"targetId", "TX"}}));
  // Without a sessionId the command goes to the browser itself, not to the page's own session.
  EXPECT_FALSE(closes[0].contains("sessionId"));
  EXPECT_TRUE(manager->live_tabs(chat).empty());
  // The second argument is the generation the caller expects; an old one is refused here too,
  // before a slot is taken.
  auto pop_up = manager->reserve_tab(chat, reserved->second);
  ASSERT_FALSE(pop_up.ok());
  EXPECT_EQ(pop_up.error().message, kChatDeleted);
}

TEST_F(BrowserRecords, LookupsLeaveOutPopUpsAwaitingAdoption) {
  auto first = tab_in(chat, true);
  // An opener makes the tab open but not yet attached, so lookups by id or target find it while
  // live_tabs leaves it out.
  auto pop_up = tab_in(chat, false, first->id);
  EXPECT_TRUE(pop_up->is_open());
  EXPECT_FALSE(pop_up->is_attached());
  EXPECT_EQ(manager->tab(chat, pop_up->id), pop_up);
  EXPECT_EQ(manager->live_tabs(chat), std::vector<std::shared_ptr<BrowserTab>>{first});
  EXPECT_TRUE(manager->any_live_tab(chat));
  EXPECT_FALSE(manager->any_live_tab(Uuid::random()));
  EXPECT_EQ(manager->active_tab(chat), first);
  EXPECT_TRUE(manager->is_active_tab(*first));
  EXPECT_EQ(manager->tab_by_target(pop_up->target_id), pop_up);
  EXPECT_EQ(manager->tab_by_target("nothing"), nullptr);
  // An active tab detached another way is found no more.
  {
    std::lock_guard lock(first->state_mutex);
    first->state.attached = false;
  }
  // The record's active_tab_id still names this tab, so the lookup has to check the tab's state as
  // well as the id.
  EXPECT_EQ(manager->active_tab(chat), nullptr);
}

TEST_F(BrowserRecords, TitlesSummariesApprovalsNotesAndProjects) {
  auto tab = tab_in(chat, true);
  EXPECT_EQ(tab->display_title(), "New tab");
  {
    std::lock_guard lock(tab->state_mutex);
    tab->state.title = "Ignored at about:blank";
  }
  EXPECT_EQ(tab->display_title(), "New tab");
  {
    std::lock_guard lock(tab->state_mutex);
    tab->state.url = "https://a.example.com/x";
    tab->state.title = "";
  }
  EXPECT_EQ(tab->display_title(), "https://a.example.com/x");
  const auto summaries = manager->tab_summaries(chat);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].site, std::optional<std::string>("example.com"));
  EXPECT_TRUE(summaries[0].active);

  manager->approve_site(chat, "zeta.com");
  manager->approve_site(chat, "alpha.com");
  manager->approve_site(chat, "alpha.com");
  EXPECT_EQ(manager->approved_sites(chat), (std::vector<std::string>{"alpha.com", "zeta.com"}));
  EXPECT_FALSE(manager->site_approved(chat, "www.alpha.com"));
  EXPECT_FALSE(manager->site_approved(Uuid::random(), "alpha.com"));

  const Uuid other = Uuid::random();
  manager->push_note(other, "one");
  manager->push_note(other, "two");
  EXPECT_EQ(manager->take_notes(other), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(manager->take_notes(other).empty());
  EXPECT_FALSE(manager->user_has_control(other));

  const Uuid project = Uuid::random();
  manager->remember_chat_project(chat, project);
  manager->remember_chat_project(other, Uuid::random());
  // The later project counts for this chat, so it is listed with the first one.
  manager->remember_chat_project(other, project);
  auto chats = manager->chats_of_project(project);
  // Both sides are sorted because the test does not depend on the order in which chats are
  // returned.
  std::sort(chats.begin(), chats.end());
  std::vector<Uuid> expected{chat, other};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(chats, expected);
  EXPECT_EQ(manager->default_viewport(), (std::pair<uint32_t, uint32_t>{1280, 800}));
}

TEST_F(BrowserRecords, APageCannotGrowTheNotesWithoutBound) {
  auto tab = tab_in(chat);
  // A full list drops its oldest note to make room, which is why the last one pushed, note 999, is
  // still at the end.
  for (int i = 0; i < 1000; ++i) tab->push_note("note " + std::to_string(i));
  const auto notes = tab->take_notes();
  ASSERT_EQ(notes.size(), BrowserTab::kMaxNotes);
  EXPECT_EQ(notes.back(), "note 999");
  for (int i = 0; i < 1000; ++i) manager->push_note(chat, "chat note");
  EXPECT_EQ(manager->take_notes(chat).size(), ChatBrowser::kMaxNotes);
}

}  // namespace
}  // namespace qm::browser::tab_records_test
