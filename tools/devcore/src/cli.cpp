/*
 * Turns an argument list into a Command and builds the help, usage and version texts from one
 * table of commands. parse_command_line walks the arguments once from left to right, so a flag is
 * judged by the command read before it. An error ends the walk with a message and a usage text,
 * and result.command stays empty. The kind of command is settled after the walk, which lets a help
 * flag win wherever it stands.
 */
#include "cli.h"

#include <algorithm>
#include <map>

namespace devcore {

namespace {

constexpr std::string_view kLabel =
    "Tolvex development core: a stand-in for sing-box 1.11 that the Tolvex program's tests and offline\n"
    "demo run. It is a development tool, not for users: users run the real sing-box.\n";

struct CommandInfo {
  std::string_view name;
  std::string_view summary;
};

// The table decides which words count as commands and sets the order of the help listing. A
// command listed here without a Kind of its own is parsed as NotImplemented.
constexpr CommandInfo kCommands[] = {
    {"check", "Check configuration"},
    {"format", "Format configuration"},
    {"generate", "Generate things"},
    {"help", "Help about any command"},
    {"merge", "Merge configurations"},
    {"rule-set", "Manage rule-sets"},
    {"run", "Run service"},
    {"tools", "Experimental tools"},
    {"version", "Print current version of sing-box"},
};

constexpr std::string_view kGlobalFlags =
    "  -c, --config stringArray             set configuration file path\n"
    "  -C, --config-directory stringArray   set configuration directory path\n"
    "  -D, --directory string               set working directory\n"
    "      --disable-color                  disable color output\n";

bool is_command(std::string_view name) {
  return std::any_of(std::begin(kCommands), std::end(kCommands), [&](const auto& c) { return c.name == name; });
}

}  // namespace

std::string usage_text(std::string_view command) {
  std::string out = "Usage:\n";
  if (command.empty()) {
    out += "  sing-box [command]\n\nAvailable Commands:\n";
    for (const auto& c : kCommands) {
      std::string name(c.name);
      // Pads the name to a fixed column: "run" gets nine spaces. A name longer than 12 characters
      // would be cut.
      name.resize(12, ' ');
      out += "  " + name + std::string(c.summary) + "\n";
    }
    out += "\nFlags:\n" + std::string(kGlobalFlags) + "  -h, --help                           help for sing-box\n";
    out += "\nUse \"sing-box [command] --help\" for more information about a command.\n";
    return out;
  }
  out += "  sing-box " + std::string(command) + " [flags]\n\nFlags:\n";
  if (command == "version") {
    out += "  -h, --help        help for version\n  -n, --name-only   print version number only\n";
  } else {
    out += "  -h, --help   help for " + std::string(command) + "\n";
  }
  out += "\nGlobal Flags:\n" + std::string(kGlobalFlags);
  return out;
}

// The root, or a name that is not in the table, leaves the summary empty, so the label is followed
// directly by the usage text.
std::string help_text(std::string_view command) {
  std::string summary;
  for (const auto& c : kCommands) {
    if (c.name == command) summary = std::string(c.summary) + "\n\n";
  }
  return std::string(kLabel) + "\n" + summary + usage_text(command);
}

std::string version_text(bool name_only) {
  if (name_only) return "1.11.15\n";
  return "sing-box version 1.11.15\n"
         "\n"
#ifdef _WIN32
         "Environment: c++20 windows/amd64\n"
#else
         "Environment: c++20 linux/amd64\n"
#endif
         "Tags: with_clash_api\n"
         "Revision: tolvex-devcore\n"
         "CGO: disabled\n"
         "Build: Tolvex development core, a stand-in for sing-box; not for users\n";
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  Command cmd;
  bool help = false;
  bool command_seen = false;
  // Captures cmd by reference, so the usage text fits the command read so far: "--bad run" shows
  // the root's usage, "run --bad" that of run.
  auto error = [&](std::string text) {
    result.error = std::move(text);
    result.usage = usage_text(cmd.name);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 2 && a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      // Splits at the first '=', so "--config=a=b" carries the value "a=b" and "--config=" an
      // empty one that still counts as given.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      // An inline value comes first; otherwise the next argument is consumed, even when it starts
      // with a dash.
      auto take = [&]() -> std::optional<std::string> {
        if (value) return value;
        if (i + 1 < args.size()) return args[++i];
        return std::nullopt;
      };
      if (name == "config" || name == "config-directory" || name == "directory") {
        auto v = take();
        if (!v) return error("flag needs an argument: --" + name);
        if (name == "config") cmd.configs.push_back(*v);
        if (name == "config-directory") cmd.config_directories.push_back(*v);
        if (name == "directory") cmd.directory = *v;
      } else if (name == "disable-color") {
        cmd.disable_color = true;
      } else if (name == "help") {
        help = true;
      } else if (name == "name-only" && cmd.name == "version") {
        cmd.name_only = true;
      } else {
        return error("unknown flag: --" + name);
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      // A run of shorthand flags; one taking a value ends the run.
      for (std::size_t k = 1; k < a.size(); ++k) {
        char f = a[k];
        if (f == 'c' || f == 'C' || f == 'D') {
          std::string v;
          if (k + 1 < a.size()) {
            v = a.substr(k + 1);
            // Drops a single '=', so "-cx" and "-c=x" both give "x".
            if (!v.empty() && v[0] == '=') v.erase(0, 1);
          } else if (i + 1 < args.size()) {
            v = args[++i];
          } else {
            return error(std::string("flag needs an argument: '") + f + "' in -" + f);
          }
          if (f == 'c') cmd.configs.push_back(v);
          if (f == 'C') cmd.config_directories.push_back(v);
          if (f == 'D') cmd.directory = v;
          // The rest of the word was the value and must not be read as further flags.
          break;
        }
        if (f == 'h') {
          help = true;
        } else if (f == 'n' && cmd.name == "version") {
          cmd.name_only = true;
        } else {
          return error(std::string("unknown shorthand flag: '") + f + "' in " + a);
        }
      }
      continue;
    }
    // Later positional arguments are skipped without an error.
    if (!command_seen) {
      command_seen = true;
      if (!is_command(a)) {
        result.error = "unknown command \"" + a + "\" for \"sing-box\"";
        result.usage = "Run 'sing-box --help' for usage.\n";
        return result;
      }
      cmd.name = a;
      if (a == "help") {
        help = true;
        cmd.name.clear();
        // Takes the next word as the topic only if it is a command: "help run" shows run's help,
        // "help foo" the root's.
        if (i + 1 < args.size() && is_command(args[i + 1])) cmd.name = args[++i];
      }
    }
  }
  // Help is tested first, so "run --help" never becomes Run. An empty argument list ends here too.
  if (help || cmd.name.empty()) {
    cmd.kind = Command::Kind::Help;
  } else if (cmd.name == "run") {
    cmd.kind = Command::Kind::Run;
  } else if (cmd.name == "check") {
    cmd.kind = Command::Kind::Check;
  } else if (cmd.name == "version") {
    cmd.kind = Command::Kind::Version;
  } else {
    cmd.kind = Command::Kind::NotImplemented;
  }
  result.command = cmd;
  return result;
}

}  // namespace devcore
