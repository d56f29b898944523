/*
 * Checks how project memory is sealed, loaded, saved and edited by the remember tool, using real
 * files in a temporary project. A save passes the revision of the text it started from and is
 * refused if the stored text has moved on; where no memory exists, the template's revision is the
 * starting point. MemoryTest creates the project and keeps its id, which is part of the context a
 * file is sealed with, so files planted by hand load only with the matching key and id.
 * RememberTest builds on it, sending JSON calls through remember_call and reading the stored text
 * back.
 */
#include "tools/memory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_dir.h"
#include "tools/project_config.h"
#include "tools/remember.h"

namespace qm::tools {
namespace {

using testing::read_all;
using testing::TestDir;

// Fills the whole secret with k and the whole key id with id, so keys made from different
// arguments differ in both parts.
MemoryKey key_of(uint8_t k, uint8_t id) {
  std::array<uint8_t, 32> key;
  key.fill(k);
  std::array<uint8_t, 16> kid;
  kid.fill(id);
  return MemoryKey(key, kid);
}

// Passes the length because the raw id may contain zero bytes, where a plain C string would end.
// The result has to equal the context the loader uses, or a planted file would not open.
std::string context_of(const Uuid& id) {
  return std::string(reinterpret_cast<const char*>(id.bytes().data()), 16);
}

// key_ plays the reader in these tests and other_ the owner of somebody else's files. A failed
// assertion in SetUp keeps the test body from running, so id_ is set whenever a test uses it.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = create_project_layout(dir_.path(), "P");
    ASSERT_TRUE(c.ok());
    id_ = c->id;
  }
  std::string internal(const std::string& name) { return dir_ / (".quenmoor/" + name); }
  // Writes the sealed bytes straight to disk, past the lock, the revision check and the history,
  // so a test can arrange states that a normal save would not leave. Giving another project's id
  // yields a file that has the right key but the wrong context.
  void put_sealed(const std::string& name, const MemoryKey& key, const std::string& text,
                  std::optional<Uuid> project = std::nullopt) {
    dir_.write(".quenmoor/" + name, *key.seal(text, context_of(project.value_or(id_))));
  }
  TestDir dir_;
  Uuid id_;
  MemoryKey key_ = key_of(7, 1);
  MemoryKey other_ = key_of(9, 2);
};

TEST(MemoryKeySeal, LayoutAndFailures) {
  const MemoryKey key = key_of(1, 0xab);
  auto sealed = key.seal("hello", "ctx");
  ASSERT_TRUE(sealed.ok());
  // Sealing adds 57 bytes to the text: 5 bytes of "hello" become 62.
  EXPECT_EQ(sealed->size(), 5u + 57u);
  EXPECT_EQ((*sealed)[0], 1);
  EXPECT_EQ(key.id_hex(), "abababababababababababababababab");
  EXPECT_EQ(*key.open(*sealed, "ctx"), "hello");
  // A wrong context under the right key is unreadable, while a different key is reported as such.
  // Loading depends on the difference: the first ends in an error, the second in the template with
  // a notice.
  EXPECT_EQ(key.open(*sealed, "other").error(), keys::MemoryOpenError::kUnreadable);
  EXPECT_EQ(key_of(2, 0xcd).open(*sealed, "ctx").error(), keys::MemoryOpenError::kOtherKey);
  // 56 bytes is one less than the sealing overhead, too short even for an empty text.
  EXPECT_EQ(key.open(sealed->substr(0, 56), "ctx").error(), keys::MemoryOpenError::kUnreadable);
  std::string v2 = *sealed;
  // The first byte is 1 in a sealed file; a 2 in its place is refused although the rest is intact.
  v2[0] = 2;
  EXPECT_EQ(key.open(v2, "ctx").error(), keys::MemoryOpenError::kUnreadable);
}

TEST_F(MemoryTest, StateTable) {
  // A row expects either a text, perhaps with a notice, or an error. An empty error string selects
  // the first kind, so text is not compared in rows that set error.
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string text;                   // expected text, or empty for an error
    std::optional<std::string> notice;  // expected notice
    std::string error;                  // expected error
  };
  const std::string tmpl(kMemoryTemplate);
  const std::string own = own_memory_name(key_);
  std::vector<Row> rows = {
      {"no memory yet", [] {}, tmpl, std::nullopt, ""},
      {"own file", [&] { put_sealed(own, key_, "# Facts\n- a\n"); }, "# Facts\n- a\n", std::nullopt,
       ""},
      {"older name", [&] { put_sealed("memory.md.enc", key_, "old\n"); }, "old\n", std::nullopt,
       ""},
      {"own wins over older even damaged",
       [&] {
         // The older file would open, but a damaged own file must not fall back to it: the user
         // would silently get outdated memory.
         put_sealed("memory.md.enc", key_, "old\n");
         dir_.write(".quenmoor/" + own, std::string(80, 'x'));
       },
       "", std::nullopt,
       "This project's memory can't be read: .quenmoor/" + own +
           " has been changed or damaged. Move that file out of the project's .quenmoor folder to "
           "start its memory again."},
      {"older sealed by another key", [&] { put_sealed("memory.md.enc", other_, "x"); }, tmpl,
       kMemoryNoticeOtherKey, ""},
      {"older with a broken tag",
       [&] {
         // Flipping one bit of the last byte leaves the key's identity as it was, so this counts
         // as damage and gives an error, not the other-key notice of the row above.
         std::string s = *key_.seal("x", context_of(id_));
         s.back() ^= 1;
         dir_.write(".quenmoor/memory.md.enc", s);
       },
       "", std::nullopt,
       "This project's memory can't be read: .quenmoor/memory.md.enc has been changed or damaged. "
       "Move that file out of the project's .quenmoor folder to start its memory again."},
      {"only another key's own file", [&] { put_sealed(own_memory_name(other_), other_, "x"); },
       tmpl, kMemoryNoticeOtherKey, ""},
      {"short file", [&] { dir_.write(".quenmoor/" + own, std::string(56, '\1')); }, "",
       std::nullopt,
       "This project's memory can't be read: .quenmoor/" + own +
           " has been changed or damaged. Move that file out of the project's "
           ".quenmoor folder to start its memory again."},
      {"not text", [&] { put_sealed(own, key_, "\xff\xfe"); }, "", std::nullopt,
       "project memory isn't text"},
      {"sealed for another project", [&] { put_sealed(own, key_, "x", Uuid::random()); }, "",
       std::nullopt,
       "This project's memory can't be read: .quenmoor/" + own +
           " has been changed or damaged. Move that file out of the project's "
           ".quenmoor folder to start its memory again."},
  };
  for (auto& row : rows) {
    // The rows share one project, so whatever an earlier row left under a name starting with
    // "memory" is removed first. project.json stays, since the project id in it is what the files
    // are sealed for.
    for (const auto& e : std::filesystem::directory_iterator(dir_ / ".quenmoor"))
      if (e.path().filename().string().rfind("memory", 0) == 0) std::filesystem::remove(e.path());
    row.arrange();
    auto m = load_project_memory(dir_.path(), key_);
    if (row.error.empty()) {
      ASSERT_TRUE(m.ok()) << row.name << ": " << m.error().message;
      EXPECT_EQ(m->text, row.text) << row.name;
      // The revision follows from the text alone, so a memory that doesn't exist yet has the
      // template's revision and a first save can name it.
      EXPECT_EQ(m->revision, memory_revision(row.text)) << row.name;
      EXPECT_EQ(m->notice, row.notice) << row.name;
    } else {
      ASSERT_FALSE(m.ok()) << row.name;
      EXPECT_EQ(m.error().message, row.error) << row.name;
    }
  }
}

TEST_F(MemoryTest, LegacyMemoryIsMovedAsideOnceWithANotice) {
  dir_.write(".quenmoor/memory.md", "plain");
  dir_.write(".quenmoor/memory-history/a.md", "plain a");
  // This copy is already sealed and has to stay where it is; the two plain .md files are what gets
  // moved.
  dir_.write(".quenmoor/memory-history/1.md.enc", "sealed copy");
  ASSERT_TRUE(load_project_memory(dir_.path(), key_).ok());
  EXPECT_FALSE(dir_.exists(".quenmoor/memory.md"));
  EXPECT_TRUE(dir_.exists(".quenmoor/memory-history/1.md.enc"));
  // Loading moves the files and leaves this marker behind, with one folder to a line. The marker
  // is what a later read builds its notice from.
  const std::string marker = read_all(internal("memory-moved-aside"));
  ASSERT_EQ(marker.rfind(".quenmoor/Moved aside/", 0), 0u);
  // Drops the newline that ends the marker's line, leaving the folder's path relative to the
  // project.
  const std::string folder = marker.substr(0, marker.size() - 1);
  EXPECT_EQ(read_all(dir_ / (folder + "/memory.md")), "plain");
  EXPECT_EQ(read_all(dir_ / (folder + "/memory-history/a.md")), "plain a");
  // A second line stands for another move. Its folder is never created, and the notice still names
  // it, joined to the first with "and".
  dir_.write(".quenmoor/memory-moved-aside", marker + ".quenmoor/Moved aside/x\n");
  auto m = read_project_memory(dir_.path(), key_);
  ASSERT_TRUE(m->notice);
  EXPECT_NE(
      m->notice->find("kept, unencrypted, in " + folder + " and .quenmoor/Moved aside/x inside"),
      std::string::npos);
  // The first read used the notice up, so it is shown once. The load further up did not, as the
  // marker was still there afterwards.
  EXPECT_FALSE(read_project_memory(dir_.path(), key_)->notice);
}

TEST_F(MemoryTest, SavesHistoryNoChangeAndSizeLimit) {
  const std::string tmpl(kMemoryTemplate);
  auto rev = save_project_memory_checked(dir_.path(), key_, "# A\n- one\n", memory_revision(tmpl));
  ASSERT_TRUE(rev.ok()) << rev.error().message;
  EXPECT_EQ(load_project_memory(dir_.path(), key_)->text, "# A\n- one\n");
  // The first save replaces no file, so the history folder exists but holds nothing.
  EXPECT_TRUE(std::filesystem::is_empty(internal("memory-history")));
  const std::string sealed = read_all(internal(own_memory_name(key_)));
  ASSERT_TRUE(save_project_memory_checked(dir_.path(), key_, "# A\n- two\n", *rev).ok());
  auto history = std::filesystem::directory_iterator(internal("memory-history"));
  // The history keeps the previous file's sealed bytes exactly as they were on disk.
  EXPECT_EQ(read_all(history->path()), sealed);
  const std::string before = read_all(internal(own_memory_name(key_)));
  // Saving the text that is already stored succeeds and leaves the file's bytes untouched.
  EXPECT_TRUE(save_project_memory_checked(dir_.path(), key_, "# A\n- two\n",
                                          memory_revision("# A\n- two\n"))
                  .ok());
  EXPECT_EQ(read_all(internal(own_memory_name(key_))), before);
  // 12000 bytes is the largest text accepted. The next call adds one byte and passes the current
  // revision, so only its size can be the reason for the refusal.
  const std::string full(12000, 'x');
  EXPECT_TRUE(
      save_project_memory_checked(dir_.path(), key_, full, memory_revision("# A\n- two\n")).ok());
  EXPECT_EQ(save_project_memory_checked(dir_.path(), key_, full + "x", memory_revision(full))
                .error()
                .message,
            "project memory can hold at most 12000 bytes");
}

TEST_F(MemoryTest, StaleRevisionAndOutsideChangeConflict) {
  const std::string tmpl(kMemoryTemplate);
  ASSERT_TRUE(save_project_memory_checked(dir_.path(), key_, "a\n", memory_revision(tmpl)).ok());
  // The first save moved the memory from the template to "a\n", so the template's revision is now
  // stale.
  EXPECT_EQ(
      save_project_memory_checked(dir_.path(), key_, "b\n", memory_revision(tmpl)).error().message,
      "Project memory changed after you opened it (a chat or another window saved to it), so "
      "your edit wasn't saved and nothing was overwritten. Copy your text, open the project "
      "again to see the current memory, then make your edit there.");
  EXPECT_EQ(load_project_memory(dir_.path(), key_)->text, "a\n");
}

TEST_F(MemoryTest, OlderNameMovesToOwnAndLegacyTrustGoesOnlyIfItOpens) {
  put_sealed("memory.md.enc", key_, "old\n");
  // The trust file's context is the project id followed by "memory-trust". Sealed that way with
  // key_, it opens and may be deleted once the memory has moved to its own name.
  dir_.write(".quenmoor/memory-trust.enc", *key_.seal("[]", context_of(id_) + "memory-trust"));
  ASSERT_TRUE(
      save_project_memory_checked(dir_.path(), key_, "new\n", memory_revision("old\n")).ok());
  EXPECT_FALSE(dir_.exists(".quenmoor/memory.md.enc"));
  EXPECT_FALSE(dir_.exists(".quenmoor/memory-trust.enc"));
  EXPECT_TRUE(dir_.exists(".quenmoor/" + own_memory_name(key_)));
  // The text under the older name is replaced by this save, so a copy of it goes to the history.
  EXPECT_FALSE(std::filesystem::is_empty(internal("memory-history")));

  TestDir other_dir;
  auto c = create_project_layout(other_dir.path(), "Q");
  other_dir.write(".quenmoor/memory.md.enc", *key_.seal("old\n", context_of(c->id)));
  // Sealed with another key and context, this trust file can't be opened by key_ and so must
  // survive the save.
  other_dir.write(".quenmoor/memory-trust.enc", *other_.seal("[]", "foreign"));
  ASSERT_TRUE(
      save_project_memory_checked(other_dir.path(), key_, "n\n", memory_revision("old\n")).ok());
  EXPECT_TRUE(other_dir.exists(".quenmoor/memory-trust.enc"));
}

TEST_F(MemoryTest, ForeignMemoryIsNeverReplaced) {
  put_sealed("memory.md.enc", other_, "theirs");
  const std::string theirs = read_all(internal("memory.md.enc"));
  // For key_ the other key's file counts as no memory, which is why the template's revision is
  // accepted here.
  ASSERT_TRUE(
      save_project_memory_checked(dir_.path(), key_, "mine\n", memory_revision(kMemoryTemplate))
          .ok());
  EXPECT_EQ(read_all(internal("memory.md.enc")), theirs);
  // The other key's file is neither replaced nor copied, so the history stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(internal("memory-history")));
  EXPECT_EQ(load_project_memory(dir_.path(), key_)->text, "mine\n");
}

TEST_F(MemoryTest, TrustIsCarriedForwardWhileALineStays) {
  const std::string tmpl(kMemoryTemplate);
  ASSERT_TRUE(
      save_project_memory_checked(dir_.path(), key_, "- user line\n", memory_revision(tmpl)).ok());
  EXPECT_FALSE(*memory_for_turn(dir_.path(), key_));
  {
    // write_project_memory runs with the lock already held by its caller. The block ends before
    // the next save, which takes the lock itself.
    auto lock = lock_project_memory(dir_.path());
    // The false marks the newly added line as untrusted; "- user line" was stored before and keeps
    // its trust.
    ASSERT_TRUE(write_project_memory(dir_.path(), key_, "- user line\n- model line\n", false,
                                     memory_revision("- user line\n"))
                    .ok());
  }
  EXPECT_TRUE(*memory_for_turn(dir_.path(), key_));
  // Swapping the two lines shows that trust follows a line's text, not its position.
  auto rev = save_project_memory_checked(dir_.path(), key_, "- model line\n- user line\n",
                                         memory_revision("- user line\n- model line\n"));
  ASSERT_TRUE(rev.ok());
  EXPECT_TRUE(*memory_for_turn(dir_.path(), key_));  // untrusted line kept unchanged
  // Two saves are needed: the first drops the model's line and its untrusted mark with it, so the
  // second adds the same words as a new line from a trusted writer.
  rev = save_project_memory_checked(dir_.path(), key_, "- user line\n", *rev);
  rev = save_project_memory_checked(dir_.path(), key_, "- user line\n- model line\n", *rev);
  EXPECT_FALSE(*memory_for_turn(dir_.path(), key_));  // re-added by a trusted writer
}

TEST_F(MemoryTest, ThreadsSaveOneAfterTheOther) {
  const std::string tmpl(kMemoryTemplate);
  std::atomic<int> ok{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // The four threads start from the same revision but write different texts. Whichever gets
      // the lock first changes the memory, and the other three then find their revision stale.
      auto r = save_project_memory_checked(dir_.path(), key_, "t" + std::to_string(i) + "\n",
                                           memory_revision(tmpl));
      (r.ok() ? ok : conflicts)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflicts.load(), 3);
}

TEST_F(MemoryTest, TheLockHoldsAcrossProcesses) {
  // One pipe tells the parent that the child holds the lock, the other tells the child to let go.
  // This fixes the order of events without guessing at times.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child keeps the lock while it waits in read(), until the parent sends its byte. Exit
    // codes 3 and 4 tell a failed write from a failed read, and _exit keeps the child from running
    // on into the parent's tests.
    auto lock = lock_project_memory(dir_.path());
    char c = lock.ok() ? 'L' : 'E';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(3);
    if (::read(to_child[0], &c, 1) != 1) ::_exit(4);
    ::_exit(0);  // the lock goes with the process
  }
  char c = 0;
  // Once 'L' has arrived the child surely holds the lock, so the waiter started below can't get
  // there first.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = lock_project_memory(dir_.path());
    acquired = lock.ok();
  });
  // Gives the waiter time to reach the lock and be held up there by the other process.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired.load());
  c = 'R';
  ASSERT_EQ(::write(to_child[1], &c, 1), 1);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(MemoryTest, UnsupportedLockingRefusesTheSave) {
  // Makes the file lock fail as on a disk without locking. The replacement outlives this test
  // unless reset, so nullptr is passed before the first assertion that could return early.
  set_memory_file_lock_for_testing([](int) {
    errno = ENOLCK;
    return -1;
  });
  auto r = save_project_memory_checked(dir_.path(), key_, "x\n", memory_revision(kMemoryTemplate));
  set_memory_file_lock_for_testing(nullptr);
  ASSERT_FALSE(r.ok());
  // The exact length, 204 bytes, together with the opening words pins the message without
  // repeating it in full.
  EXPECT_EQ(r.error().message.size(), 204u);
  EXPECT_EQ(r.error().message.rfind("This project's folder is on a disk that can't lock files", 0),
            0u);
  EXPECT_TRUE(lock_project_memory(dir_.path()).ok());  // the root was released
}

// ---- remember ----

class RememberTest : public MemoryTest {
 protected:
  // The fixed date is what puts "(2025-05-01)" at the end of each added line.
  ToolResult call(Json args) { return remember_call(key_, ctx_, args, "2025-05-01"); }
  std::string text() { return load_project_memory(dir_.path(), key_)->text; }
  void SetUp() override {
    // The base has to run first: it creates the project that root points to.
    MemoryTest::SetUp();
    ctx_.scope.root = dir_.path();
    ctx_.call_id = "c";
    ctx_.tool_name = "remember";
  }
  ToolContext ctx_;
};

// Passes old as JSON null, so the call has all four fields, as the calls written out below do.
Json add(const std::string& section, const std::string& fact) {
  return {{"action", "add"}, {"section", section}, {"fact", fact}, {"old", nullptr}};
}

TEST_F(RememberTest, AddUnderHeadingsOrAppend) {
  auto r = call(add("Preferences", "  Short\n  answers   please "));
  ASSERT_TRUE(r.ok()) << r.error();
  // Runs of spaces and the line break inside the fact shrink to single spaces. A section that
  // isn't there yet is appended as a new heading after a blank line.
  EXPECT_EQ(text(), "# Project facts\n\n# Preferences\n- Short answers please (2025-05-01)\n");
  // The plus marks an added line; the dash after it belongs to the line itself.
  EXPECT_EQ(r->content["diff"], "+ - Short answers please (2025-05-01)");
  EXPECT_EQ(r->content["path"], ".quenmoor/" + own_memory_name(key_));
  EXPECT_FALSE(r->content.contains("approved"));
  ASSERT_TRUE(call(add("Clients", "Acme is a client")).ok());
  EXPECT_EQ(text(),
            "# Project facts\n\n# Preferences\n- Short answers please (2025-05-01)\n\n"
            "# Clients\n- Acme is a client (2025-05-01)\n");
}

TEST_F(RememberTest, ClientFactsHeadingAndIndentedHeadings) {
  auto rev = save_project_memory_checked(dir_.path(), key_, "## Client facts\n #  Indented\n",
                                         memory_revision(kMemoryTemplate));
  ASSERT_TRUE(call(add("Project facts", "f")).ok());
  // The fact for "Project facts" lands under "## Client facts", so that heading serves the same
  // section, at either level.
  EXPECT_EQ(text(), "## Client facts\n- f (2025-05-01)\n #  Indented\n");
  ASSERT_TRUE(call(add("Indented", "g")).ok());
  // A line with a space before its # doesn't count as a heading, so a new "# Indented" is added at
  // the end.
  EXPECT_EQ(text(),
            "## Client facts\n- f (2025-05-01)\n #  Indented\n\n# Indented\n- g (2025-05-01)\n");
  // Two lines contain "Indented", but neither is a list item, so the removal finds nothing and the
  // headings stay.
  EXPECT_EQ(
      call({{"action", "remove"}, {"section", nullptr}, {"fact", nullptr}, {"old", "Indented"}})
          .error(),
      "no memory line contains that text; copy it exactly from project memory");
}

TEST_F(RememberTest, ReplaceRemoveAndRefusals) {
  auto rev = save_project_memory_checked(dir_.path(), key_, "# F\r\n- a x\r\n- b x\r\n",
                                         memory_revision(kMemoryTemplate));
  // "x" occurs in both facts, so the call is refused instead of changing one by chance; "a x"
  // below fits one line.
  auto r = call({{"action", "replace"}, {"section", nullptr}, {"fact", "c"}, {"old", "x"}});
  EXPECT_EQ(r.error(), "2 memory lines contain that text; quote more of the one to change");
  r = call({{"action", "replace"}, {"section", nullptr}, {"fact", "c"}, {"old", "a x"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content["diff"], "- - a x\n+ - c (2025-05-01)");
  // The text was saved with CRLF line ends and comes back with plain newlines.
  EXPECT_EQ(text(), "# F\n- c (2025-05-01)\n- b x\n");
  r = call({{"action", "remove"}, {"section", nullptr}, {"fact", nullptr}, {"old", "b x"}});
  EXPECT_EQ(r->content["diff"], "- - b x");
  EXPECT_EQ(
      call({{"action", "replace"}, {"section", nullptr}, {"fact", "c"}, {"old", nullptr}}).error(),
      "replace needs old");
  EXPECT_EQ(
      call({{"action", "add"}, {"section", nullptr}, {"fact", "c"}, {"old", nullptr}}).error(),
      "add needs a section");
  EXPECT_EQ(call(add("F", "see www.example.com")).error(),
            "project memory does not keep links or URLs; describe the source in words instead");
  EXPECT_EQ(call(add("F", "[a](b)")).error(),
            "project memory does not keep links or URLs; describe the source in words instead");
  EXPECT_EQ(call(add("F", "a < b")).error(),
            "project memory does not keep < or >; write the fact in words instead");
  EXPECT_TRUE(call(add("F", "example.com is their site")).ok());
  EXPECT_EQ(call({{"action", "Add"}}).error(), "unknown action Add: use add, replace or remove");
  EXPECT_EQ(call(add("F", "  ")).error(), "fact is empty");
}

TEST_F(RememberTest, FullnessWarningAndLimit) {
  // Each added line is "- " + fact + " (2025-05-01)\n": 16 bytes around the fact.
  const auto fill_to = [&](size_t total) -> ToolResult {
    // Starts over from a 4-byte heading, then picks the fact's length to hit the total: for 9600
    // that is 9600 - 4 - 16 = 9580. The revision is read afresh because the previous fill changed
    // it.
    const std::string base = "# F\n";
    auto cur = load_project_memory(dir_.path(), key_);
    // EXPECT is needed here, as ASSERT returns without a value and this lambda returns a
    // ToolResult.
    EXPECT_TRUE(save_project_memory_checked(dir_.path(), key_, base, cur->revision).ok());
    return call(add("F", std::string(total - base.size() - 16, 'x')));
  };
  // The warning begins at 80% of 12000 bytes, which is 9600, so 9599 is the last total without
  // one.
  auto r = fill_to(9599);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->content.contains("warning"));
  r = fill_to(9600);
  EXPECT_EQ(r->content["warning"],
            "Project memory is 80% full. Merge related lines with replace and remove stale ones "
            "before adding more.");
  // Exactly 12000 bytes still fits and brings a warning; one byte more is an error.
  r = fill_to(12000);
  EXPECT_NE(r->content["warning"].get<std::string>().find("is 100% full"), std::string::npos);
  EXPECT_EQ(
      fill_to(12001).error(),
      "project memory is full (12000 bytes). Make room first: merge related lines with action "
      "replace, or drop stale ones with action remove");
}

TEST_F(RememberTest, ApprovedCallsWriteUntrustedLines) {
  // Carries the same call id and tool name as ctx_, so the approval belongs to this very call. The
  // stored line is then reported as untrusted by memory_for_turn.
  ctx_.approval = core::ApprovalRecord{"c", "remember", std::nullopt, std::nullopt};
  auto r = call(add("Project facts", "from a web page"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content["approved"], true);
  EXPECT_TRUE(*memory_for_turn(dir_.path(), key_));
}

}  // namespace
}  // namespace qm::tools
