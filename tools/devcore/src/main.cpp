// The Tolvex development core: a stand-in for sing-box 1.11 with the same
// command line, configuration checks, log lines and controller API, for the
// program's tests and offline demo. Users run the real sing-box.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <filesystem>

// Opened files stay out of child processes, and no line ends are translated.
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "cli.h"
#include "config.h"
#include "logging.h"
#include "runtime.h"

using namespace devcore;

namespace {

// Zero point for the [SSSS] of std_log lines. A BoxLogger counts from its own construction
// instead, so the two figures can differ.
const Clock::time_point kProcessStart = Clock::now();

// One write per line, so that a reader never sees half a line.
void write_line(int fd, const std::string& line) {
  // The newline joins the data before writing, so a line normally goes out in a single call; the
  // loop covers partial writes and interrupted calls.
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Output errors are dropped silently, because a failed log write has nowhere else to be
    // reported.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Set once in run_program, before the first std_log call.
bool g_color = true;

void std_log(Level level, const std::string& text) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - kProcessStart).count();
  write_line(2, std_line(level, seconds, text, g_color));
}

void print(const std::vector<StdMessage>& messages) {
  for (const auto& m : messages) std_log(m.level, m.text);
}

std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An unset variable gives nullopt and a variable set to nothing gives an empty string, so
  // callers can tell them apart.
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Go's os.MkdirAll with mode 0777.
bool mkdir_all(const std::string& path) {
#ifdef _WIN32
  // Drive letters and both separators: left to the library.
  std::error_code ec;
  // The path is UTF-8, as wmain converts the arguments; u8path keeps Windows from reading it in
  // the active code page.
  std::filesystem::create_directories(std::filesystem::u8path(path), ec);
  if (ec) errno = ec.value();
  return !ec;
#else
  std::string partial;
  std::istringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  // Creates each prefix in turn: "/a//b" makes "/a/" and then "/a/b/", with the empty part
  // skipped. A prefix that exists already is no error.
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
#endif
}

// Both alternatives are std::string, so values are built with in_place_index and callers must test
// index(), not the type.
std::variant<std::string, std::string> read_file(const std::string& path) {
  // index 0: content, index 1: Go's error text
  std::string content;
  // The name "stdin" selects standard input, read to its end; a file of that name needs a path
  // such as "./stdin".
  if (path == "stdin") {
    content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return std::variant<std::string, std::string>(std::in_place_index<0>, content);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, "open " + path + ": " + errno_text(errno));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::variant<std::string, std::string>(std::in_place_index<1>, "read " + path + ": " + errno_text(e));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::variant<std::string, std::string>(std::in_place_index<0>, content);
}

// The configuration files named by -c and -C, read in path order; on error
// the text that follows "FATAL[0000] ".
std::variant<std::vector<ConfigFile>, std::string> read_configs(const Command& cmd) {
  std::vector<std::string> paths = cmd.configs;
  for (const auto& dir : cmd.config_directories) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return "read config directory at " + dir + ": open " + dir + ": " + errno_text(errno);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      std::string full = dir + "/" + name;
      struct stat st{};
      // Takes regular files directly in the directory, without descending. stat follows symbolic
      // links, so a link to a regular file counts, while a directory called x.json does not. The
      // length test leaves out a file named just ".json".
      if (name.size() > 5 && name.ends_with(".json") && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        paths.push_back(full);
      }
    }
    ::closedir(d);
  }
  // The default applies when neither option was given. A directory without matching files leaves
  // the list empty and does not fall back to config.json.
  if (cmd.configs.empty() && cmd.config_directories.empty()) paths.push_back("config.json");
  // Sorts files from both options together, so the order on the command line does not matter. The
  // comparison is by bytes: "10.json" comes before "2.json".
  std::sort(paths.begin(), paths.end());
  std::vector<ConfigFile> files;
  for (const auto& path : paths) {
    auto content = read_file(path);
    if (content.index() == 1) return "read config at " + path + ": " + std::get<1>(content);
    files.push_back({path, std::get<0>(content)});
  }
  return files;
}

std::variant<std::shared_ptr<BoxLogger>, std::string> make_logger(const Config& config, bool disable_color) {
  // An empty level means Trace. Any other value must be a name parse_level knows, because the
  // result is dereferenced directly.
  Level level = config.log.level.empty() ? Level::Trace : *parse_level(config.log.level);
  const std::string& output = config.log.output;
  int fd = 2;
  bool file = false;
  if (output == "stdout") {
    fd = 1;
  } else if (!output.empty() && output != "stderr") {
    // Appends, so entries from earlier runs stay in the file. The path is relative to the working
    // directory, which run_or_check may have changed.
    fd = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return "create log factory: open " + output + ": " + errno_text(errno);
    file = true;
  }
  BoxLogFormat format{config.log.timestamp, !disable_color, file};
  return std::make_shared<BoxLogger>(config.log.disabled, level, format,
                                     [fd](const std::string& line) { write_line(fd, line); });
}

// Returns the exit code for both commands. The directory change comes first because configuration
// paths and the log file are resolved against it. Each later stage collects its messages, prints
// them and ends with 1 on failure.
int run_or_check(const Command& cmd) {
  if (!cmd.directory.empty()) {
    struct stat st{};
    // The directory is created when stat fails; if the path exists but is not a directory, chdir
    // below reports it.
    if (::stat(cmd.directory.c_str(), &st) != 0 && !mkdir_all(cmd.directory)) {
      std_log(Level::Fatal, "mkdir " + cmd.directory + ": " + errno_text(errno));
      return 1;
    }
    if (::chdir(cmd.directory.c_str()) != 0) {
      std_log(Level::Fatal, "chdir " + cmd.directory + ": " + errno_text(errno));
      return 1;
    }
  }
  auto files = read_configs(cmd);
  if (auto* error = std::get_if<std::string>(&files)) {
    std_log(Level::Fatal, *error);
    return 1;
  }
  std::vector<StdMessage> messages;
  auto config = decode_config(std::get<0>(files), env, messages);
  // Printed before the result is tested, so that messages appear whether decoding succeeded or
  // not.
  print(messages);
  if (!config) return 1;

  // A check ends after create_service: it opens no log file and skips start_checks.
  if (cmd.kind == Command::Kind::Check) {
    messages.clear();
    bool ok = create_service(*config, env, messages, "");
    print(messages);
    return ok ? 0 : 1;
  }

  // Everything from here on counts towards the "sing-box started" figure.
  auto created = Clock::now();
  // The list is reused between stages; without clearing it, messages already printed would appear
  // again.
  messages.clear();
  bool ok = create_service(*config, env, messages, "create service: ");
  print(messages);
  if (!ok) return 1;
  auto logger = make_logger(*config, cmd.disable_color);
  if (auto* error = std::get_if<std::string>(&logger)) {
    std_log(Level::Fatal, "create service: " + *error);
    return 1;
  }
  auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
  messages.clear();
  ok = start_checks(*config, exists, messages, "start service: ");
  print(messages);
  if (!ok) return 1;

  // Repeats the startup steps with the same command, but returns the error instead of printing it,
  // so the caller decides what to do with a bad configuration. Stage prefixes are empty here, and
  // notes from a successful load are discarded. cmd is captured by reference, so the loader must
  // not outlive this call.
  Loader reload = [&cmd, exists]() -> std::variant<Instance, std::string> {
    auto again = read_configs(cmd);
    if (auto* error = std::get_if<std::string>(&again)) return *error;
    std::vector<StdMessage> notes;
    auto next = decode_config(std::get<0>(again), env, notes);
    auto created_again = Clock::now();
    // The order matters: next is tested before it is dereferenced, and a failed stage stops the
    // ones after it.
    if (next && create_service(*next, env, notes, "") && start_checks(*next, exists, notes, "")) {
      auto next_logger = make_logger(*next, cmd.disable_color);
      if (auto* error = std::get_if<std::string>(&next_logger)) return *error;
      return Instance{std::move(*next), std::get<0>(next_logger), created_again};
    }
    // Searches from the end for the latest fatal message, skipping milder notes that may follow
    // it.
    for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
      if (it->level == Level::Fatal) return it->text;
    }
    return std::string("invalid configuration");
  };
  return run_service(Instance{std::move(*config), std::get<0>(logger), created}, reload, std_log);
}

int run_program(const std::vector<std::string>& args) {
  // Searches the raw arguments before parsing, because a parse error is itself logged through
  // std_log and must already respect the flag.
  g_color = std::find(args.begin(), args.end(), "--disable-color") == args.end();

  CommandLine cl = parse_command_line(args);
  if (!cl.command) {
    // Flushed because std_log writes straight to descriptor 2, past the stream, and its line has
    // to come after the usage text.
    std::cerr << "Error: " << cl.error << "\n" << cl.usage << "\n" << std::flush;
    std_log(Level::Fatal, cl.error);
    return 1;
  }
  const Command& cmd = *cl.command;
  switch (cmd.kind) {
    case Command::Kind::Help:
      std::cout << help_text(cmd.name) << std::flush;
      return 0;
    case Command::Kind::Version:
      std::cout << version_text(cmd.name_only) << std::flush;
      return 0;
    case Command::Kind::NotImplemented:
      std_log(Level::Fatal, "command " + cmd.name + " is not implemented by the development core");
      return 1;
    case Command::Kind::Run:
    case Command::Kind::Check:
      return run_or_check(cmd);
  }
  return 1;
}

}  // namespace

#ifdef _WIN32
// The arguments arrive as UTF-16; the rest of the program works in UTF-8.
int wmain(int argc, wchar_t** argv) {
  // Lines end in "\n" alone, as sing-box writes them.
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // With length -1 the returned size includes the terminating null: "run" gives 4, so the string
    // gets 3 characters. A size of 0 means the conversion failed and leaves the argument empty,
    // which keeps later arguments in position.
    int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(size > 0 ? size - 1 : 0, '\0');
    // The terminating null lands on the string's own terminator, one past its last character.
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  return run_program(args);
}
#else
int main(int argc, char** argv) {
  // A closed output pipe must not kill the core; writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
  // The program name is dropped, as in wmain, so parsing starts at the first real argument.
  return run_program(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
