/*
 * Table-driven checks of the path functions, which take the system's name as a plain string, so
 * the Windows, Linux and macOS rules can all be checked on one machine. resolvePath is tried with
 * paths as a caller would write them, appDataFolder with the inputs that decide the base folder,
 * and the derived-path functions with such a base already worked out. Each test passes its own
 * literal base, so a mistake in one function does not spread to the tests of the others.
 */
#include <gtest/gtest.h>

#include "shell/paths.h"

using namespace tolvex;

namespace {
// Serves both as the base handed to resolvePath and as the prefix of the expected results, so the
// empty path must give exactly this text, with no separator at its end.
const std::string kWinAppData = "C:\\Users\\Ann\\AppData\\Roaming\\Tolvex";
}

TEST(GetPathWindows, ResolvesBelowTheApplicationDataFolder) {
  struct Case {
    std::string in, want;
  };
  // Relative paths are cleaned after joining: in data/../escape.txt the ".." cancels "data", and
  // data//./sing-box/ loses the doubled slash, the dot and the trailing slash. A leading backslash
  // without a drive does not count as absolute and still lands below the base.
  const Case cases[] = {
      {"D:\\games\\x.txt", "D:\\games\\x.txt"},  // absolute: unchanged
      {"C:/mixed/slashes", "C:/mixed/slashes"},  // absolute: unchanged, not even cleaned
      {"\\\\server\\share\\f", "\\\\server\\share\\f"},
      {"data/profiles.yaml", kWinAppData + "\\data\\profiles.yaml"},
      {"data\\profiles.yaml", kWinAppData + "\\data\\profiles.yaml"},
      {"build/bin/user.yaml", kWinAppData + "\\build\\bin\\user.yaml"},
      {"data/../escape.txt", kWinAppData + "\\escape.txt"},
      {"data//./sing-box/", kWinAppData + "\\data\\sing-box"},
      {"", kWinAppData},
      {"\\rooted\\no-drive", kWinAppData + "\\rooted\\no-drive"},
  };
  // The program's folder passed here differs from the base, so a result built on the wrong one of
  // the two would show.
  for (const auto& c : cases)
    EXPECT_EQ(resolvePath("windows", c.in, kWinAppData, "C:\\Program Files\\Tolvex"), c.want) << c.in;
}

TEST(GetPathLinuxAndOtherSystems, LinuxResolvesBelowTheApplicationDataFolder) {
  struct Case {
    std::string os, in, want;
  };
  // Linux keeps the Windows layout; other systems (macOS) resolve below the program's folder.
  const Case cases[] = {
      {"linux", "/etc/hosts", "/etc/hosts"},
      {"linux", "data/profiles.yaml", "/root/.config/Tolvex/data/profiles.yaml"},
      {"linux", "data\\x", "/root/.config/Tolvex/data\\x"},  // a backslash is an ordinary character here
      {"linux", "data/../x", "/root/.config/Tolvex/x"},
      {"linux", "./data//y/", "/root/.config/Tolvex/data/y"},
      {"linux", "data/sing-box/sing-box", "/root/.config/Tolvex/data/sing-box/sing-box"},
      {"darwin", "data/profiles.yaml", "/opt/tolvex/data/profiles.yaml"},
      {"darwin", "/etc/hosts", "/etc/hosts"},
  };
  // The system is printed with the path because /etc/hosts and data/profiles.yaml occur under two
  // systems with the same text.
  for (const auto& c : cases)
    EXPECT_EQ(resolvePath(c.os, c.in, "/root/.config/Tolvex", "/opt/tolvex"), c.want) << c.os << " " << c.in;
}

TEST(ApplicationDataFolder, ByOperatingSystem) {
  struct Case {
    const char* name;
    // Filled by position. The third value is APPDATA, where nullopt means unset; the last is the
    // folder that takes its place on Windows, so C:\work gives C:\work\Tolvex.
    AppDataInputs in;
    std::string want;
  };
  const Case cases[] = {
      {"windows .exe removed", {"windows", "Tolvex.exe", "C:\\Users\\Ann\\AppData\\Roaming", "", "", "C:\\w"},
       "C:\\Users\\Ann\\AppData\\Roaming\\Tolvex"},
      {"windows .EXE kept", {"windows", "Tolvex.EXE", "C:\\Roaming", "", "", "C:\\w"}, "C:\\Roaming\\Tolvex.EXE"},
      {"windows APPDATA unset", {"windows", "Tolvex.exe", std::nullopt, "", "", "C:\\work"}, "C:\\work\\Tolvex"},
      {"linux home", {"linux", "Tolvex", std::nullopt, "/home/ann", "ann", "/w"}, "/home/ann/.config/Tolvex"},
      {"linux root's home", {"linux", "Tolvex", std::nullopt, "/root", "root", "/w"}, "/root/.config/Tolvex"},
      {"macOS", {"darwin", "Tolvex", std::nullopt, "/Users/ann", "ann", "/w"},
       "/Users/ann/Library/Application Support/Tolvex"},
  };
  for (const auto& c : cases) EXPECT_EQ(appDataFolder(c.in), c.want) << c.name;
}

TEST(DerivedPaths, ByOperatingSystem) {
  EXPECT_EQ(logPath("windows", "C:\\A\\Tolvex"), "C:\\A\\Tolvex\\logs\\app.log");
  EXPECT_EQ(singBoxPath("windows", "C:\\A\\Tolvex"), "C:\\A\\Tolvex\\sing-box\\sing-box.exe");
  EXPECT_EQ(singBoxConfigDir("windows", "C:\\A\\Tolvex"), "C:\\A\\Tolvex\\data\\sing-box");
  // The third argument is a decoy on Windows and Linux: C:\w must not appear in the result.
  EXPECT_EQ(hostConfigPath("windows", "C:\\A\\Tolvex", "C:\\w"), "C:\\A\\Tolvex\\build\\bin\\data\\user.yaml");
  EXPECT_EQ(debugLogPath("windows", "C:\\A\\Tolvex", "C:\\P"), "C:\\A\\Tolvex\\logs\\app_debug.log");

  EXPECT_EQ(singBoxPath("linux", "/h/.config/Tolvex"), "/h/.config/Tolvex/sing-box/sing-box");
  EXPECT_EQ(singBoxConfigDir("linux", "/h/.config/Tolvex"), "/h/.config/Tolvex/data/sing-box");
  // Never the working directory or the program's folder: neither need be writable.
  EXPECT_EQ(hostConfigPath("linux", "/h/.config/Tolvex", "/w"), "/h/.config/Tolvex/build/bin/data/user.yaml");
  EXPECT_EQ(debugLogPath("linux", "/h/.config/Tolvex", "/opt/t"), "/h/.config/Tolvex/logs/app_debug.log");
  // macOS is the one system here whose host config follows the third argument instead of the
  // application data folder.
  EXPECT_EQ(hostConfigPath("darwin", "/Users/a/Library/Application Support/Tolvex", "/w"),
            "/w/build/bin/data/user.yaml");
}
