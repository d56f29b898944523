/*
 * Fills a store through the same store and project calls the program uses, so no window is needed
 * to produce a long chat. The steps build on each other: the store opens first, then the project
 * layout yields the id that both the project settings and the chat's first event carry, and the
 * turns follow in order. The two text builders depend only on the turn number, so a reader can
 * rebuild the expected text of a turn.
 */
#include "seeded_chat.h"

#include <cstdio>

#include "base/json.h"
#include "core/event.h"
#include "desktop/state/store_cell.h"
#include "keys/keychain.h"
#include "tools/project_config.h"

namespace qm::testing {

namespace fs = std::filesystem;

std::string seeded_question(int i) {
  return "Question " + std::to_string(i) +
         ": what do the quarterly figures of the Smith matter say about the invoices sent in "
         "March, and which of them are still unpaid?";
}

std::string seeded_answer(int i) {
  // The markdown mixes bold, a list, a link and code spans, and the turn number appears in both
  // the opening words and the link, so no two answers are equal.
  return "Answer " + std::to_string(i) +
         ": the **quarterly** figures list twelve invoices for March.\n\n- Four are paid in "
         "full.\n- Five are [partly paid](https://example.com/" +
         std::to_string(i) +
         ").\n- Three are still open, the oldest since the 3rd.\n\nThe totals come to "
         "`48,250.00`, of which `11,400.00` is unpaid; the notes give the reasons for two of "
         "the open ones.";
}

std::optional<SeededChat> write_seeded_chat(const fs::path& home, int turns,
                                            const fs::path& samples) {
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
  std::error_code copied;
  if (!samples.empty()) {
    for (const auto& sample : fs::directory_iterator(samples)) {
      // Skipped by extension.
      if (sample.path().extension() == ".py") continue;  // the maker of the samples
      // Without copy options an existing target is an error, so a second call on the same home
      // with the same samples stops here.
      fs::copy_file(sample.path(), root / sample.path().filename(), copied);
      if (copied) {
        std::fprintf(stderr, "%s could not be copied: %s\n", sample.path().c_str(),
                     copied.message().c_str());
        return std::nullopt;
      }
    }
  }
  const Json paths = Json::array({root.string()});
  // Keyed by the same root string as the path list, with the id the layout was given.
  const Json known = {{root.string(), {{"id", layout->id.text()}, {"title", "Smith matter"}}}};
  bool ok = (*store)->kv_set("quenmoor.project-paths", paths.dump()).ok() &&
            (*store)->kv_set("quenmoor.known-projects", known.dump()).ok();
  const Uuid chat = Uuid::random();
  ok = ok && (*store)
                 ->append_event(chat, core::events::SessionStarted{layout->id, "desktop-user",
                                                                   "0.12.0", "m", std::nullopt})
                 .ok();
  ok = ok && (*store)->append_event(chat, core::events::SessionRenamed{"March invoices"}).ok();
  // The first failed append clears ok, which ends the loop and leaves later events unwritten.
  for (int i = 1; ok && i <= turns; ++i) {
    ok = (*store)->append_event(chat, core::events::UserMessage{seeded_question(i), {}}).ok() &&
         (*store)->append_event(chat, core::events::AssistantText{seeded_answer(i)}).ok() &&
         (*store)->append_event(chat, core::events::TurnEnded{}).ok();
  }
  if (!ok) {
    std::fprintf(stderr, "the chat could not be written\n");
    return std::nullopt;
  }
  // Two opening events plus three a turn: 4 turns give 14, which turns() takes back to (14 - 2) /
  // 3 = 4.
  return SeededChat{layout->id, chat, root, 2 + 3 * turns};
}

}  // namespace qm::testing
