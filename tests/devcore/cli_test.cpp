// The command line: version, help (both say what this program is), and
// cobra's refusals.
#include <gtest/gtest.h>

#include <signal.h>

#include "support.h"

namespace devtest {
namespace {

// The long form is checked by its beginning and by two phrases, which leaves the environment
// details free to vary; -n has to print the bare number and nothing else.
TEST(Cli, VersionKeepsSingBoxShapeAndSaysWhatItIs) {
  Core core({"version"});
  EXPECT_EQ(core.wait_exit(), 0);
  std::string out = core.out();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(out.rfind("sing-box version 1.11.15\n\nEnvironment: ", 0), 0u) << out;
  EXPECT_NE(out.find("Tolvex development core"), std::string::npos) << out;
  EXPECT_NE(out.find("not for users"), std::string::npos) << out;
  EXPECT_TRUE(core.lines().empty());

  Core name_only({"version", "-n"});
  EXPECT_EQ(name_only.wait_exit(), 0);
  EXPECT_EQ(name_only.out(), "1.11.15\n");
}

TEST(Cli, HelpSaysWhatItIs) {
  // The last, empty list runs the core without arguments, which also has to print the help and
  // exit with 0.
  for (auto args : {std::vector<std::string>{"--help"}, {"run", "--help"}, {"help", "run"}, {}}) {
    Core core(args);
    EXPECT_EQ(core.wait_exit(), 0);
    EXPECT_NE(core.out().find("Tolvex development core"), std::string::npos);
    EXPECT_NE(core.out().find("not for users"), std::string::npos);
    EXPECT_NE(core.out().find("Usage:"), std::string::npos);
  }
}

struct CliRefusal {
  std::string name;
  std::vector<std::string> args;
  // Held without a prefix: the test puts "Error: " before it for the first line and "FATAL[0000] "
  // for the last.
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const CliRefusal& c, std::ostream* os) { *os << c.name; }

class CliRefusals : public ::testing::TestWithParam<CliRefusal> {};

TEST_P(CliRefusals, ErrorUsageAndFatal) {
  const auto& c = GetParam();
  Core core(c.args);
  EXPECT_EQ(core.wait_exit(), 1);
  auto lines = core.lines();
  // With at least two lines, front() and back() are valid and distinct; what stands between them
  // is not compared.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Error: " + c.error);
  EXPECT_EQ(lines.back(), "FATAL[0000] " + c.error);
  EXPECT_EQ(core.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliRefusals,
    ::testing::Values(CliRefusal{"UnknownFlag", {"run", "--disable-color", "--bogus"}, "unknown flag: --bogus"},
                      CliRefusal{"UnknownShorthand", {"run", "--disable-color", "-x"}, "unknown shorthand flag: 'x' in -x"},
                      CliRefusal{"FlagWithoutValue", {"run", "--disable-color", "-c"}, "flag needs an argument: 'c' in -c"},
                      CliRefusal{"UnknownCommand", {"frobnicate", "--disable-color"},
                                 "unknown command \"frobnicate\" for \"sing-box\""}),
    [](const auto& info) { return info.param.name; });

// Covers a long flag joined with "=", a short flag with its value attached, and flags placed
// before the command they belong to.
TEST(Cli, FlagsInAnyOrderAndForm) {
  int mixed = free_port();
  int api = free_port();
  Json config = program_config();
  config["inbounds"][1]["listen_port"] = mixed;
  config["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(api);
  TempDir dir;
  dir.write("config.json", config.dump());
  Core core({"--config=" + (dir.path() / "config.json").string(), "-D" + dir.path().string(), "--disable-color",
             "run"});
  EXPECT_TRUE(core.wait_for("sing-box started"));
  EXPECT_EQ(core.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace devtest
