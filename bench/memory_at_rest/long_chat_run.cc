#include "long_chat_run.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/uuid.h"
#include "core/event.h"
#include "desktop/state/store_cell.h"
#include "harness.h"
#include "keys/keychain.h"
#include "tools/project_config.h"

namespace qm::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kTurns = 66;  // three events each, after the two that begin the chat

// A turn's texts, as long as an ordinary question and answer.
std::string question(int i) {
  return "Question " + std::to_string(i) +
         ": what do the quarterly figures of the Smith matter say about the invoices sent in "
         "March, and which of them are still unpaid?";
}

std::string answer(int i) {
  return "Answer " + std::to_string(i) +
         ": the **quarterly** figures list twelve invoices for March.\n\n- Four are paid in "
         "full.\n- Five are [partly paid](https://example.com/" +
         std::to_string(i) +
         ").\n- Three are still open, the oldest since the 3rd.\n\nThe totals come to "
         "`48,250.00`, of which `11,400.00` is unpaid; the notes give the reasons for two of "
         "the open ones.";
}

// The project and its chat in the store the program opens (through the
// private session's keyring, as the program keeps its install key). The
// project's id and the chat's, or nothing.
std::optional<std::pair<Uuid, Uuid>> seed_store(const testing::DesktopEnvironment& env) {
  setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  desktop::StoreCell cell(env.home() / "data" / "Tolvane Co" / "events.db",
                          std::make_shared<keys::LibsecretKeychain>());
  auto store = cell.handle();
  if (!store.ok()) {
    std::fprintf(stderr, "the store could not be made: %s\n", store.error().c_str());
    return std::nullopt;
  }
  const auto root = env.home() / "Quenmoor" / "Smith matter";
  fs::create_directories(root);
  auto layout = tools::create_project_layout(root.string(), "Smith matter");
  if (!layout.ok()) {
    std::fprintf(stderr, "the project could not be made: %s\n", layout.error().message.c_str());
    return std::nullopt;
  }
  const Json paths = Json::array({root.string()});
  const Json known = {{root.string(), {{"id", layout->id.text()}, {"title", "Smith matter"}}}};
  bool ok = (*store)->kv_set("quenmoor.project-paths", paths.dump()).ok() &&
            (*store)->kv_set("quenmoor.known-projects", known.dump()).ok();
  const Uuid chat = Uuid::random();
  ok = ok && (*store)
                 ->append_event(chat, core::events::SessionStarted{layout->id, "desktop-user",
                                                                   "0.12.0", "m", std::nullopt})
                 .ok();
  ok = ok && (*store)->append_event(chat, core::events::SessionRenamed{"March invoices"}).ok();
  for (int i = 1; ok && i <= kTurns; ++i) {
    ok = (*store)->append_event(chat, core::events::UserMessage{question(i), {}}).ok() &&
         (*store)->append_event(chat, core::events::AssistantText{answer(i)}).ok() &&
         (*store)->append_event(chat, core::events::TurnEnded{}).ok();
  }
  if (!ok) {
    std::fprintf(stderr, "the chat could not be written\n");
    return std::nullopt;
  }
  return std::pair{layout->id, chat};
}

bool drive(testing::WebDriverSession& s, const Uuid& chat) {
  if (!s.wait_until("return document.body.dataset.ready === 'ready';", 60000ms)) {
    std::fprintf(stderr, "the page never became ready\n");
    return false;
  }
  const std::string row = ".chat-row[data-session=\"" + chat.text() + "\"] .chat-open";
  if (!s.click_when_there(row)) {
    std::fprintf(stderr, "the chat's row never showed: %s\n",
                 s.execute("return document.body.innerText.slice(0, 400);").dump().c_str());
    return false;
  }
  const std::string last = Json(answer(kTurns).substr(0, 12)).dump();
  if (!s.wait_until(
          "return document.getElementById('messages').textContent.includes(" + last + ");",
          30000ms)) {
    std::fprintf(stderr, "the chat was never drawn\n");
    return false;
  }
  std::this_thread::sleep_for(2s);  // as a reader would, before leaving it
  // A new chat in the same project: the New chat button's picker, Enter
  // on the project it offers first (the open one).
  if (!s.click_when_there("#newChat") ||
      !s.wait_until("return document.activeElement?.classList.contains('picker-field');",
                    10000ms)) {
    std::fprintf(stderr, "the New chat button offered no projects\n");
    return false;
  }
  s.press(testing::kEnter);
  if (!s.wait_until(
          "return !document.getElementById('messages').textContent.includes(" + last + ");",
          15000ms)) {
    std::fprintf(stderr, "the chat was never closed\n");
    return false;
  }
  return true;
}

}  // namespace

bool after_long_chat(std::chrono::seconds rest, const std::function<void(pid_t)>& read) {
  try {
    testing::DesktopEnvironment env;
    if (!env.keyring()) {
      std::fprintf(stderr, "gnome-keyring-daemon could not start here\n");
      return false;
    }
    const auto seeded = seed_store(env);
    if (!seeded) return false;
    testing::WebDriverSession s(env, {});
    if (s.app_pid() <= 0 || !drive(s, seeded->second)) return false;
    std::this_thread::sleep_for(rest);
    read(s.app_pid());
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the program could not be driven: %s\n", e.what());
    return false;
  }
}

}  // namespace qm::bench
