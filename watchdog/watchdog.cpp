/*
 * Waits for a given process to end, then stops leftover sing-box processes and clears the Windows
 * proxy settings. runWatchdog parses the PID, polls processAlive once a second and then calls
 * cleanupSingBox, whose steps run one after another with no result passed between them. Each step
 * runs system tools through System, and what it learns comes from their text output, taken apart
 * by the helpers at the top. A failing command is at most logged and ends its own step at the
 * earliest, so the later steps still run.
 */
#include "watchdog.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace watchdog {
namespace {

using namespace std::chrono_literals;
using companions::inLine;
using companions::trimSpace;

// Must stay in lower case: names are passed through lower() before they are compared with it.
constexpr const char* kCoreImage = "sing-box.exe";
constexpr const char* kInternetSettings =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Stops every process named sing-box and stays silent when there is none.
constexpr const char* kForceStopCommand =
    "Get-Process -Name sing-box -ErrorAction SilentlyContinue | "
    "Stop-Process -Force -ErrorAction SilentlyContinue";
constexpr std::array<const char*, 3> kCorePorts = {"7890", "7891", "7892"};

std::string errorText(const std::optional<std::string>& error) {
  return error ? *error : "<nil>";
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters because std::tolower is undefined for negative values,
  // which non-ASCII bytes would give as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Keeps empty parts, so "a,,b" gives three and an empty text gives one empty part. The result
// therefore has at least one element, and back() is valid on it.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Unlike split, treats a run of white space as one separator and yields no empty parts, which
// suits netstat's padded columns.
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

bool isDecimal(std::string_view text) { return parseInteger(text).value.has_value(); }

// An output without a quoted row gives an empty name, which equals no image name, so the caller
// then leaves the process alone.
std::string imageNameOf(System& system, const std::string& pid) {
  auto listing = system.run("tasklist", {"/FI", "PID eq " + pid, "/FO", "CSV", "/NH"}, Capture::Stdout);
  return imageNameFromListing(listing.output);
}

}  // namespace

// Only builds names. The log file has to stay directly in logDir, the one folder wmain creates
// before it opens the log.
Paths pathsFor(const std::string& appData) {
  Paths paths;
  using companions::joinPath;
  std::string product = joinPath(appData, "Tolvex");
  paths.logDir = joinPath(product, "logs");
  paths.logFile = joinPath(paths.logDir, "watchdog.log");
  paths.corePath = joinPath(joinPath(joinPath(product, "data"), "sing-box"), kCoreImage);
  return paths;
}

ParsedInteger parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // std::from_chars accepts a leading minus but no plus, so the sign is removed here and only a
    // minus is put back: "+42" is parsed as "42", "-42" as "-42".
    digits.remove_prefix(1);
  }
  auto invalid = [&](const char* why) {
    return ParsedInteger{std::nullopt, "parsing \"" + std::string(text) + "\": " + why};
  };
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return invalid("invalid syntax");
  // Parse with the sign attached so the most negative value still fits.
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // Only digits are left by now, so a failure here means overflow: 9223372036854775807 still fits,
  // 9223372036854775808 does not.
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return invalid("value out of range");
  return ParsedInteger{value, {}};
}

// Text that ends in a line feed yields a last empty line: "a\r\r\nb\r\n" becomes "a", "b" and "".
// Callers have to tolerate empty lines.
std::vector<std::string> splitLines(std::string_view text) {
  auto lines = split(text, '\n');
  for (auto& line : lines) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

std::string imageNameFromListing(std::string_view listing) {
  for (const auto& line : splitLines(listing)) {
    std::string row = trimSpace(line);
    if (row.size() < 2 || row.front() != '"') continue;
    auto close = row.find('"', 1);
    if (close == std::string::npos) continue;
    // For "sing-box.exe","4242" the closing quote is at index 13, so the 12 characters from index
    // 1 are returned.
    return row.substr(1, close - 1);
  }
  return {};
}

bool processAlive(System& system, std::int64_t pid) {
  std::string id = std::to_string(pid);
  auto listing = system.run("tasklist", {"/FI", "PID eq " + id, "/NH"}, Capture::Stdout);
  // A listing that failed says nothing about the process: treat it as gone.
  if (listing.error) return false;
  // The filter has already limited the rows to this PID. Searching for the number rather than for
  // a message keeps the test independent of the Windows display language.
  return listing.output.find(id) != std::string::npos;
}

void findAllSingBoxProcesses(System& system, Log& log) {
  log.write("Поиск всех процессов sing-box:");
  auto byName = system.run("tasklist", {"/FI", "IMAGENAME eq sing-box.exe", "/FO", "CSV"}, Capture::Stdout);
  log.write("Поиск по имени sing-box.exe: " + inLine(byName.output));
  auto all = system.run("tasklist", {"/FO", "CSV"}, Capture::Stdout);
  for (const auto& line : splitLines(all.output)) {
    // Deliberately broad matching is harmless here because the line is only logged:
    // "Processing.exe" would be listed too, but nothing is stopped in this step.
    if (lower(line).find("sing") != std::string::npos) log.write("Найден потенциальный процесс: " + line);
  }
}

void killSingBoxStandard(System& system, Log& log) {
  log.write("Попытка остановки sing-box.exe стандартными методами...");
  auto taskkill = system.run("taskkill", {"/F", "/IM", kCoreImage}, Capture::Combined);
  // taskkill also reports an error when no such process exists, so the error is logged and does
  // not end the clean-up.
  log.write("taskkill результат: " + inLine(taskkill.output) + ", ошибка: " + errorText(taskkill.error));
  auto powershell = system.run(
      "powershell", {"-Command", "Stop-Process -Name sing-box -Force -ErrorAction SilentlyContinue"},
      Capture::Combined);
  log.write("PowerShell результат: " + inLine(powershell.output) + ", ошибка: " + errorText(powershell.error));
}

void killSingBoxByCommandLine(System& system, Log& log, const std::string& corePath) {
  log.write("Поиск и завершение по командной строке, содержащей: " + corePath);
  auto listing = system.run("wmic", {"process", "get", "caption,commandline,processid", "/format:csv"},
                            Capture::Combined);
  if (listing.error) {
    log.write("Ошибка получения командных строк: " + *listing.error);
    return;
  }
  for (const auto& line : splitLines(listing.output)) {
    std::string lowered = lower(line);
    if (lowered.find("sing-box") == std::string::npos && lowered.find("singbox") == std::string::npos) continue;
    log.write("Найдена командная строка с sing-box: " + line);
    // Node,Caption,CommandLine,ProcessId: the command line may hold commas of its own, so the
    // id is the last field and the image name the second.
    auto parts = split(line, ',');
    // The row PC,sing-box.exe,sing-box.exe run -c a,b,4242 splits into five parts: parts[1] is the
    // image name and the last part is 4242, whatever commas lie between them.
    if (parts.size() <= 2) continue;
    std::string pid = trimSpace(parts.back());
    if (pid.empty() || pid == "ProcessId" || !isDecimal(pid)) continue;
    // Another program may merely mention sing-box in its arguments, such as an editor with its
    // configuration open. Its line is logged above, but the image name decides what is stopped.
    if (lower(trimSpace(parts[1])) != kCoreImage) continue;
    log.write("Завершение процесса с PID: " + pid);
    system.run("taskkill", {"/F", "/PID", pid}, Capture::Combined);
  }
}

void killSingBoxByPorts(System& system, Log& log) {
  log.write("Поиск и завершение процессов по известным портам sing-box...");
  auto connections = system.run("netstat", {"-ano"}, Capture::Combined);
  if (connections.error) {
    log.write("Ошибка получения сетевых соединений: " + *connections.error);
    return;
  }
  for (const auto& line : splitLines(connections.output)) {
    for (const char* port : kCorePorts) {
      // The whole line is searched, so a connection whose remote end uses the port matches as
      // well; the image check below sorts out its owner.
      if (line.find(std::string(":") + port) == std::string::npos) continue;
      auto parts = fields(line);
      // A TCP row has five fields: protocol, local address, remote address, state and PID. A UDP
      // row has no state, so its four fields are passed over.
      if (parts.size() <= 4) continue;
      const std::string& pid = parts.back();
      log.write(std::string("Найдено соединение на порту ") + port + " с PID: " + pid);
      // Another program on the same port is left alone.
      if (isDecimal(pid) && lower(imageNameOf(system, pid)) == kCoreImage) {
        system.run("taskkill", {"/F", "/PID", pid}, Capture::Combined);
      }
    }
  }
}

// Runs whether or not the earlier steps succeeded, and ignores its results. The /T switch also
// ends the child processes of sing-box.
void forceKillAllRelatedProcesses(System& system, Log& log) {
  log.write("Агрессивная очистка всех связанных процессов...");
  system.run("wmic", {"process", "where", "name='sing-box.exe'", "delete"}, Capture::Combined);
  system.run("taskkill", {"/F", "/T", "/IM", kCoreImage}, Capture::Combined);
  system.run("powershell", {"-Command", kForceStopCommand}, Capture::Combined);
}

void resetProxySettingsSafely(System& system, Log& log) {
  log.write("Сброс настроек прокси...");
  auto disable = system.run(
      "reg", {"add", kInternetSettings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"},
      Capture::Combined);
  log.write("Отключение прокси: " + inLine(disable.output) + ", ошибка: " + errorText(disable.error));
  // The proxy is switched off before its address is cleared, so it stays off even if this second
  // write fails.
  auto clear = system.run("reg", {"add", kInternetSettings, "/v", "ProxyServer", "/d", "", "/f"},
                          Capture::Combined);
  log.write("Очистка адреса прокси: " + inLine(clear.output) + ", ошибка: " + errorText(clear.error));
  // WinHTTP keeps its own proxy setting, apart from the per-user values written above.
  system.run("netsh", {"winhttp", "reset", "proxy"}, Capture::Combined);
  // 37 and 39: INTERNET_OPTION_REFRESH and INTERNET_OPTION_SETTINGS_CHANGED, so running
  // programs pick up the cleared values.
  system.run("rundll32.exe", {"wininet.dll,InternetSetOptionW", "0", "37"}, Capture::Combined);
  system.run("rundll32.exe", {"wininet.dll,InternetSetOptionW", "0", "39"}, Capture::Combined);
  log.write("Настройки прокси сброшены");
}

void checkSingBoxRunning(System& system, Log& log) {
  auto listing = system.run("tasklist", {"/FI", "IMAGENAME eq sing-box.exe", "/FO", "CSV"}, Capture::Stdout);
  log.write("Результат проверки sing-box: " + inLine(listing.output));
}

// The first listing has to precede the kills, or the log would no longer show what was running.
// The closing check only logs what is left and triggers no further attempt.
void cleanupSingBox(System& system, Log& log, const std::string& corePath) {
  log.write("=== НАЧАЛО ОЧИСТКИ ===");
  findAllSingBoxProcesses(system, log);
  killSingBoxStandard(system, log);
  killSingBoxByCommandLine(system, log, corePath);
  killSingBoxByPorts(system, log);
  forceKillAllRelatedProcesses(system, log);
  resetProxySettingsSafely(system, log);
  log.write("Финальная проверка наличия sing-box процессов:");
  checkSingBoxRunning(system, log);
  log.write("=== ОЧИСТКА ЗАВЕРШЕНА ===");
}

int runWatchdog(const std::vector<std::string>& args, System& system, Log& log,
                const std::string& corePath) {
  if (args.empty()) {
    log.write("Ошибка: нужен PID в качестве аргумента");
    return 1;
  }
  auto parsed = parseInteger(args[0]);
  // An argument such as "12a" ends the program here with status 1, before any process or proxy
  // setting is touched.
  if (!parsed.value) {
    log.write("Ошибка преобразования PID: " + parsed.error);
    return 1;
  }
  std::int64_t pid = *parsed.value;
  log.write("Watchdog запущен для PID: " + std::to_string(pid));
  while (processAlive(system, pid)) system.sleep(1s);
  // Reached at once if the process was already gone at the start, or if the first listing failed.
  log.write("Основной процесс " + std::to_string(pid) + " завершен, начинаем очистку");
  cleanupSingBox(system, log, corePath);
  system.sleep(3s);
  log.write("Watchdog завершает работу");
  return 0;
}

}  // namespace watchdog
