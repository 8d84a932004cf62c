#include "shell/tray.h"

#include <atomic>
#include <chrono>
#include <future>

#include "host.h"
#include "shell/files_util.h"
#include "shell/paths.h"
#include "shell/trace.h"

namespace tolvex {

namespace {

std::string optionalText(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (!it->is_string()) throw OperationError(std::string("tray content: \"") + key + "\" must be text");
  return it->get<std::string>();
}

}  // namespace

Tray::Tray(Actions actions, std::string appIcon) : actions_(std::move(actions)), appIcon_(std::move(appIcon)) {}

void Tray::start() {
  actions_.postToUi([this] {
    uiThread_.store(std::this_thread::get_id());
    if (model_.ended()) return;
    platform::TrayViewHandlers handlers;
    // An indicator never reports a primary click (the tray host opens the menu); where a view
    // does, it shows the window, and so does the middle click.
    handlers.activate = [this] { actions_.showWindow(); };
    handlers.secondaryActivate = [this] { actions_.showWindow(); };
    handlers.entryClicked = [this](std::uint64_t id) { click(id); };
    if (actions_.createView) view_ = actions_.createView(std::move(handlers));
    ready();
  });
}

std::vector<TrayEntry> Tray::defaultMenu() {
  // Restart and Exit end the process after the close hook: never on the window-system thread,
  // which has to deliver "onBeforeExitApp" meanwhile.
  return {
      trayItem("Show", "Show", [this] { actions_.showWindow(); }),
      trayItem("Restart", "Restart", [this] { std::thread(actions_.restart).detach(); }),
      trayItem("Exit", "Exit", [this] { std::thread(actions_.exit).detach(); }),
  };
}

void Tray::ready() {
  model_.markReady();
  model_.setIcon(appIcon_);
  model_.setTooltip("Tolvex");
  model_.setMenu(defaultMenu());
  sync();
}

void Tray::updateMenus(const Json& items) {
  std::vector<MenuItem> records = menuItemsFromJson(items);
  std::lock_guard serial(menusMutex_);
  if (!model_.ready()) return;
  // Each click emits on a thread of its own, so the click returns at once.
  auto emit = actions_.emit;
  std::vector<TrayEntry> menu = buildTrayMenu(records, [emit](const std::string& event) {
    std::thread([emit, event] { emit(event); }).detach();
  });
  if (model_.setMenu(std::move(menu))) sync();
}

void Tray::update(const Json& content) {
  if (!content.is_object())
    throw OperationError(std::string("expected the tray content as an object, got ") + content.type_name());
  const std::string icon = optionalText(content, "icon");
  const std::string title = optionalText(content, "title");
  const std::string tooltip = optionalText(content, "tooltip");
  bool changed = false;
  if (!icon.empty()) {
    if (auto bytes = actions_.readFile(icon)) changed |= model_.setIcon(std::move(*bytes));
  }
  if (!title.empty()) actions_.postToUi([this, title] { actions_.setTitle(title); });
  if (!tooltip.empty()) changed |= model_.setTooltip(tooltip);
  if (changed) sync();
}

void Tray::click(std::uint64_t id) {
  if (auto handler = model_.handlerFor(id)) handler();
}

void Tray::end() {
  if (!model_.end()) return;
  // Not created yet: the creation task sees the end and creates nothing.
  if (uiThread_.load() == std::thread::id{}) return;
  auto removeIcon = [this] {
    if (view_) view_->end();
  };
  if (uiThread_.load() == std::this_thread::get_id()) {
    removeIcon();
    return;
  }
  // The view belongs to the window-system thread; give it a moment, but never hang an exit on it.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  actions_.postToUi([removeIcon, done] {
    removeIcon();
    done->set_value();
  });
  finished.wait_for(std::chrono::seconds(1));
}

void Tray::sync() {
  actions_.postToUi([this] { applyToView(); });
}

void Tray::applyToView() {
  if (!view_ || model_.ended()) return;
  TrayModel::Snapshot s = model_.snapshot();
  if (s.iconRevision != shownIcon_) {
    shownIcon_ = s.iconRevision;
    view_->setIcon(s.icon);
  }
  if (s.tooltipRevision != shownTooltip_) {
    shownTooltip_ = s.tooltipRevision;
    view_->setTooltip(s.tooltip);
  }
  if (s.menuRevision != shownMenu_) {
    shownMenu_ = s.menuRevision;
    view_->setMenu(s.menu);
  }
}

namespace {

std::atomic<Tray*> g_tray{nullptr};

}  // namespace

std::function<void()> InitTray(Host& host, std::string_view appIcon) {
  Tray::Actions a;
  a.emit = [&host](const std::string& event) { host.emit(event); };
  a.showWindow = [&host] {
    if (auto* w = host.window()) w->present();
  };
  a.setTitle = [&host](const std::string& title) {
    if (auto* w = host.window()) w->setTitle(title);
  };
  a.restart = [&host] {
    const Operation* op = host.app().find("RestartApp");
    if (!op) return;
    CallOutcome out = App::invoke(*op, Json::array());
    if (!out.ok)
      traceLine(std::string("tray: restart failed: ") + out.error);
    else if (out.value.is_object() && !out.value.value("flag", true))
      traceLine(std::string("tray: restart failed: ") + out.value.value("data", std::string()));
  };
  a.exit = [&host] { host.exitApp(); };
  a.postToUi = platform::postToUi;
  a.createView = [](platform::TrayViewHandlers h) { return platform::createTrayView("tolvex", std::move(h)); };
  a.readFile = [](const std::string& path) -> std::optional<std::string> {
    auto r = readWholeFile(GetPath(path));
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  // One tray per process, alive until the process ends.
  auto* tray = new Tray(std::move(a), std::string(appIcon));
  Tray* expected = nullptr;
  if (!g_tray.compare_exchange_strong(expected, tray)) {
    delete tray;
    tray = expected;
  }
  return [tray] { tray->start(); };
}

void EndTray() {
  if (Tray* t = g_tray.load()) t->end();
}

void registerTrayOperations(Host& host) {
  App& app = host.app();
  // Before InitTray there is no tray: the menu operations change nothing, as before it is ready.
  app.add("UpdateTrayMenus", [](const Json& args) {
    if (!args.is_array() || args.empty()) throw OperationError("missing argument 1 (list of menu items)");
    if (Tray* t = g_tray.load()) t->updateMenus(args[0]);
    else menuItemsFromJson(args[0]);  // still refuse a malformed list clearly
    return Json();
  });
  app.add("UpdateTray", [](const Json& args) {
    if (!args.is_array() || args.empty()) throw OperationError("missing argument 1 (tray content)");
    if (Tray* t = g_tray.load()) t->update(args[0]);
    return Json();
  });
  // Without a window (serve mode, --no-window, or before the start-up hook stores it) there is
  // nothing to show: the call does nothing.
  app.add("ShowMainWindow", [&host](const Json&) {
    if (platform::Window* w = host.window()) w->present();
    return Json();
  }, RunOn::UiThread);
}

}  // namespace tolvex
