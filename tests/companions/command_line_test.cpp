// Command lines and the search path, for both programs (each carries its own copy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "../../launcher/command_line.h"
#include "../../watchdog/command_line.h"

namespace {

// Runs one set of expectations against two separate copies of the command-line code, so a change
// made to one copy alone fails here. Two adapter structs give the copies the same static names,
// the typed fixture lists the adapters, and the tests reach the copy under test through TypeParam.
// Lookups get the path, the endings and the file check as arguments, so results do not depend on
// the machine.
struct WatchdogRules {
  static std::string quote(const std::string& arg) { return watchdog::quoteArgument(arg); }
  static std::string line(const std::string& program, const std::vector<std::string>& args) {
    return watchdog::commandLine(program, args);
  }
  template <class... A>
  static std::optional<std::string> find(A&&... a) {
    return watchdog::findProgram(std::forward<A>(a)...);
  }
};

// Must keep the names and signatures of WatchdogRules, because the typed tests are compiled once
// for each adapter.
struct LauncherRules {
  static std::string quote(const std::string& arg) { return launcher::quoteArgument(arg); }
  static std::string line(const std::string& program, const std::vector<std::string>& args) {
    return launcher::commandLine(program, args);
  }
  template <class... A>
  static std::optional<std::string> find(A&&... a) {
    return launcher::findProgram(std::forward<A>(a)...);
  }
};

template <class Rules>
class CommandLine : public ::testing::Test {};
using Both = ::testing::Types<WatchdogRules, LauncherRules>;
TYPED_TEST_SUITE(CommandLine, Both);

TYPED_TEST(CommandLine, QuotesWhatTheRuntimeWouldSplitAndNothingElse) {
  // A backslash just before the closing quote is doubled, or it would escape that quote. In a\"b
  // the backslash is doubled and the quote gets one of its own, so three stand before it; the
  // argument has no blank, the quote alone forces the quoting.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/FI", "/FI"},
      {"PID eq 42", "\"PID eq 42\""},
      {"", "\"\""},
      {"name='sing-box.exe'", "name='sing-box.exe'"},
      {"wininet.dll,InternetSetOptionW", "wininet.dll,InternetSetOptionW"},
      {"C:\\Program Files\\Tolvex\\", "\"C:\\Program Files\\Tolvex\\\\\""},
      {"C:\\dir\\setup.exe", "C:\\dir\\setup.exe"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(TypeParam::quote(arg), quoted) << arg;
}

TYPED_TEST(CommandLine, JoinsProgramAndArgumentsWithBlanks) {
  // The empty value after /d has to stay visible as a pair of quotes; if it were dropped, reg
  // would read /f as the data.
  EXPECT_EQ(TypeParam::line("reg", {"add", "HKCU\\Software\\A B", "/d", "", "/f"}),
            "reg add \"HKCU\\Software\\A B\" /d \"\" /f");
  EXPECT_EQ(TypeParam::line("C:\\Users\\Иван\\Temp\\setup 1.1.exe", {"/S"}),
            "\"C:\\Users\\Иван\\Temp\\setup 1.1.exe\" /S");
}

TYPED_TEST(CommandLine, FindsProgramsThroughThePathOnly) {
  std::set<std::string> files = {"C:\\Windows\\system32\\tasklist.exe", "C:\\Windows\\system32\\rundll32.exe",
                                 "C:\\Tools\\netstat.COM", "C:\\fake\\reg.exe", "C:\\dir\\setup.exe",
                                 "C:\\Windows\\system32\\cmd.exe"};
  // Captures by reference, so the file inserted further down is seen by the later lookups.
  auto isFile = [&](const std::string& path) { return files.count(path) > 0; };
  // Holds an empty entry, a quoted folder and a folder with a closing backslash; a hit in the
  // quoted one comes back without its quotes.
  const std::string path = "C:\\Windows\\system32;;\"C:\\Tools\";C:\\Windows\\";
  const std::string ext = ".COM;.EXE;.BAT;.CMD";
  EXPECT_EQ(TypeParam::find("tasklist", path, ext, isFile), "C:\\Windows\\system32\\tasklist.exe");
  EXPECT_EQ(TypeParam::find("rundll32.exe", path, ext, isFile), "C:\\Windows\\system32\\rundll32.exe");
  // Endings are tried in lower case; the file system decides whether the case matters.
  EXPECT_EQ(TypeParam::find("netstat", path, ext, isFile), std::nullopt);
  files.insert("C:\\Tools\\netstat.com");
  EXPECT_EQ(TypeParam::find("netstat", path, ext, isFile), "C:\\Tools\\netstat.com");
  // A folder not on the path is never searched.
  EXPECT_EQ(TypeParam::find("reg", path, ext, isFile), std::nullopt);
  EXPECT_EQ(TypeParam::find("wmic", path, ext, isFile), std::nullopt);
  // A path is taken as it is.
  EXPECT_EQ(TypeParam::find("C:\\dir\\setup.exe", path, ext, isFile), "C:\\dir\\setup.exe");
  EXPECT_EQ(TypeParam::find("C:\\dir\\setup", path, ext, isFile), "C:\\dir\\setup.exe");
  EXPECT_EQ(TypeParam::find("C:\\dir\\missing.exe", path, ext, isFile), std::nullopt);
  // Without PATHEXT the usual endings apply.
  EXPECT_EQ(TypeParam::find("cmd", path, "", isFile), "C:\\Windows\\system32\\cmd.exe");
}

}  // namespace
