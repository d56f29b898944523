/*
 * Fills a home with a project and one chat, and hands their ids to the process that asked. The
 * parent's side builds a shell command that runs this executable again on the reading's own bus;
 * the child's side writes the store and prints the two ids on one line. Only the exit status and
 * that line, caught in a file in the home, tell the parent how it went. The event count is not
 * sent back but worked out from the turns, so it has to follow what the child appends.
 */
#include "seeded_chat.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/json.h"
#include "core/event.h"
#include "desktop/state/store_cell.h"
#include "harness.h"
#include "keys/keychain.h"
#include "tools/project_config.h"

namespace qm::bench {

namespace fs = std::filesystem;

std::string seeded_question(int i) {
  return "Question " + std::to_string(i) +
         ": what do the quarterly figures of the Smith matter say about the invoices sent in "
         "March, and which of them are still unpaid?";
}

std::string seeded_answer(int i) {
  return "Answer " + std::to_string(i) +
         ": the **quarterly** figures list twelve invoices for March.\n\n- Four are paid in "
         "full.\n- Five are [partly paid](https://example.com/" +
         std::to_string(i) +
         ").\n- Three are still open, the oldest since the 3rd.\n\nThe totals come to "
         "`48,250.00`, of which `11,400.00` is unpaid; the notes give the reasons for two of "
         "the open ones.";
}

namespace {

// Writes the store under `home`; the ids of the project and of the chat.
std::optional<std::pair<Uuid, Uuid>> write_store(const fs::path& home, int turns) {
  desktop::StoreCell cell(home / "data" / "Tolvane Co" / "events.db",
                          std::make_shared<keys::LibsecretKeychain>());
  auto store = cell.handle();
  if (!store.ok()) {
    std::fprintf(stderr, "the store could not be made: %s\n", store.error().c_str());
    return std::nullopt;
  }
  const auto root = home / "Quenmoor" / "Smith matter";
  fs::create_directories(root);
  auto layout = tools::create_project_layout(root.string(), "Smith matter");
  if (!layout.ok()) {
    std::fprintf(stderr, "the project could not be made: %s\n", layout.error().message.c_str());
    return std::nullopt;
  }
  // The demonstration's files, for the session's runs and preview.
  std::error_code copied;
  for (const auto& sample : fs::directory_iterator(QM_DEMO_SAMPLE_DIR)) {
    if (sample.path().extension() == ".py") continue;  // the maker of the samples
    // Without options `copy_file` refuses to overwrite, so a sample already in the folder ends the
    // seeding with an error. The error code keeps that a message and a failed result instead of an
    // exception.
    fs::copy_file(sample.path(), root / sample.path().filename(), copied);
    if (copied) {
      std::fprintf(stderr, "%s could not be copied: %s\n", sample.path().c_str(),
                   copied.message().c_str());
      return std::nullopt;
    }
  }
  // The list holds the folder and the object is keyed by the same string, so both take
  // `root.string()` and the id the layout was given.
  const Json paths = Json::array({root.string()});
  const Json known = {{root.string(), {{"id", layout->id.text()}, {"title", "Smith matter"}}}};
  bool ok = (*store)->kv_set("quenmoor.project-paths", paths.dump()).ok() &&
            (*store)->kv_set("quenmoor.known-projects", known.dump()).ok();
  const Uuid chat = Uuid::random();
  // `ok` carries the first failure forward: each later append is skipped and the one check at the
  // end reports it.
  ok = ok && (*store)
                 ->append_event(chat, core::events::SessionStarted{layout->id, "desktop-user",
                                                                   "0.12.0", "m", std::nullopt})
                 .ok();
  ok = ok && (*store)->append_event(chat, core::events::SessionRenamed{"March invoices"}).ok();
  // Each turn appends exactly three events, which `seed_chat` relies on for its count. With
  // `turns` at 0 or below, the chat keeps just its two opening events.
  for (int i = 1; ok && i <= turns; ++i) {
    ok = (*store)->append_event(chat, core::events::UserMessage{seeded_question(i), {}}).ok() &&
         (*store)->append_event(chat, core::events::AssistantText{seeded_answer(i)}).ok() &&
         (*store)->append_event(chat, core::events::TurnEnded{}).ok();
  }
  if (!ok) {
    std::fprintf(stderr, "the chat could not be written\n");
    return std::nullopt;
  }
  return std::pair{layout->id, chat};
}

}  // namespace

// `argv[1]` is the switch itself, so the home and the turns are at 2 and 3. Wrong arguments give
// 2, a failed store 1; the parent treats both alike.
int seed_chat_main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto ids = write_store(argv[2], std::atoi(argv[3]));
  if (!ids) return 1;
  std::printf("%s %s\n", ids->first.text().c_str(), ids->second.text().c_str());
  return 0;
}

std::optional<SeededChat> seed_chat(const testing::DesktopEnvironment& env, int turns) {
  // The child alone talks to this reading's bus (none of the paths holds a
  // quote: the home is the harness's mkdtemp folder).
  const fs::path out = env.home() / "seeded.txt";
  // The parent's pid is written out because `/proc/self` would be resolved by the shell and name
  // its executable.
  const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + env.env()["DBUS_SESSION_BUS_ADDRESS"] +
                              "' '/proc/" + std::to_string(getpid()) + "/exe' " + kSeedSwitch +
                              " '" + env.home().string() + "' " + std::to_string(turns) + " > '" +
                              out.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "the store could not be seeded\n");
    return std::nullopt;
  }
  std::ifstream in(out);
  std::string project, chat;
  in >> project >> chat;
  const auto p = Uuid::parse(project);
  const auto c = Uuid::parse(chat);
  if (!p || !c) {
    std::fprintf(stderr, "the seeded store's ids were not given back\n");
    return std::nullopt;
  }
  // For 10 turns this gives 2 + 30 = 32 events.
  return SeededChat{*p, *c, env.home() / "Quenmoor" / "Smith matter", 2 + 3 * turns};
}

}  // namespace qm::bench
