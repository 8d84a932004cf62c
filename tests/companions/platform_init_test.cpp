// Writing the carried programs into a temporary application-data folder and starting the watchdog.
#include "shell/platform_init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The core can come from four resource paths. The first two are the standard and the legacy build,
// and the next two are fallbacks that shipped() leaves out, so a test that needs one adds it
// itself.
constexpr const char* kStandard = "resources/sing-box/win-amd64/sing-box.exe";
constexpr const char* kLegacy = "resources/sing-box/win-amd64-legacy/sing-box.exe";
constexpr const char* kWindowsFallback = "resources/sing-box/windows/sing-box.exe";
constexpr const char* kRootFallback = "resources/sing-box/sing-box.exe";
constexpr const char* kWatchdog = "resources/watchdog.exe";
constexpr const char* kLauncher = "resources/launcher.exe";

// A resource set of the test's own: path -> content.
class Resources {
 public:
  // The loop reads the member files_, because the parameter has already been moved from. files_
  // stays in the object as the owner of the text from which the entries are made.
  explicit Resources(std::map<std::string, std::string> files) : files_(std::move(files)) {
    for (const auto& [path, data] : files_) entries_.push_back({path, data});  // map order = sorted
  }
  // The set is a bare pointer and count into entries_, so it must not be used after this object is
  // gone. run() keeps its Resources in a local variable until the call has returned.
  EmbeddedFileSet set() const { return {entries_.data(), entries_.size()}; }

 private:
  std::map<std::string, std::string> files_;
  std::vector<EmbeddedFile> entries_;
};

// Returns a fresh map each time, so a test can erase or add paths without touching another test.
// Every content is different, which lets the text read back from disk prove which resource was
// written.
std::map<std::string, std::string> shipped() {
  return {{kStandard, "standard core"}, {kLegacy, "legacy core"}, {kWatchdog, "MZ watchdog"}, {kLauncher, "MZ launcher"}};
}

// Binary mode keeps the bytes as written. A missing file gives an empty string rather than an
// error, so a comparison with non-empty content still fails as it should.
std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string notFound(const std::string& path) { return "open " + path + ": file does not exist"; }

// Holds copies of one start request, because the callback receives references and the test looks
// at them after the call.
struct Start {
  fs::path program;
  std::vector<std::string> args;
};

// Runs the initialization against a folder of its own, with callbacks that record log lines and
// start requests instead of launching a program. Tests prepare the folder, the resources or
// startError_ first, then call run() and compare the result, the log and the disk.
class InitPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random number keeps test processes running side by side apart. The extra "Tolvex" level
    // lets a test replace the application folder itself with a file while everything stays below
    // one parent.
    appData_ = fs::temp_directory_path() / ("tolvex-init-" + std::to_string(random())) / "Tolvex";
    fs::create_directories(appData_);
  }
  // Removes the parent, because the folder created in SetUp lies one level below the random name.
  void TearDown() override { fs::remove_all(appData_.parent_path()); }

  // The default facts select the standard core (amd64, level 3) and give 4242 as the process id.
  // Log lines and starts add up over several calls, so a test that runs twice has to clear log_ in
  // between.
  std::optional<std::string> run(const std::map<std::string, std::string>& files,
                                 PlatformFacts facts = {"amd64", 3, 4242}) {
    Resources resources(files);
    return initPlatformSpecific(
        resources.set(), appData_, facts, [this](const std::string& line) { log_.push_back(line); },
        [this](const fs::path& program, const std::vector<std::string>& args) -> std::optional<std::string> {
          // The request is recorded before the answer is given, so a start that fails is counted
          // too. While startError_ is empty the start succeeds.
          starts_.push_back({program, args});
          return startError_;
        });
  }

  fs::path core() const { return appData_ / "data" / "sing-box" / "sing-box.exe"; }
  fs::path watchdog() const { return appData_ / "watchdog" / "watchdog.exe"; }
  fs::path launcher() const { return appData_ / "launcher" / "launcher.exe"; }
  std::string extracted() const { return "Successfully extracted sing-box.exe to: " + core().string(); }

  fs::path appData_;
  std::vector<std::string> log_;
  std::vector<Start> starts_;
  std::optional<std::string> startError_;
};

TEST_F(InitPlatform, WritesAllThreeProgramsAndStartsTheWatchdogWithTheHostsId) {
  EXPECT_EQ(run(shipped()), std::nullopt);

  // The exact list also proves that writing the watchdog and the launcher logs nothing on success.
  EXPECT_THAT(log_, ElementsAre("Starting platform initialization for Windows", extracted()));
  EXPECT_EQ(contentOf(core()), "standard core");
  EXPECT_EQ(contentOf(watchdog()), "MZ watchdog");
  EXPECT_EQ(contentOf(launcher()), "MZ launcher");
  // The comparison takes in the whole permission set, so a missing execute bit fails just as an
  // extra write bit does.
  for (const auto& program : {core(), watchdog(), launcher()}) {
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755)) << program;
  }
  EXPECT_TRUE(fs::is_directory(appData_ / "data" / ".cache" / "imgs"));
  EXPECT_TRUE(fs::is_directory(appData_ / "logs"));

  // ASSERT ends the test here if nothing was started, since starts_[0] below would otherwise read
  // past the end.
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].program, watchdog());
  EXPECT_THAT(starts_[0].args, ElementsAre("4242"));
}

TEST_F(InitPlatform, ReplacesCopiesLeftByAnEarlierStart) {
  fs::create_directories(core().parent_path());
  fs::create_directories(watchdog().parent_path());
  // The old text has 35 characters and "standard core" has 13, so a write that did not truncate
  // would leave a visible tail. Both streams are temporaries that close at the end of their
  // statement, before run() opens the same paths.
  std::ofstream(core()) << "an older and much longer core build";
  std::ofstream(watchdog()) << "an older watchdog";
  EXPECT_EQ(run(shipped()), std::nullopt);
  EXPECT_EQ(contentOf(core()), "standard core");
  EXPECT_EQ(contentOf(watchdog()), "MZ watchdog");
}

struct BuildCase {
  const char* arch;
  int level;
  const char* content;
};

// Joins the folder fixture with a table row, so each row runs in a fresh folder.
class CoreBuild : public InitPlatform, public ::testing::WithParamInterface<BuildCase> {};

// With amd64, level 2 gives the legacy core and level 3 the standard one. arm64 at level 0 still
// gets the standard core, so the level counts for amd64 alone among the architectures in the
// table.
TEST_P(CoreBuild, LegacyOnlyForX86_64BelowLevelThree) {
  EXPECT_EQ(run(shipped(), {GetParam().arch, GetParam().level, 1}), std::nullopt);
  EXPECT_EQ(contentOf(core()), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(Table, CoreBuild,
                         ::testing::Values(BuildCase{"amd64", 0, "legacy core"}, BuildCase{"amd64", 1, "legacy core"},
                                           BuildCase{"amd64", 2, "legacy core"}, BuildCase{"amd64", 3, "standard core"},
                                           BuildCase{"amd64", 4, "standard core"}, BuildCase{"arm64", 0, "standard core"},
                                           BuildCase{"386", 1, "standard core"}),
                         [](const auto& info) { return std::string(info.param.arch) + "_level" + std::to_string(info.param.level); });

// The first run finds neither the standard nor the "windows" path and takes the root one, logging
// one read error for each miss. The second run has both fallbacks and must take "windows", which
// proves their order.
TEST_F(InitPlatform, FallsBackToTheOtherTwoPathsInOrder) {
  auto files = shipped();
  files.erase(kStandard);
  files[kRootFallback] = "root core";
  EXPECT_EQ(run(files), std::nullopt);
  EXPECT_EQ(contentOf(core()), "root core");
  EXPECT_THAT(log_, ElementsAre("Starting platform initialization for Windows",
                                std::string("Error reading ") + kStandard + ": " + notFound(kStandard),
                                std::string("Error reading ") + kWindowsFallback + ": " + notFound(kWindowsFallback),
                                extracted()));

  // run() appends to log_, so the count below needs an empty start. The three lines are the
  // opening, the failed standard read and the success.
  log_.clear();
  files[kWindowsFallback] = "windows core";
  EXPECT_EQ(run(files), std::nullopt);
  EXPECT_EQ(contentOf(core()), "windows core");
  EXPECT_EQ(log_.size(), 3u);
}

TEST_F(InitPlatform, WithoutACoreNothingElseIsWrittenOrStarted) {
  // A legacy processor does not take the standard build in its place.
  auto files = shipped();
  files.erase(kLegacy);
  // Level 2 asks for the legacy build, which has been erased. The standard build is still in the
  // set, yet no log line mentions it: just the two fallbacks are tried.
  EXPECT_EQ(run(files, {"amd64", 2, 1}), "failed to extract sing-box.exe");
  EXPECT_THAT(log_, ElementsAre("Starting platform initialization for Windows",
                                std::string("Error reading ") + kLegacy + ": " + notFound(kLegacy),
                                std::string("Error reading ") + kWindowsFallback + ": " + notFound(kWindowsFallback),
                                std::string("Error reading ") + kRootFallback + ": " + notFound(kRootFallback),
                                "CRITICAL ERROR: Failed to extract sing-box.exe!"));
  EXPECT_THAT(starts_, IsEmpty());
  EXPECT_FALSE(fs::exists(watchdog()));
  EXPECT_FALSE(fs::exists(launcher()));
  // The missing "logs" folder shows that the core is extracted before the remaining folders are
  // created.
  EXPECT_FALSE(fs::exists(appData_ / "logs"));
}

TEST_F(InitPlatform, ACoreThatCannotBeReplacedCountsAsNotExtracted) {
  // Like a core still running from an earlier start: the write fails, the fallbacks are absent.
  fs::create_directories(core());
  auto result = run(shipped());
  EXPECT_EQ(result, "failed to extract sing-box.exe");
  // The five lines are the opening, the write error, a read error for each of the two fallbacks
  // and the critical line. The assertion protects the indexes used below.
  ASSERT_EQ(log_.size(), 5u);
  // Just the prefix is compared, because the reason after it comes from the operating system and
  // differs between platforms.
  EXPECT_THAT(log_[1], ::testing::StartsWith("Error writing file: open " + core().string() + ": "));
  EXPECT_EQ(log_[4], "CRITICAL ERROR: Failed to extract sing-box.exe!");
  EXPECT_THAT(starts_, IsEmpty());
}

TEST_F(InitPlatform, AFolderThatCannotBeCreatedEndsTheStepWithItsError) {
  fs::create_directories(appData_.parent_path());
  // SetUp has created this path as a folder. It has to go before a plain file can take its name,
  // and that file then makes creating any folder below it fail.
  fs::remove_all(appData_);
  std::ofstream(appData_) << "a file where the folder should be";
  auto result = run(shipped());
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(*result, ::testing::StartsWith("mkdir " + (appData_ / "data" / "sing-box").string() + ": "));
  // The logged text is the returned error behind a prefix, so both must carry the same reason.
  EXPECT_THAT(log_, ElementsAre("Starting platform initialization for Windows", "Error creating sing-box directory: " + *result));
  EXPECT_THAT(starts_, IsEmpty());
}

// Unlike a missing core, a missing watchdog is not an error for the caller: the result stays empty
// and the launcher is still written.
TEST_F(InitPlatform, AMissingWatchdogLeavesTheLauncherAndTheResult) {
  auto files = shipped();
  files.erase(kWatchdog);
  EXPECT_EQ(run(files), std::nullopt);
  EXPECT_THAT(log_, ElementsAre("Starting platform initialization for Windows", extracted(),
                                std::string("Error reading watchdog: ") + notFound(kWatchdog)));
  EXPECT_THAT(starts_, IsEmpty());
  EXPECT_EQ(contentOf(launcher()), "MZ launcher");
}

TEST_F(InitPlatform, AWatchdogThatCannotBeWrittenIsNotStarted) {
  // A folder at the target path makes opening it for writing fail, without needing a running
  // program.
  fs::create_directories(watchdog());  // as when the watchdog of an earlier start still runs
  EXPECT_EQ(run(shipped()), std::nullopt);
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_THAT(log_[2], ::testing::StartsWith("Error writing watchdog file: open " + watchdog().string() + ": "));
  EXPECT_THAT(starts_, IsEmpty());
  EXPECT_EQ(contentOf(launcher()), "MZ launcher");
}

TEST_F(InitPlatform, AWatchdogThatCannotStartIsLogged) {
  // Set before run(), because the start callback returns it during the call.
  startError_ = "Access is denied.";
  EXPECT_EQ(run(shipped()), std::nullopt);
  EXPECT_THAT(log_, ElementsAre("Starting platform initialization for Windows", extracted(),
                                "Error starting watchdog: Access is denied."));
  EXPECT_EQ(contentOf(launcher()), "MZ launcher");
}

TEST_F(InitPlatform, LauncherFailuresAreLoggedAfterTheWatchdogStarted) {
  auto files = shipped();
  files.erase(kLauncher);
  EXPECT_EQ(run(files), std::nullopt);
  EXPECT_THAT(log_, ElementsAre("Starting platform initialization for Windows", extracted(),
                                std::string("Error reading launcher: ") + notFound(kLauncher)));
  EXPECT_EQ(starts_.size(), 1u);

  log_.clear();
  // The first run had no launcher to write, so the path is free for a folder that blocks the
  // second run.
  fs::create_directories(launcher());
  EXPECT_EQ(run(shipped()), std::nullopt);
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_THAT(log_[2], ::testing::StartsWith("Error writing launcher file: open " + launcher().string() + ": "));
}

TEST(WindowsCommandLine, QuotesTheProgramPathAndPassesTheIdAsIs) {
  EXPECT_EQ(windowsCommandLine(fs::path("C:\\Users\\Иван Петров\\AppData\\Roaming\\Tolvex\\watchdog\\watchdog.exe"),
                               {"4242"}),
            "\"C:\\Users\\Иван Петров\\AppData\\Roaming\\Tolvex\\watchdog\\watchdog.exe\" 4242");
  // A path without blanks stays unquoted. The argument ending in a backslash gets it doubled, or
  // it would escape the closing quote. The empty argument becomes a pair of quotes so that it is
  // not lost, and the inner quote is escaped.
  EXPECT_EQ(windowsCommandLine(fs::path("C:\\w.exe"), {"a b\\", "", "x\"y"}), "C:\\w.exe \"a b\\\\\" \"\" \"x\\\"y\"");
}

}  // namespace
}  // namespace tolvex
