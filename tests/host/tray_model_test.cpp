/*
 * Checks the way from JSON menu records to the tray's tree of entries, and the state object that
 * holds the current menu. Records go through menuItemsFromJson, which refuses wrong shapes, and
 * then buildTrayMenu, which leaves out hidden and unknown records and ties clicks to the record's
 * event. A small renderer turns the tree back into one line of text, so a table can compare whole
 * menus. The last test takes TrayModel through its states: it refuses changes until markReady and
 * again after end.
 */
#include <gtest/gtest.h>

#include <set>

#include "app.h"
#include "shell/tray_model.h"

using namespace tolvex;

namespace {

// "A, B*[C, ---], ---": labels, * for a check mark, [] for a submenu, --- for a separator.
std::string render(const std::vector<TrayEntry>& menu) {
  std::string out;
  for (const TrayEntry& e : menu) {
    if (!out.empty()) out += ", ";
    if (e.separator) {
      out += "---";
      continue;
    }
    out += e.text;
    if (e.checked) out += "*";
    // Brackets appear only when there are children, so an entry whose only child is hidden renders
    // like a plain one, as "P".
    if (!e.children.empty()) out += "[" + render(e.children) + "]";
  }
  return out;
}

std::vector<TrayEntry> build(const char* json, std::vector<std::string>* events = nullptr) {
  // The handler copies the events pointer, so the vector must outlive any click on the returned
  // menu. Without a vector, emitted events are dropped.
  return buildTrayMenu(menuItemsFromJson(Json::parse(json)), [events](const std::string& e) {
    if (events) events->push_back(e);
  });
}

// Appends to ids instead of replacing them, so the ids of several menus can be pooled and
// compared. Separators count too.
void collectIds(const std::vector<TrayEntry>& menu, std::vector<std::uint64_t>& ids) {
  for (const TrayEntry& e : menu) {
    ids.push_back(e.id);
    collectIds(e.children, ids);
  }
}

}  // namespace

TEST(TrayModel, MenuBuiltFromRecords) {
  struct Case {
    const char* name;
    const char* records;
    const char* menu;
  };
  // A separator never stays in a submenu. With A, P holding c1, a separator and c2, then B, the
  // separator leaves P's list and lands in the root after P and before B. A hidden or unknown
  // record takes its whole subtree with it.
  const Case cases[] = {
      {"empty list: an empty menu", "[]", ""},
      {"plain entries in order", R"([{"type":"item","text":"A"},{"type":"item","text":"B"}])", "A, B"},
      {"check marks only where checked is true",
       R"([{"type":"item","text":"on","checked":true},{"type":"item","text":"off","checked":false}])", "on*, off"},
      {"hidden record with visible children adds nothing",
       R"([{"type":"item","text":"H","hidden":true,"children":[{"type":"item","text":"child"}]},{"type":"item","text":"V"}])",
       "V"},
      {"hidden separator adds nothing", R"([{"type":"item","text":"A"},{"type":"separator","hidden":true}])", "A"},
      {"unknown type skipped with its children",
       R"([{"type":"label","text":"X","children":[{"type":"item","text":"Y"}]},{"type":"item","text":"A"}])", "A"},
      {"missing type skipped", R"([{"text":"no type"},{"type":"Item","text":"wrong case"}])", ""},
      {"submenu", R"([{"type":"item","text":"P","children":[{"type":"item","text":"c1"},{"type":"item","text":"c2","checked":true}]}])",
       "P[c1, c2*]"},
      {"separator among children goes to the root after the entries so far",
       R"([{"type":"item","text":"A"},{"type":"item","text":"P","children":[{"type":"item","text":"c1"},{"type":"separator"},{"type":"item","text":"c2"}]},{"type":"item","text":"B"}])",
       "A, P[c1, c2], ---, B"},
      {"separator two levels down, still in the root",
       R"([{"type":"item","text":"P","children":[{"type":"item","text":"Q","children":[{"type":"separator"},{"type":"item","text":"q"}]}]},{"type":"separator"}])",
       "P[Q[q]], ---, ---"},
      {"hidden child of a visible entry", R"([{"type":"item","text":"P","children":[{"type":"item","text":"h","hidden":true}]}])", "P"},
      {"null keys keep their defaults", R"([{"type":"item","text":"A","children":null,"checked":null,"event":null}])", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(build(c.records)), c.menu);
  }
}

TEST(TrayModel, ClicksEmitTheRecordsEventAndEqualEventsBothEmit) {
  std::vector<std::string> events;
  auto menu = build(R"([{"type":"item","text":"A","event":"same"},
                        {"type":"item","text":"P","event":"parent","children":[{"type":"item","text":"B","event":"same"}]},
                        {"type":"item","text":"no event"}])",
                    &events);
  // Stops the test before the index accesses below if the menu has another shape.
  ASSERT_EQ(render(menu), "A, P[B], no event");
  menu[0].onClick();
  menu[1].children[0].onClick();
  // A record without an event still emits, with an empty string; that is the third value expected
  // below.
  menu[2].onClick();
  EXPECT_EQ(events, (std::vector<std::string>{"same", "same", ""}));
}

TEST(TrayModel, IdsAreNeverReusedAcrossRebuilds) {
  const char* records =
      R"([{"type":"item","text":"A","children":[{"type":"item","text":"a"},{"type":"separator"}]},{"type":"separator"}])";
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) collectIds(build(records), ids);
  // An entry made directly by trayItem must draw from the same run of ids as the built menus.
  collectIds({trayItem("Show", "Show", {})}, ids);
  // Each build yields four entries: A, its child a, the separator moved up to the root and the
  // root's own separator. Three builds give 12, and the Show entry makes 13.
  EXPECT_EQ(ids.size(), 13u);
  EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size());
  // Zero has to stay unused, because the click helper of the tray tests takes it to mean that no
  // entry was found.
  for (std::uint64_t id : ids) EXPECT_NE(id, 0u);
}

TEST(TrayModel, MalformedRecordsAreRefusedWithTheirPlace) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Places count from 1, and a dot leads into the children: "2.2" is the second child of the
  // second root record.
  const Case cases[] = {
      {R"({"type":"item"})", "expected a list of menu items, got object"},
      {R"([{"type":"item"}, 3])", "menu item 2: expected an object, got number"},
      {R"([{"type":"item","text":5}])", "menu item 1: \"text\" must be text"},
      {R"([{"type":"item","checked":"yes"}])", "menu item 1: \"checked\" must be a boolean"},
      {R"([{"type":"item","children":{}}])", "menu item 1: \"children\" must be a list"},
      {R"([{"type":"item"},{"type":"item","children":[{"type":"item"},{"hidden":1}]}])",
       "menu item 2.2: \"hidden\" must be a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      menuItemsFromJson(Json::parse(c.json));
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const OperationError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(TrayModel, StateRefusesChangesBeforeReadyAndAfterEnd) {
  TrayModel model;
  EXPECT_FALSE(model.setIcon("ico"));
  EXPECT_FALSE(model.setTooltip("tip"));
  EXPECT_FALSE(model.setMenu({trayItem("A", "A", {})}));
  auto before = model.snapshot();
  EXPECT_FALSE(before.ready);
  EXPECT_TRUE(before.menu.empty());
  // A refused setMenu must not raise the revision.
  EXPECT_EQ(before.menuRevision, 0u);

  model.markReady();
  int clicks = 0;
  auto entry = trayItem("A", "A", [&] { ++clicks; });
  // The id is read before the entry is moved into the menu.
  const auto id = entry.id;
  EXPECT_TRUE(model.setMenu({std::move(entry)}));
  EXPECT_TRUE(model.setTooltip("tip"));
  model.handlerFor(id)();
  EXPECT_EQ(clicks, 1);
  // An unknown id gives an empty function, so a caller has to test the result before calling it.
  EXPECT_EQ(model.handlerFor(id + 1000), nullptr);

  // A replaced menu's entries no longer answer clicks.
  EXPECT_TRUE(model.setMenu({}));
  // A click that arrives late, for a menu already replaced, thus finds no handler to run.
  EXPECT_EQ(model.handlerFor(id), nullptr);

  // Only the first call to end returns true. The snapshot stays readable afterwards and keeps the
  // last accepted tooltip.
  EXPECT_TRUE(model.end());
  EXPECT_FALSE(model.end());
  EXPECT_FALSE(model.setTooltip("later"));
  EXPECT_EQ(model.snapshot().tooltip, "tip");
}
