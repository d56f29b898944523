/*
 * Turns the tray's dbusmenu replies into plain MenuEntry trees and sends clicks back by entry id.
 * Both bus calls look up the item and its menu path afresh, so neither depends on an earlier one.
 */
#include "tray_menu.h"

#include <gio/gio.h>

namespace qm::testing {
namespace {

MenuEntry read_menu_entry(GVariant* node) {
  MenuEntry entry;
  GVariant* props = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(node, "(i@a{sv}av)", &entry.id, &props, &children);
  const char* text = nullptr;
  // "&s" borrows the text from `props`, so it is copied before the unref below; a missing key
  // leaves the field empty.
  if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
  if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
  g_variant_unref(props);
  GVariant* child = nullptr;
  // "v" unwraps each child to the same (ia{sv}av) shape, which lets the recursion read it, and
  // hands over a reference to release.
  while (g_variant_iter_next(children, "v", &child)) {
    entry.children.push_back(read_menu_entry(child));
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  return entry;
}

}  // namespace

std::optional<MenuEntry> menu_layout(FakeStatusWatcher& watcher) {
  auto item = watcher.item();
  const std::string menu = watcher.item_text("Menu");
  if (!item || menu.empty()) return std::nullopt;
  // From the root (0), at unlimited depth (-1), with an empty name list asking for every property.
  GVariant* reply =
      watcher.service().call(item->first, menu, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  MenuEntry out = read_menu_entry(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

bool click_menu_entry(FakeStatusWatcher& watcher, int32_t id) {
  auto item = watcher.item();
  const std::string menu = watcher.item_text("Menu");
  if (!item || menu.empty()) return false;
  // True means the call was answered, not that the entry's action has finished.
  GVariant* reply =
      watcher.service().call(item->first, menu, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// Depth first, never testing `root` itself; the result points into `root`'s tree and dies with it.
const MenuEntry* find_menu_entry(const MenuEntry& root, const std::string& label) {
  for (const auto& child : root.children) {
    if (child.label == label) return &child;
    if (const auto* found = find_menu_entry(child, label)) return found;
  }
  return nullptr;
}

}  // namespace qm::testing
