// sing-box's command line (cobra and pflag rules): flags before or after
// the command, "-c x", "-c=x", "--config x", "--config=x", "-cx".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devcore {

struct Command {
  enum class Kind { Run, Check, Version, Help, NotImplemented };
  Kind kind = Kind::Help;
  std::string name;  // "run", "check", ...; "" for the root
  std::vector<std::string> configs;
  std::vector<std::string> config_directories;
  std::string directory;
  bool disable_color = false;
  bool name_only = false;  // version -n
};

struct CommandLine {
  std::optional<Command> command;
  // On error: cobra's message ("unknown flag: --x") and the usage text of
  // the command it was parsing.
  std::string error;
  std::string usage;
};

CommandLine parse_command_line(const std::vector<std::string>& args);

// The --help text of the root ("") or of a command.
std::string help_text(std::string_view command);
std::string usage_text(std::string_view command);

// The `version` output.
std::string version_text(bool name_only);

}  // namespace devcore
