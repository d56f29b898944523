// Organising Outlook threads through the real connector against the fake's
// Graph mailbox: archiving from the Inbox only, a new nested destination
// and a new category created once for the whole call, no request for a
// thread already in place, one update per message for read and flag, a
// failing thread beside threads that change, and two threads at a time;
// each checked by the fake's final mailbox as well as by the answer.
#include <gtest/gtest.h>

#include "connectors_microsoft/outlook_mail.h"
#include "graph_fixture.h"

namespace qm::connectors::microsoft::outlook_organise_test {
namespace {

using namespace graph_fixture;

// Runs organise calls through the connector against a seeded fake mailbox, then compares the
// answer, the requests sent and the messages the fake holds afterwards. The fixture fills the
// mailbox before each test, and a derived type that a test body can build itself gives every table
// row a mailbox of its own, so no row sees another's changes. Faults and scripted replies are set
// before the call that is to meet them. The last test needs no mailbox and hands JSON straight to
// the planning functions.
class OutlookOrganise : public GraphAccount {
 public:
  void SetUp() override {
    GraphAccount::SetUp();
    setup_mailbox(true);
  }
  // Without the Inbox folder the messages are still stored under inbox-id, so a test can still see
  // whether one of them was moved.
  void setup_mailbox(bool with_inbox) {
    const auto folder = [](const char* id, const char* name) {
      return Json{{"id", id}, {"displayName", name}};
    };
    // The second argument is the parent folder's id, empty at the top level; the third is the
    // well-known name by which Graph lets a client address a folder whatever its id or display
    // name.
    if (with_inbox) fake_.add_folder(folder("inbox-id", "Inbox"), "", "inbox");
    fake_.add_folder(folder("archive-id", "Archive"), "", "archive");
    fake_.add_folder(folder("deleted-id", "Deleted Items"), "", "deleteditems");
    fake_.add_folder(folder("junk-id", "Junk Email"), "", "junkemail");
    fake_.add_folder(folder("drafts-id", "Drafts"), "", "drafts");
    fake_.add_folder(folder("sent-id", "Sent Items"), "", "sentitems");
    fake_.add_folder(folder("proj-id", "Projects"));
    fake_.add_folder(folder("clients-id", "Clients"));
    // The master list starts with one category. Blue, which m3 carries, is not in it, and neither
    // is Finance, so asking for Finance has to create it.
    fake_.set_categories(Json::array({{{"id", "c1"}, {"displayName", "urgent"}}}));
    // Thread t1 lies in three folders so that one call shows which messages an action takes:
    // archiving moves m1 alone, while moving the thread takes m1 and m3 and leaves m2 in Sent
    // Items.
    add("t1", "m1", "inbox-id");
    add("t1", "m2", "sent-id");
    add("t1", "m3", "proj-id", Json::array({"urgent", "Blue"}));
    add("t2", "n1", "inbox-id");
    // The null folder makes add leave parentFolderId out, and organise then refuses the whole
    // thread because it cannot tell where x1 is.
    add("t3", "x1", nullptr);
    add("t4", "p1", "proj-id");
    add("t5", "q1", "inbox-id");
    add("t6", "r1", "inbox-id");
  }
  void add(const std::string& thread, const std::string& id, Json folder,
           Json categories = Json::array()) {
    Json m{{"id", id},
           {"conversationId", thread},
           {"receivedDateTime", "2025-03-01T09:00:00Z"},
           {"isRead", false},
           {"categories", categories}};
    if (!folder.is_null()) m["parentFolderId"] = folder;
    fake_.add_message(m);
  }
  // The batch POSTs that change messages (the folder map's are reads).
  std::vector<Json> change_posts() {
    std::vector<Json> out;
    for (const auto& requests : batch_posts()) {
      if (!requests.is_array() || requests.empty()) continue;
      // One look at the first request classifies the whole batch, so this relies on reads and
      // changes not sharing a batch.
      if (requests[0].value("method", "") != "GET") out.push_back(requests);
    }
    return out;
  }
  // An unknown id gives a JSON null. Subscripting the result with an absent key gives null as
  // well, which is how a test sees that a flag was not set.
  Json stored(const std::string& id) { return fake_.message(id).value_or(Json()); }
  size_t writes(const char* method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : fake_.http().requests())
      if (r.method == method && r.path == path) ++n;
    return n;
  }
};

// Overriding the pure virtual TestBody makes the fixture a type that can be built inside another
// test. GoogleTest does not run SetUp or TearDown on such an object, so the tests call both
// themselves.
class OrganiseCase : public OutlookOrganise {
 public:
  void TestBody() override {}
};

mail::OrganiseRequest archive() {
  mail::OrganiseRequest r;
  r.archive = true;
  return r;
}

TEST_F(OutlookOrganise, EachRequestEndsInTheMailboxItAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> threads;
    mail::OrganiseRequest request;
    std::vector<std::string> created;
    // One entry for each thread, in the same order, because the loop reads both lists by one
    // index; nullopt means the thread met no error.
    std::vector<std::optional<std::string>> errors;
    std::map<std::string, std::string> folders;  // message: its folder at the end
    std::function<void(OrganiseCase&)> check = [](OrganiseCase&) {};
  };
  mail::OrganiseRequest nested;
  // Read as the segments Clients and 2025. Clients already exists, so only 2025 is to be created,
  // inside clients-id.
  nested.move_to = "Clients / 2025/";
  mail::OrganiseRequest tagged;
  // Finance and finance differ only in case and must end as one category, spelled as first asked.
  // The urgent tag comes with its id and needs no creating.
  tagged.add_tags = {{std::nullopt, "Finance"}, {std::nullopt, "finance"}, {"c1", "urgent"}};
  tagged.remove_tags = {{std::nullopt, "blue"}};
  mail::OrganiseRequest in_place;
  in_place.move_to = "Projects";
  in_place.move_to_id = "proj-id";
  mail::OrganiseRequest read_flag;
  read_flag.mark = mail::MarkChange::read;
  read_flag.star = true;
  const std::vector<Case> cases = {
      {"archive from the Inbox",
       {"t1", "t2"},
       archive(),
       {},
       {std::nullopt, std::nullopt},
       {{"m1", "archive-id"}, {"m2", "sent-id"}, {"m3", "proj-id"}, {"n1", "archive-id"}},
       [](OrganiseCase& t) { EXPECT_EQ(t.writes("PATCH", "/v1.0/me/messages/m1"), 0u); }},
      {"a new nested destination, created once",
       {"t1", "t2"},
       nested,
       {"Clients / 2025/"},
       {std::nullopt, std::nullopt},
       {{"m2", "sent-id"}},
       [](OrganiseCase& t) {
         const Json made = t.stored("m1")["parentFolderId"];
         EXPECT_EQ(made.get<std::string>().rfind("AAMkFolder", 0), 0u);
         EXPECT_EQ(t.stored("m3")["parentFolderId"], made);
         EXPECT_EQ(t.stored("n1")["parentFolderId"], made);
         EXPECT_EQ(t.writes("POST", "/v1.0/me/mailFolders"), 0u);
         // Two threads go there, but the folder is made once and its id shared.
         EXPECT_EQ(t.writes("POST", "/v1.0/me/mailFolders/clients-id/childFolders"), 1u);
       }},
      {"a new category, created once",
       {"t1", "t2"},
       tagged,
       {"Finance"},
       {std::nullopt, std::nullopt},
       {{"m1", "inbox-id"}},
       [](OrganiseCase& t) {
         EXPECT_EQ(t.writes("POST", "/v1.0/me/outlook/masterCategories"), 1u);
         // From urgent and Blue, the removal drops Blue, Finance is appended, and urgent is not
         // added twice; m1 below started empty and takes the tags in the order asked.
         EXPECT_EQ(t.stored("m3")["categories"], Json::array({"urgent", "Finance"}));
         EXPECT_EQ(t.stored("m1")["categories"], Json::array({"Finance", "urgent"}));
       }},
      {"already in place",
       {"t4"},
       in_place,
       {},
       {std::nullopt},
       {{"p1", "proj-id"}},
       [](OrganiseCase& t) { EXPECT_EQ(t.change_posts().size(), 0u); }},
      {"read and flag, one update each",
       {"t1"},
       read_flag,
       {},
       {std::nullopt},
       {{"m1", "inbox-id"}, {"m2", "sent-id"}},
       [](OrganiseCase& t) {
         auto posts = t.change_posts();
         ASSERT_EQ(posts.size(), 1u);
         // Three messages and two changes make three requests, not six: read state and flag travel
         // in one update.
         EXPECT_EQ(posts[0].size(), 3u);
         for (const char* id : {"m1", "m2", "m3"}) {
           EXPECT_EQ(t.stored(id)["isRead"], Json(true)) << id;
           EXPECT_EQ(t.stored(id)["flag"], Json({{"flagStatus", "flagged"}})) << id;
         }
       }},
      {"a thread failing while the others change",
       {"t3", "t1", "t-none"},
       [] {
         // The good thread stands between two failing ones: t3 has a message with no folder and
         // t-none has no messages. Thread t1 must still move.
         mail::OrganiseRequest r;
         r.move_to = "Projects";
         r.move_to_id = "proj-id";
         return r;
       }(),
       {},
       {"could not tell which folder a message of this thread is in, so it could be in one "
        "Outlook keeps for itself; nothing in the thread was changed",
        std::nullopt, "this mailbox has no such thread"},
       {{"m1", "proj-id"}, {"m2", "sent-id"}, {"x1", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrganiseCase t;
    t.SetUp();
    auto got = t.connector()->organise(t.account_, c.threads, c.request, {});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->created, c.created);
    ASSERT_EQ(got->outcomes.size(), c.threads.size());
    for (size_t i = 0; i < c.threads.size(); ++i) {
      EXPECT_EQ(got->outcomes[i].thread_id, c.threads[i]);
      EXPECT_EQ(got->outcomes[i].error, c.errors[i]) << c.threads[i];
    }
    for (const auto& [id, folder] : c.folders)
      EXPECT_EQ(t.stored(id).value("parentFolderId", ""), folder) << id;
    c.check(t);
    t.TearDown();
  }
}

TEST_F(OutlookOrganise, ArchivingWithoutAnInboxChangesNothing) {
  OrganiseCase t;
  // The qualified call runs the base set-up alone; the fixture's own SetUp would add the Inbox.
  t.GraphAccount::SetUp();
  t.setup_mailbox(false);
  auto got = t.connector()->organise(t.account_, {"t1"}, archive(), {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "could not find the Inbox to archive from; nothing was changed");
  // Only reads: the token and the folder map.
  for (const auto& r : t.fake_.http().requests())
    if (r.path != FakeMicrosoft::kTokenPath && r.path != FakeMicrosoft::kBatchPath) {
      EXPECT_EQ(r.method, "GET") << r.path;
    }
  EXPECT_EQ(t.fake_.http().count("/v1.0/me/messages"), 0u);
  EXPECT_EQ(t.stored("m1")["parentFolderId"], "inbox-id");
  t.TearDown();
}

TEST_F(OutlookOrganise, AFailedMailboxStageTouchesNoThread) {
  struct Case {
    const char* name;
    mail::OrganiseRequest request;
    std::function<void(OrganiseCase&)> setup;
    std::string error;
  };
  // The star is set so that a call which went on to the threads would leave a flag on m1, checked
  // at the end of each row.
  const auto moving = [](const char* path) {
    mail::OrganiseRequest r;
    r.move_to = path;
    r.star = true;
    return r;
  };
  mail::OrganiseRequest tagging;
  tagging.add_tags = {{std::nullopt, "Finance"}};
  const std::vector<Case> cases = {
      {"a folder answered without an id", moving("Clients/New"),
       [](OrganiseCase& t) {
         t.behave([](auto& b) {
           b.raw_replies["/v1.0/me/mailFolders/clients-id/childFolders"] = R"({"id":"a/b"})";
         });
       },
       "could not create the folder \"Clients/New\"; nothing was moved: Outlook created a folder "
       "without an id"},
      {"a path of slashes and spaces", moving(" / /  "), [](OrganiseCase&) {},
       "could not create the folder \" / /  \"; nothing was moved: the folder name is empty"},
      {"a folder refused", moving("Travel"),
       [](OrganiseCase& t) {
         t.fake_.http().fault("POST", "/v1.0/me/mailFolders", Fault{FaultKind::server_error, 403});
       },
       "could not create the folder \"Travel\"; nothing was moved: Microsoft Graph returned 403"},
      {"a category refused", tagging,
       [](OrganiseCase& t) {
         t.fake_.http().fault("POST", "/v1.0/me/outlook/masterCategories",
                              Fault{FaultKind::server_error, 400});
       },
       "could not create the category \"Finance\"; nothing was changed: Microsoft Graph returned "
       "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrganiseCase t;
    t.SetUp();
    c.setup(t);
    auto got = t.connector()->organise(t.account_, {"t1"}, c.request, {});
    EXPECT_FALSE(got.ok());
    if (!got.ok()) {
      EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(t.fake_.http().count("/v1.0/me/messages"), 0u);
    EXPECT_TRUE(t.change_posts().empty());
    EXPECT_EQ(t.stored("m1")["flag"], Json());
    t.TearDown();
  }
}

TEST_F(OutlookOrganise, ARefusedUpdateEndsTheThreadBeforeAnyMove) {
  // Refusing m1 alone shows the order inside a thread: updates are sent first, and moves follow
  // only if they all succeeded.
  behave([](auto& b) { b.refuse_changes_to = {"m1"}; });
  mail::OrganiseRequest r;
  r.move_to = "Archive";
  r.move_to_id = "archive-id";
  r.star = true;
  auto got = connector()->organise(account_, {"t1", "t2"}, r, {});
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->outcomes.size(), 2u);
  ASSERT_TRUE(got->outcomes[0].error);
  EXPECT_NE(got->outcomes[0].error->find("403"), std::string::npos) << *got->outcomes[0].error;
  EXPECT_EQ(got->outcomes[1].error, std::nullopt);
  // The other updates of the refused thread were applied; none of its
  // messages moved. The next thread changed in full.
  EXPECT_EQ(stored("m3")["flag"], Json({{"flagStatus", "flagged"}}));
  EXPECT_EQ(stored("m1")["parentFolderId"], "inbox-id");
  EXPECT_EQ(stored("m3")["parentFolderId"], "proj-id");
  EXPECT_EQ(stored("n1")["parentFolderId"], "archive-id");
  EXPECT_EQ(stored("n1")["flag"], Json({{"flagStatus", "flagged"}}));
}

TEST_F(OutlookOrganise, NeverMoreThanTwoThreadsAtATime) {
  // Each listing answers late, so the threads' requests overlap.
  fake_.http().fault("GET", "/v1.0/me/messages",
                     Fault{.kind = FaultKind::delay_head, .delay = Millis(40), .times = -1});
  mail::OrganiseRequest r;
  r.star = true;
  auto got = connector()->organise(account_, {"t1", "t2", "t4", "t5", "t6"}, r, {});
  ASSERT_TRUE(got.ok()) << got.error().text();
  for (const auto& outcome : got->outcomes) EXPECT_EQ(outcome.error, std::nullopt);
  // Five threads wait 40 ms each on their listings, so a call that started them all at once would
  // show more than two requests in flight.
  EXPECT_LE(fake_.http().most_in_flight(), 2u);
  for (const char* id : {"m1", "n1", "p1", "q1", "r1"})
    EXPECT_EQ(stored(id)["flag"], Json({{"flagStatus", "flagged"}})) << id;
}

TEST(OutlookOrganiseChanges, CategoryListsChangeOnlyWhenTheyDiffer) {
  ChangeSet add_urgent;
  add_urgent.add = {"Urgent"};
  // Urgent matches the stored urgent without regard to case, so the list comes back unchanged, old
  // spelling included.
  EXPECT_EQ(new_category_list({"urgent", "Blue"}, add_urgent),
            (std::vector<std::string>{"urgent", "Blue"}));
  ChangeSet swap = add_urgent;
  swap.remove = {"blue"};
  EXPECT_EQ(new_category_list({"urgent", "Blue"}, swap), (std::vector<std::string>{"urgent"}));
  // m1 already has the category and gets no update. The categories of m2 are not an array and
  // count as empty, so its update writes Urgent alone.
  auto planned = thread_changes(
      add_urgent, {Json{{"id", "m1"}, {"categories", Json::array({"urgent", "Blue"})}},
                   Json{{"id", "m2"}, {"categories", "not an array"}}});
  ASSERT_TRUE(planned.ok());
  ASSERT_EQ(planned->updates.size(), 1u);
  EXPECT_EQ(planned->updates[0].url, "/me/messages/m2");
  EXPECT_EQ(*planned->updates[0].body, Json({{"categories", Json::array({"Urgent"})}}));
  // A slash in the id would change the request path, and a message that is not an object has no
  // id, so both fail the plan.
  EXPECT_FALSE(thread_changes(add_urgent, {Json{{"id", "a/b"}}}).ok());
  EXPECT_FALSE(thread_changes(add_urgent, {Json("m1")}).ok());
  // Segments are trimmed at both ends and empty ones dropped, so the double slash adds none; a
  // path with nothing left gives an empty list, which organise reports as an empty folder name.
  EXPECT_EQ(destination_segments(" / a/ b  //c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(destination_segments(" / / ").empty());
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_organise_test
