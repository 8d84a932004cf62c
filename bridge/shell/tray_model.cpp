/*
 * Turns the interface's JSON menu into entries with ids and click handlers, and keeps the tray's
 * current state. menuItemsFromJson checks the whole list first, and buildTrayMenu then makes the
 * tree that TrayModel::setMenu stores. One mutex guards the state, so readers receive copies: a
 * snapshot to draw from, or a single handler to run. Changes are accepted between markReady and
 * end, and each one raises the revision of its part.
 */
#include "shell/tray_model.h"

#include <atomic>

#include "app.h"

namespace tolvex {

namespace {

std::string where(const std::string& path) { return "menu item " + path; }

// Leaves `out` untouched for a missing or null key, so the defaults of MenuItem stand.
template <typename T>
void readField(const Json& record, const char* key, const std::string& path, T& out) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw OperationError(where(path) + ": \"" + key + "\" must be a boolean");
    out = it->template get<bool>();
  } else {
    if (!it->is_string()) throw OperationError(where(path) + ": \"" + key + "\" must be text");
    out = it->template get<std::string>();
  }
}

std::vector<MenuItem> readList(const Json& list, const std::string& prefix) {
  std::vector<MenuItem> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // Positions count from 1 and nest with dots: the first child of the second record is reported
    // as "menu item 2.1".
    const std::string path = prefix + std::to_string(i + 1);
    const Json& record = list[i];
    if (!record.is_object()) throw OperationError(where(path) + ": expected an object, got " + record.type_name());
    MenuItem item;
    readField(record, "type", path, item.type);
    readField(record, "text", path, item.text);
    readField(record, "tooltip", path, item.tooltip);
    readField(record, "event", path, item.event);
    readField(record, "hidden", path, item.hidden);
    readField(record, "checked", path, item.checked);
    auto children = record.find("children");
    if (children != record.end() && !children->is_null()) {
      if (!children->is_array()) throw OperationError(where(path) + ": \"children\" must be a list");
      item.children = readList(*children, path + ".");
    }
    out.push_back(std::move(item));
  }
  return out;
}

// The list that entries below `path` (indices from the root) go into. Resolved afresh each
// time: a separator child grows the root menu, which may move every entry in it.
std::vector<TrayEntry>& listAt(std::vector<TrayEntry>& root, const std::vector<size_t>& path) {
  std::vector<TrayEntry>* list = &root;
  for (size_t i : path) list = &(*list)[i].children;
  return *list;
}

// `path` holds the indices of the open parents and is restored before returning. For an entry A
// with children x, separator, y, the root becomes A, separator, while x and y both land under A.
void addItem(std::vector<TrayEntry>& root, std::vector<size_t>& path, const MenuItem& item,
             const std::function<void(const std::string&)>& onEvent) {
  if (item.hidden) return;
  if (item.type == "separator") {
    TrayEntry sep;
    sep.id = nextTrayEntryId();
    sep.separator = true;
    root.push_back(std::move(sep));
    return;
  }
  // A record without a type has an empty one and is dropped here, along with its children.
  if (item.type != "item") return;
  // The handler owns copies of the callback and the event name, so it does not depend on the
  // records after the build.
  TrayEntry entry = trayItem(item.text, item.tooltip, [onEvent, event = item.event] { onEvent(event); });
  entry.checked = item.checked;
  // The entry goes in before its children, so separators among them land after it.
  std::vector<TrayEntry>& siblings = listAt(root, path);
  siblings.push_back(std::move(entry));
  // `siblings` must not be used after this line: the recursion may grow the root menu and leave
  // the reference dangling. The index in `path` stays valid.
  path.push_back(siblings.size() - 1);
  for (const MenuItem& child : item.children) addItem(root, path, child, onEvent);
  path.pop_back();
}

}  // namespace

std::vector<MenuItem> menuItemsFromJson(const Json& list) {
  if (!list.is_array()) throw OperationError(std::string("expected a list of menu items, got ") + list.type_name());
  return readList(list, "");
}

std::uint64_t nextTrayEntryId() {
  static std::atomic<std::uint64_t> counter{0};
  // Counting starts at 1, so the default id 0 is not handed out.
  return ++counter;
}

TrayEntry trayItem(std::string text, std::string tooltip, std::function<void()> onClick) {
  TrayEntry e;
  e.id = nextTrayEntryId();
  e.text = std::move(text);
  e.tooltip = std::move(tooltip);
  e.onClick = std::move(onClick);
  return e;
}

std::vector<TrayEntry> buildTrayMenu(const std::vector<MenuItem>& items,
                                     const std::function<void(const std::string&)>& onEvent) {
  std::vector<TrayEntry> root;
  std::vector<size_t> path;
  for (const MenuItem& item : items) addItem(root, path, item, onEvent);
  return root;
}

// Depth first, each entry before its children. The pointer refers into `menu` and is good only
// while that menu is unchanged.
const TrayEntry* findTrayEntry(const std::vector<TrayEntry>& menu, std::uint64_t id) {
  for (const TrayEntry& e : menu) {
    if (e.id == id) return &e;
    if (const TrayEntry* found = findTrayEntry(e.children, id)) return found;
  }
  return nullptr;
}

void TrayModel::markReady() {
  std::lock_guard lock(mutex_);
  state_.ready = true;
}

bool TrayModel::ready() const {
  std::lock_guard lock(mutex_);
  return state_.ready;
}

bool TrayModel::setIcon(std::string bytes) {
  std::lock_guard lock(mutex_);
  if (!state_.ready || ended_) return false;
  state_.icon = std::move(bytes);
  // Raised even when the bytes equal the old ones; the contents are not compared.
  ++state_.iconRevision;
  return true;
}

bool TrayModel::setTooltip(std::string text) {
  std::lock_guard lock(mutex_);
  if (!state_.ready || ended_) return false;
  state_.tooltip = std::move(text);
  ++state_.tooltipRevision;
  return true;
}

bool TrayModel::setMenu(std::vector<TrayEntry> menu) {
  // Declared before the lock, because locals are destroyed in reverse order.
  std::vector<TrayEntry> old;  // dropped after the lock is released: handlers may hold captures
  std::lock_guard lock(mutex_);
  if (!state_.ready || ended_) return false;
  old.swap(state_.menu);
  state_.menu = std::move(menu);
  ++state_.menuRevision;
  return true;
}

TrayModel::Snapshot TrayModel::snapshot() const {
  std::lock_guard lock(mutex_);
  // Copies everything, icon bytes and handlers included, so a view can draw without holding the
  // lock.
  return state_;
}

std::function<void()> TrayModel::handlerFor(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  const TrayEntry* e = findTrayEntry(state_.menu, id);
  // An unknown id gives an empty function, and so does a separator, which has no handler; callers
  // must test before calling.
  return e ? e->onClick : nullptr;
}

bool TrayModel::end() {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  // Works before markReady as well; from here on the setters refuse, while snapshot and handlerFor
  // still answer.
  ended_ = true;
  return true;
}

bool TrayModel::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace tolvex
