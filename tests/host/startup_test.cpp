#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "shell/app_config.h"
#include "shell/env.h"
#include "shell/paths.h"
#include "shell/startup.h"
#include "test_util.h"

using namespace tolvex;

namespace {

const EmbeddedFile kFiles[] = {{"frontend/dist/imgs/logo.svg", "<svg/>"}};
const EmbeddedFileSet kSet{kFiles, 1};

// Points $HOME at a fresh folder for one test and puts the old value back afterwards.
class HomeSandbox {
 public:
  HomeSandbox() {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir.str().c_str(), 1);
  }
  ~HomeSandbox() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  TempDir dir;

 private:
  std::optional<std::string> old_;
};

std::string runningProgramName() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

}  // namespace

// Whatever the host configuration file says, the window of the start that loads it is built
// from the record as InitBridge leaves it; the file only serves readers that come later.
TEST(InitBridge, TheFileNeverShapesTheWindowOfItsOwnStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> file;  // nothing: no file yet
    bool fromTaskSch;
  };
  const std::string everything =
      "windowStartState: 2\nwebviewGpuPolicy: 2\nwidth: 500\nheight: 700\nmultipleInstance: true\n"
      "rollingRelease: true\nstarthidden: true\nexitOnClose: true\n";
  const Case cases[] = {
      {"first start, no file", {"Tolvex"}, std::nullopt, false},
      {"file with every key", {"Tolvex"}, everything, false},
      {"tasksch and a minimised, hidden file", {"Tolvex", "tasksch"}, everything, true},
      {"tasksch without a file", {"Tolvex", "tasksch"}, std::nullopt, true},
      {"TaskSch is not tasksch", {"Tolvex", "TaskSch"}, everything, false},
      {"--tasksch is not tasksch", {"Tolvex", "--tasksch"}, everything, false},
      {"width and height only", {"Tolvex"}, std::string("width: 1\nheight: 2\n"), false},
  };
  // The record as InitBridge leaves it: 360 by 510 on Linux, shown, normal state, GPU policy 0,
  // one instance.
  AppConfig want;
  want.Width = 360;
  want.Height = 510;

  for (const auto& c : cases) {
    HomeSandbox home;
    AppConfigStore::get().replace(AppConfig{});
    const auto appData = home.dir.path / ".config" / runningProgramName();
    const auto file = appData / "build/bin/data/user.yaml";
    if (c.file) writeText(file, *c.file);

    StartedBridge started = InitBridge(c.args, kSet);
    started.task.join();  // the file is loaded now: the start's record must not have moved

    EXPECT_EQ(started.windowConfig, want) << c.name;
    EXPECT_EQ(Environment::get().record().FromTaskSch, c.fromTaskSch) << c.name;
    EXPECT_EQ(Paths::appData(), appData.string()) << c.name;
    // The task did run: a missing file was created, and the file's keys reached the record.
    ASSERT_TRUE(std::filesystem::exists(file)) << c.name;
    EXPECT_EQ(AppConfigStore::get().snapshot(), applyYaml(want, readText(file))) << c.name;
  }
  AppConfigStore::get().replace(AppConfig{});
}
