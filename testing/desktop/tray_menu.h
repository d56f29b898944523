// The tray's menu as a panel reads and clicks it over dbusmenu, through the
// fake status-notifier watcher's bus connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/bus/fake_status_watcher.h"

namespace qm::testing {

// One entry of a dbusmenu layout.
struct MenuEntry {
  int32_t id = 0;
  std::string label, type;
  std::vector<MenuEntry> children;
};

// The whole tree, as GetLayout answers it; none when there is no item or menu.
std::optional<MenuEntry> menu_layout(FakeStatusWatcher& watcher);
// A click on the entry `id`, as a panel sends it; false when it was not sent.
bool click_menu_entry(FakeStatusWatcher& watcher, int32_t id);
// The first entry under `root` labelled `label`, at any depth.
const MenuEntry* find_menu_entry(const MenuEntry& root, const std::string& label);

}  // namespace qm::testing
