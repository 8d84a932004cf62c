/*
 * Tests the decisions behind starting a program without starting one: which path to run, whether
 * it counts as the core, what environment and arguments the child gets, how the call is traced and
 * how output is cut into lines. The functions take the system name, host environment and folders
 * as arguments, so Windows cases run on any host. The tables name each row, and a failure prints
 * that name or the row's input.
 */
#include "services/exec_rules.h"

#include <gtest/gtest.h>

using namespace tolvex;

// The arguments are the name as given, its resolved path and the outcome of looking for that path.
// NotFound falls back to the given name, which leaves "reg" to the program search.
TEST(ExecRules, ProgramIsTheResolvedPathUnlessThatIsNotFound) {
  EXPECT_EQ(chooseProgram("reg", "/app/reg", PathCheck::NotFound), "reg");
  EXPECT_EQ(chooseProgram("data/sing-box/sing-box", "/app/data/sing-box/sing-box", PathCheck::Exists),
            "/app/data/sing-box/sing-box");
  // A check that fails for another reason (a refused folder) counts as existing.
  EXPECT_EQ(chooseProgram("tool", "/app/tool", PathCheck::OtherError), "/app/tool");
}

// Only the last path component decides, and it must match in full. "/opt/sing-box.d/run" has the
// name in a folder and is not the core, and the ".exe" form counts on Windows but not on Linux.
TEST(ExecRules, CoreRuleKeysOnTheCoreFileName) {
  struct Case {
    const char* os;
    const char* path;
    bool core;
  };
  const Case cases[] = {
      {"windows", "C:\\Users\\u\\AppData\\Roaming\\Tolvex\\sing-box\\sing-box.exe", true},
      {"windows", "sing-box.exe", true},
      {"windows", "C:\\Tolvex\\sing-box\\sing-box-latest.exe", false},  // the alpha build
      {"windows", "C:\\Tolvex\\SING-BOX.EXE", false},                   // case-sensitive
      {"windows", "C:\\Tolvex\\sing-box\\helper.exe", false},
      {"linux", "/home/u/.config/Tolvex/sing-box/sing-box", true},
      {"linux", "sing-box", true},
      {"linux", "/home/u/.config/Tolvex/sing-box/sing-box-latest", false},
      {"linux", "/home/u/.config/Tolvex/sing-box/helper", false},  // in the core's folder
      {"linux", "/opt/sing-box.d/run", false},
      {"linux", "/opt/sing-box.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCoreProgram(c.os, c.path), c.core) << c.os << " " << c.path;
}

// The results are compared as ordered lists, so the order of the entries is part of the rule: host
// entries come first and the core's settings follow them.
TEST(ExecRules, ChildEnvironment) {
  const std::vector<std::string> host = {"PATH=/usr/bin", "HOME=/root", "SystemRoot=C:\\Windows"};
  struct Case {
    const char* what;
    const char* os;
    EnvEntries env;
    bool core;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no entries: the host's whole environment", "linux", {}, false, host},
      {"entries only", "linux", {{"A", "1"}, {"B", "x=y"}}, false, {"A=1", "B=x=y"}},
      {"Windows adds the system root", "windows", {{"A", "1"}}, false, {"A=1", "SYSTEMROOT=C:\\Windows"}},
      {"unless given in any case", "windows", {{"systemroot", "D:\\W"}}, false, {"systemroot=D:\\W"}},
      {"core: host plus the two settings, entries dropped", "linux",
       {{"ENABLE_DEPRECATED_TUN_ADDRESS_X", "true"}}, true,
       {"PATH=/usr/bin", "HOME=/root", "SystemRoot=C:\\Windows", "ENABLE_DEPRECATED_TUN_ADDRESS_X=true",
        "SING_BOX_DISABLE_PRIVILEGED_TUN=true"}},
      {"core on Windows the same", "windows", {}, true,
       {"PATH=/usr/bin", "HOME=/root", "SystemRoot=C:\\Windows", "ENABLE_DEPRECATED_TUN_ADDRESS_X=true",
        "SING_BOX_DISABLE_PRIVILEGED_TUN=true"}},
  };
  for (const auto& c : cases) EXPECT_EQ(childEnvironment(c.os, c.env, host, c.core), c.want) << c.what;
}

// The first "data/sing-box" in an argument is replaced by the application folder plus "/sing-box".
// In "x/data/sing-box/data/sing-box" the leading "x/" stays, which gives the double slash, and the
// second occurrence is left alone. The spelling with a backslash does not match.
TEST(ExecRules, CoreArgumentsPointIntoTheApplicationDataFolder) {
  auto linux = rewriteCoreArguments(
      "linux", {"run", "-c", "data/sing-box/config.json", "-D", "x/data/sing-box/data/sing-box", "data\\sing-box"},
      "/home/u/.config/Tolvex");
  EXPECT_EQ(linux.args, (std::vector<std::string>{"run", "-c", "/home/u/.config/Tolvex/sing-box/config.json", "-D",
                                                  "x//home/u/.config/Tolvex/sing-box/data/sing-box",
                                                  "data\\sing-box"}));
  // Six arguments went in, but only the two that were rewritten are reported, each as a pair of
  // old and new text.
  ASSERT_EQ(linux.changes.size(), 2u);
  EXPECT_EQ(linux.changes[0],
            std::make_pair(std::string("data/sing-box/config.json"),
                           std::string("/home/u/.config/Tolvex/sing-box/config.json")));

  // On Windows the folder is joined with a backslash, while the rest of the argument keeps its
  // forward slash.
  auto windows = rewriteCoreArguments("windows", {"data/sing-box/config.json"}, "C:\\Users\\u\\AppData\\Roaming\\Tolvex");
  EXPECT_EQ(windows.args[0], "C:\\Users\\u\\AppData\\Roaming\\Tolvex\\sing-box/config.json");

  // The absolute core folder the interface gets from GetSingBoxConfigDir passes unchanged.
  auto absolute = rewriteCoreArguments("linux", {"-c", "/home/u/.config/Tolvex/data/sing-box/config.json"},
                                       "/home/u/.config/Tolvex");
  EXPECT_EQ(absolute.args[1], "/home/u/.config/Tolvex/data/sing-box/config.json");
  EXPECT_TRUE(absolute.changes.empty());
}

TEST(ExecRules, TraceFormatsLikeGo) {
  EXPECT_EQ(formatArgs({"add", "HKCU\\Software", "/f"}), "[add HKCU\\Software /f]");
  EXPECT_EQ(formatArgs({}), "[]");
  EXPECT_EQ(formatExecOptions(false, {}), "{false map[]}");
  EXPECT_EQ(formatExecOptions(true, {{"A", "1"}, {"B", "2"}}), "{true map[A:1 B:2]}");
}

namespace {
// The splitter hands out views, so each line is copied into a string of its own before it is kept.
// finish() delivers a last line that had no break.
std::vector<std::string> split(const std::vector<std::string>& chunks, size_t max) {
  std::vector<std::string> out;
  LineSplitter s([&](std::string_view l) { out.emplace_back(l); }, max);
  for (const auto& c : chunks) s.feed(c);
  s.finish();
  return out;
}
// Each byte becomes a chunk of its own, so breaks, "\r\n" pairs and multi-byte characters all get
// split across feeds.
std::vector<std::string> bytewise(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}
}  // namespace

// The limit counts bytes without the line break: "abcd\r\n" with a limit of 4 stays one line. A
// cut moves back to a character boundary, so in "abc" plus a three-byte character plus "d" the
// first piece ends after 3 bytes, and the second is exactly 4.
TEST(LineSplitter, SplitsLikeTheLineRulesWhateverTheChunks) {
  struct Case {
    std::string what, input;
    size_t max;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf and a last line without a break", "a\r\nb", 64, {"a", "b"}},
      {"empty lines", "one\n\nthree\n", 64, {"one", "", "three"}},
      {"only one carriage return dropped", "a\r\r\nb\rc\n", 64, {"a\r", "b\rc"}},
      {"nothing", "", 64, {}},
      {"a lone break", "\n", 64, {""}},
      {"a last carriage return", "x\r", 64, {"x"}},
      {"long line in pieces", "abcdefghij\nk\n", 4, {"abcd", "efgh", "ij", "k"}},
      {"exactly the limit stays whole, also before crlf", "abcd\r\nefgh\n", 4, {"abcd", "efgh"}},
      {"one over the limit", "abcde\r\n", 4, {"abcd", "e"}},
      {"long last line", "abcdefghi", 4, {"abcd", "efgh", "i"}},
      {"a character is not cut", "ab\xC3\xA9\xC3\xA9\n", 4, {"ab\xC3\xA9", "\xC3\xA9"}},
      {"nor a three-byte one", "abc\xE2\x82\xAC" "d\n", 4, {"abc", "\xE2\x82\xAC" "d"}},
  };
  // The same input must give the same lines either way, which shows that the splitter carries its
  // state from one feed to the next.
  for (const auto& c : cases) {
    EXPECT_EQ(split({c.input}, c.max), c.lines) << c.what << " (one chunk)";
    EXPECT_EQ(split(bytewise(c.input), c.max), c.lines) << c.what << " (byte by byte)";
  }
}
