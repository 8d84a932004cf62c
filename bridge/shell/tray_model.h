#pragma once
// The tray's own model, free of any tray library: the menu records the interface sends, the
// menu built from them, and the tray's state (icon, tooltip, root menu, readiness). A view
// (platform/tray.h) shows a snapshot of it and routes clicks back by entry id.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace tolvex {

// One record of UpdateTrayMenus.
struct MenuItem {
  std::string type;  // "item" or "separator"; anything else is ignored
  std::string text;
  std::string tooltip;
  std::string event;
  std::vector<MenuItem> children;
  bool hidden = false;
  bool checked = false;
};

// Reads the argument of UpdateTrayMenus. A missing or null key keeps its default; a value of the
// wrong type rejects the whole list (OperationError naming the record) so no half menu is shown.
std::vector<MenuItem> menuItemsFromJson(const Json& list);

// An entry of the built menu. Ids come from one process-wide counter and are never reused.
struct TrayEntry {
  std::uint64_t id = 0;
  bool separator = false;
  std::string text;
  std::string tooltip;
  bool checked = false;
  std::vector<TrayEntry> children;  // non-empty: the entry opens a submenu
  std::function<void()> onClick;
};

std::uint64_t nextTrayEntryId();

TrayEntry trayItem(std::string text, std::string tooltip, std::function<void()> onClick);

// Builds a root menu from the records: hidden records and records of an unknown type are left
// out with their children; a separator always lands in the root menu, also from among an
// entry's children, at the point reached so far. A click calls `onEvent` with the record's
// event name (the caller decides how it reaches the interface).
std::vector<TrayEntry> buildTrayMenu(const std::vector<MenuItem>& items,
                                     const std::function<void(const std::string& event)>& onEvent);

// The entry with `id` in `menu`, at any depth; null when there is none.
const TrayEntry* findTrayEntry(const std::vector<TrayEntry>& menu, std::uint64_t id);

// The tray's state, one per process. Every change bumps a revision so a view can tell what to
// redraw. Before markReady() every change is refused: it returns false and changes nothing.
class TrayModel {
 public:
  struct Snapshot {
    bool ready = false;
    std::string icon;  // image bytes (ICO)
    std::string tooltip;
    std::vector<TrayEntry> menu;
    std::uint64_t iconRevision = 0;
    std::uint64_t tooltipRevision = 0;
    std::uint64_t menuRevision = 0;
  };

  void markReady();
  bool ready() const;
  bool setIcon(std::string bytes);
  bool setTooltip(std::string text);
  bool setMenu(std::vector<TrayEntry> menu);
  Snapshot snapshot() const;

  // The click handler of entry `id` in the current menu, copied out so it runs without the lock.
  std::function<void()> handlerFor(std::uint64_t id) const;

  // True for the first call only: the tray is ended at most once.
  bool end();
  bool ended() const;

 private:
  mutable std::mutex mutex_;
  Snapshot state_;
  bool ended_ = false;
};

}  // namespace tolvex
