/*
 * Checks Tray against a recorded view and recorded host actions. The fixture wires Tray::Actions
 * to lambdas: createView returns a view that writes into a Shown record shared with the test, and
 * the actions that reach the host append to one list of calls. A simulated click looks up an entry
 * by its label in the shown menu and passes its id to the handler the tray supplied. Clicks do
 * their work on other threads, so tests wait for the expected number of calls before comparing.
 * Apart from the cases about calls before start, a tray is started first, which shows the default
 * menu.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app.h"
#include "host.h"
#include "shell/tray.h"
#include "test_util.h"

using namespace tolvex;

namespace {

// What the tray shows, recorded in place of a tray library; the real indicator has its own
// tests under Xvfb. It keeps the handlers so a test can click like the user.
struct Shown {
  // Guards what the view methods write, because menu updates come from several threads while the
  // test reads on its own.
  std::mutex mutex;
  std::string icon, tooltip;
  std::vector<TrayEntry> menu;
  int menus = 0, icons = 0, ends = 0;
  platform::TrayViewHandlers handlers;
};

// Shares ownership of the record, so a test can still read it after the view is gone.
class RecordingView : public platform::TrayView {
 public:
  explicit RecordingView(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
  bool setIcon(std::string_view image) override {
    std::lock_guard l(shown_->mutex);
    shown_->icon = image;
    ++shown_->icons;
    // Any bytes count as a valid image, which lets the tests use plain words such as "TUN-ICON"
    // for icons.
    return true;
  }
  void setTooltip(const std::string& text) override {
    std::lock_guard l(shown_->mutex);
    shown_->tooltip = text;
  }
  void setMenu(const std::vector<TrayEntry>& menu) override {
    std::lock_guard l(shown_->mutex);
    shown_->menu = menu;
    ++shown_->menus;
  }
  void end() override {
    std::lock_guard l(shown_->mutex);
    ++shown_->ends;
  }

 private:
  std::shared_ptr<Shown> shown_;
};

// Lists the root level only: a submenu shows as its own label, and check marks are left out.
std::string labels(const std::vector<TrayEntry>& menu) {
  std::string out;
  for (const auto& e : menu) out += (out.empty() ? "" : ",") + (e.separator ? std::string("---") : e.text);
  return out;
}

struct Fixture {
  std::shared_ptr<Shown> shown = std::make_shared<Shown>();
  // Recursive, so a task that posts another task on the same thread runs it at once; a plain mutex
  // would deadlock there.
  std::recursive_mutex uiMutex;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;  // what the tray asked of the host, in order
  std::vector<std::thread::id> emitThreads;
  TempDir dir;
  // Declared last and so destroyed first, while the mutexes, the call list and the folder its
  // actions refer to still exist.
  std::unique_ptr<Tray> tray;

  Fixture() {
    Tray::Actions a;
    a.emit = [this](const std::string& e) { record("emit " + e, true); };
    a.showWindow = [this] { record("show"); };
    a.setTitle = [this](const std::string& t) { record("title " + t); };
    a.restart = [this] { record("restart"); };
    a.exit = [this] { record("exit"); };
    // The calling thread plays the window's; one at a time, as on the real one.
    a.postToUi = [this](std::function<void()> task) {
      // The task runs before postToUi returns, so its effect on the view needs no waiting.
      std::lock_guard l(uiMutex);
      task();
    };
    a.createView = [this](platform::TrayViewHandlers h) {
      // Kept outside the view, so tests can call the handlers the way a tray library would.
      shown->handlers = std::move(h);
      return std::make_unique<RecordingView>(shown);
    };
    a.readFile = [this](const std::string& path) -> std::optional<std::string> {
      // Paths are taken relative to the test's own folder. A missing file gives nullopt, which
      // differs from an existing but empty one.
      auto full = dir.path / path;
      if (!std::filesystem::exists(full)) return std::nullopt;
      return readText(full);
    };
    tray = std::make_unique<Tray>(std::move(a), "APP-ICON");
  }

  // Emitted events also store the calling thread's id, so a test can prove that delivery left the
  // clicking thread.
  void record(std::string call, bool emitted = false) {
    std::lock_guard l(mutex);
    calls.push_back(std::move(call));
    if (emitted) emitThreads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  // Clicks run their work on threads of their own: wait for `n` calls.
  std::vector<std::string> waitForCalls(size_t n) {
    // After five seconds this returns whatever has arrived, so a lost call shows up as a failed
    // comparison and not as a hang. The result is a copy taken under the lock.
    std::unique_lock l(mutex);
    changed.wait_for(l, std::chrono::seconds(5), [&] { return calls.size() >= n; });
    return calls;
  }
  void click(const std::string& label) {
    // Zero means not found, since no entry has that id. The search covers submenus, and where a
    // label repeats, the last match wins.
    std::uint64_t id = 0;
    std::function<void(const std::vector<TrayEntry>&)> find = [&](const std::vector<TrayEntry>& m) {
      for (const auto& e : m) {
        if (e.text == label) id = e.id;
        find(e.children);
      }
    };
    {
      // The lock ends with this block, before the handler is called, because a handler that led to
      // a view update on this thread would need the same mutex.
      std::lock_guard l(shown->mutex);
      find(shown->menu);
    }
    ASSERT_NE(id, 0u) << "no entry " << label;
    shown->handlers.entryClicked(id);
  }
};

}  // namespace

TEST(Tray, MenuOperationsBeforeReadyChangeNothing) {
  Fixture f;
  f.tray->updateMenus(Json::parse(R"([{"type":"item","text":"early"}])"));
  f.tray->update(Json{{"tooltip", "early"}, {"title", "T"}});
  EXPECT_FALSE(f.tray->model().ready());
  EXPECT_TRUE(f.tray->model().snapshot().menu.empty());
  EXPECT_EQ(f.tray->model().snapshot().tooltip, "");

  // The default menu appears here although updates came earlier: they were dropped, not queued for
  // the start.
  f.tray->start();
  EXPECT_EQ(labels(f.tray->model().snapshot().menu), "Show,Restart,Exit");
}

TEST(Tray, ReadyShowsTheApplicationIconTooltipAndDefaultMenu) {
  Fixture f;
  f.tray->start();
  std::lock_guard l(f.shown->mutex);
  EXPECT_EQ(f.shown->icon, "APP-ICON");
  EXPECT_EQ(f.shown->tooltip, "Tolvex");
  ASSERT_EQ(labels(f.shown->menu), "Show,Restart,Exit");
  for (const auto& e : f.shown->menu) EXPECT_EQ(e.tooltip, e.text);
}

TEST(Tray, DefaultMenuEntriesAndTheIconsClicks) {
  Fixture f;
  f.tray->start();
  f.click("Show");
  f.shown->handlers.secondaryActivate();
  f.shown->handlers.activate();
  // The three clicks may finish in any order, which does not matter as they record the same text.
  // Restart and Exit are each awaited before the next click, so back() is sure to be theirs.
  EXPECT_EQ(f.waitForCalls(3), (std::vector<std::string>{"show", "show", "show"}));
  f.click("Restart");
  EXPECT_EQ(f.waitForCalls(4).back(), "restart");
  f.click("Exit");
  EXPECT_EQ(f.waitForCalls(5).back(), "exit");
}

TEST(Tray, InterfaceMenuReplacesTheDefaultAndClicksEmitOnTheirOwnThread) {
  Fixture f;
  f.tray->start();
  f.tray->updateMenus(Json::parse(R"([
      {"type":"item","text":"Connect","event":"tray:connect"},
      {"type":"separator"},
      {"type":"item","text":"Mode","children":[{"type":"item","text":"TUN","event":"tray:tun","checked":true}]},
      {"type":"item","text":"Quit","event":"tray:connect"}])"));
  {
    std::lock_guard l(f.shown->mutex);
    EXPECT_EQ(labels(f.shown->menu), "Connect,---,Mode,Quit");
  }
  f.click("Connect");
  f.click("TUN");
  f.click("Quit");
  auto calls = f.waitForCalls(3);
  // Each click runs on its own thread, so the order of arrival is not fixed and has to be removed
  // before comparing.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"emit tray:connect", "emit tray:connect", "emit tray:tun"}));
  // This lock stays held to the end of the test, so the updateMenus call below must not record a
  // call on this thread: the mutex is not recursive.
  std::lock_guard l(f.mutex);
  for (auto id : f.emitThreads) EXPECT_NE(id, std::this_thread::get_id());

  // An empty list leaves an empty menu.
  f.tray->updateMenus(Json::array());
  EXPECT_TRUE(f.tray->model().snapshot().menu.empty());
}

TEST(Tray, AClickReturnsBeforeTheEventIsDelivered) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> delivered;
  Tray::Actions a;
  // Holds delivery back until the test releases it. Were emit run on the clicking thread, the test
  // would never get to release.set_value.
  a.emit = [released, &delivered](const std::string&) {
    released.wait();
    delivered.set_value();
  };
  a.postToUi = [](std::function<void()> task) { task(); };
  platform::TrayViewHandlers handlers;
  auto shown = std::make_shared<Shown>();
  a.createView = [&](platform::TrayViewHandlers h) {
    handlers = std::move(h);
    return std::make_unique<RecordingView>(shown);
  };
  Tray tray(std::move(a), "");
  tray.start();
  tray.updateMenus(Json::parse(R"([{"type":"item","text":"A","event":"slow"}])"));
  handlers.entryClicked(tray.model().snapshot().menu.at(0).id);  // would hang if it waited
  release.set_value();
  // Shows that the click was carried out after the release and not merely dropped.
  EXPECT_EQ(delivered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Tray, UpdateTrayChangesOnlyWhatItNames) {
  Fixture f;
  f.tray->start();
  writeText(f.dir.path / "data/tun.ico", "TUN-ICON");
  const auto start = f.tray->model().snapshot();

  struct Step {
    Json content;
    const char* icon;
    const char* tooltip;
    std::vector<std::string> calls;
  };
  // The steps share one tray, so each expected row includes what earlier steps left behind. The
  // title call from the third step therefore stays in the list for the last two. A missing icon
  // file and an empty string both leave the current value alone, just like a key that is absent.
  const Step steps[] = {
      {Json{{"tooltip", "Tolvex: connected"}}, "APP-ICON", "Tolvex: connected", {}},
      {Json{{"icon", "data/missing.ico"}}, "APP-ICON", "Tolvex: connected", {}},
      {Json{{"icon", "data/tun.ico"}, {"title", "Tolvex VPN"}}, "TUN-ICON", "Tolvex: connected", {"title Tolvex VPN"}},
      {Json{{"icon", ""}, {"title", ""}, {"tooltip", ""}}, "TUN-ICON", "Tolvex: connected", {"title Tolvex VPN"}},
      {Json::object(), "TUN-ICON", "Tolvex: connected", {"title Tolvex VPN"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.content.dump());
    f.tray->update(s.content);
    std::lock_guard l(f.shown->mutex);
    EXPECT_EQ(f.shown->icon, s.icon);
    EXPECT_EQ(f.shown->tooltip, s.tooltip);
    EXPECT_EQ(f.calls, s.calls);
  }
  // The icon was handed to the view once at ready and once for the file that exists.
  EXPECT_EQ(f.shown->icons, 2);
  // Changes to icon, tooltip and title leave the menu untouched, so its revision is still the one
  // seen after start.
  EXPECT_EQ(f.tray->model().snapshot().menuRevision, start.menuRevision);

  // Content that is not an object, or a title that is not text, is refused with an error instead
  // of being ignored.
  EXPECT_THROW(f.tray->update(Json::array()), OperationError);
  EXPECT_THROW(f.tray->update(Json{{"title", 3}}), OperationError);
}

TEST(Tray, ConcurrentMenuUpdatesShowOneWholeMenu) {
  Fixture f;
  f.tray->start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&f, t] {
      Json items = Json::array();
      // All 20 entries of a thread carry its number, such as "t3", so a menu mixed from two
      // updates would show two different labels.
      for (int i = 0; i < 20; ++i) items.push_back({{"type", "item"}, {"text", "t" + std::to_string(t)}});
      for (int round = 0; round < 20; ++round) f.tray->updateMenus(items);
    });
  for (auto& t : threads) t.join();
  std::lock_guard l(f.shown->mutex);
  ASSERT_EQ(f.shown->menu.size(), 20u);
  for (const auto& e : f.shown->menu) EXPECT_EQ(e.text, f.shown->menu.front().text);
  // The view must end on the same menu as the model. If the two could take concurrent updates in
  // different orders, the view might keep t2's menu while the model holds t5's.
  EXPECT_EQ(labels(f.shown->menu), labels(f.tray->model().snapshot().menu));
}

TEST(Tray, EndsAtMostOnce) {
  Fixture f;
  f.tray->start();
  f.tray->end();
  f.tray->end();
  f.tray->updateMenus(Json::parse(R"([{"type":"item","text":"late"}])"));
  std::lock_guard l(f.shown->mutex);
  EXPECT_EQ(f.shown->ends, 1);
  // The menu sent after end never reaches the view, which still shows the default one.
  EXPECT_EQ(labels(f.shown->menu), "Show,Restart,Exit");
}

TEST(Tray, EndBeforeStartCreatesNoIcon) {
  Fixture f;
  f.tray->end();
  f.tray->start();
  // Only createView fills the handlers, so an empty one proves that start after end made no view.
  EXPECT_EQ(f.shown->handlers.entryClicked, nullptr);
}

// Serve mode, --no-window and the moments before the start-up hook stores the window have no
// window to show: the call does nothing and is no error.
TEST(Tray, ShowMainWindowWithoutAWindowDoesNothing) {
  // A new Host has been given no window here, and the operation is called through its registered
  // entry, as a caller would reach it.
  Host host;
  registerTrayOperations(host);
  const Operation* op = host.app().find("ShowMainWindow");
  ASSERT_NE(op, nullptr);
  CallOutcome r = App::invoke(*op, Json::array());
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
}
