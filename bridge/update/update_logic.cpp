/*
 * Turns the updater's inputs into texts and decisions without touching files, network or clock:
 * times and values come in as arguments. A version check splits both versions at the dots and
 * compares them number by number. The id made from the start time becomes the tag of the log
 * lines, and filterUpdateLogs later picks lines out by the opening of that tag. updateScript
 * assembles a Windows command script line by line, with fill putting the values into place.
 */
#include "update/update_logic.h"

#include <cstdio>
#include <vector>

namespace tolvex {
namespace {

// Empty pieces are kept, so there is one piece more than there are separators: "1..2" gives "1",
// "" and "2", and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// A decimal piece as Go's Atoi reads it; anything else counts as 0.
long long versionPiece(const std::string& piece) {
  // At most 18 digits get through, which a long long can hold, so the sum below cannot overflow.
  if (piece.empty() || piece.size() > 18) return 0;
  size_t i = (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
  if (i == piece.size()) return 0;
  long long v = 0;
  for (; i < piece.size(); ++i) {
    if (piece[i] < '0' || piece[i] > '9') return 0;
    v = v * 10 + (piece[i] - '0');
  }
  return piece[0] == '-' ? -v : v;
}

// Go's printf with only %s and %%.
std::string fill(const std::string& format, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 's') {
        // A %s with no value left prints nothing. Values go straight to the output, so percent
        // signs inside them are not read as format.
        if (next != values.end()) out += *next++;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

std::string stamp(const std::tm& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// The fraction of v / 10^prec without trailing zeros, and the whole part.
std::string fraction(unsigned long long& v, int prec) {
  std::string digits;
  bool print = false;
  // Digits come off the right end, and zeros are dropped until the first other digit. With v =
  // 1500000 and prec = 6, five zeros are skipped and the 5 is kept: the result is ".5" and v is
  // left as 1, the whole part.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

// Pieces compare as numbers, so "1.10.0" is newer than "1.9.0". When all compared pieces are equal
// the answer is false: "1.2.1" is not newer than "1.2", since only two pieces are compared.
bool isNewerVersion(const std::string& current, const std::string& offered) {
  auto a = split(current, '.');
  auto b = split(offered, '.');
  for (size_t i = 0; i < 3 && i < a.size() && i < b.size(); ++i) {
    long long x = versionPiece(a[i]), y = versionPiece(b[i]);
    if (x != y) return y > x;
  }
  return false;
}

std::string updateId(const std::tm& t) {
  char text[40];
  std::snprintf(text, sizeof text, "update_%04d%02d%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string updateTag(const std::string& id) { return "[UPDATE:" + id + "]"; }

std::string installerFileName(const std::string& url) {
  size_t end = url.size();
  while (end > 0 && (url[end - 1] == '/' || url[end - 1] == '\\')) --end;
  size_t start = end;
  while (start > 0 && url[start - 1] != '/' && url[start - 1] != '\\') --start;
  std::string name = url.substr(start, end - start);
  if (name.empty() || name == "." || name == ".." || name.find('%') != std::string::npos)
    return kDefaultInstallerName;
  return name;
}

std::string formatBytes(long long bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  long long div = 1024;
  int exp = 0;
  // For 1048576 bytes n starts at 1024, so the loop runs once and leaves div = 1048576 and exp =
  // 1: "1.0 MiB". A long long brings exp to 5 at most, the last letter of the list.
  for (long long n = bytes / 1024; n >= 1024; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %ciB", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
  return text;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Negating as unsigned is defined even for the smallest long long, whose positive counterpart
  // does not fit the signed type.
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below a second: ns, µs or ms with a fraction.
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // For 3661.5 seconds the fraction is ".5" and u becomes 3661; the remainder 1 gives "1.5s",
    // then u = 61 gives "1m" and u = 1 gives "1h": "1h1m1.5s".
    std::string frac = fraction(u, 9);
    unsigned long long seconds = u % 60;
    u /= 60;
    out = std::to_string(seconds) + frac + "s";
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string criticalLogLine(const std::tm& t, const std::string& tag, const std::string& message) {
  return "[" + stamp(t) + "] " + tag + " CRITICAL: " + message + "\n";
}

std::string updateScript(const ScriptValues& v) {
  std::string name = v.exeName;
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  const std::string& a = v.appData;
  const std::string& id = v.updateId;
  std::string s;
  auto line = [&s](const std::string& text) { s += text + "\n"; };
  line("@echo off");
  // The single ">" starts the log anew; later lines append with ">>". An id from updateId already
  // begins with "update_", so the file is named like "update_update_20250314_093005.log".
  line(fill("echo [%%DATE%% %%TIME%%] Начало процесса обновления > \"%s\\logs\\update_%s.log\"", {a, id}));
  line("");
  line("REM Завершаем приложение");
  line(fill("taskkill /F /IM \"%s\"", {v.exeName}));
  line("timeout /t 3 /nobreak > nul");
  line("");
  line("REM Запускаем установщик");
  line(fill("\"%s\" /S", {v.installer}));
  line(fill("echo [%%DATE%% %%TIME%%] Установщик запущен >> \"%s\\logs\\update_%s.log\"", {a, id}));
  line("timeout /t 15 /nobreak > nul");
  line("");
  line("REM Запускаем обновленное приложение");
  line(fill("echo [%%DATE%% %%TIME%%] Попытка запуска обновленного приложения >> \"%s\\logs\\update_%s.log\"", {a, id}));
  line("");
  line("REM Используем смесь прямых команд и cmd /c для большей надежности");
  line(fill("cd /d \"C:\\Program Files\\%s\"", {name}));
  line(fill("if exist \"%s\" (", {v.exeName}));
  line(fill("    echo [%%DATE%% %%TIME%%] Приложение найдено в Program Files >> \"%s\\logs\\update_%s.log\"", {a, id}));
  // `start` takes a first quoted argument as the window title, so the empty pair is needed for the
  // quoted name to count as the program.
  line(fill("    start \"\" \"%s\"", {v.exeName}));
  line("    goto end");
  line(")");
  line("");
  line(fill("cd /d \"C:\\Program Files (x86)\\%s\"", {name}));
  line(fill("if exist \"%s\" (", {v.exeName}));
  // Inside a bracketed block cmd ends the block at the first bare ")", so the one of "(x86)" is
  // escaped; unescaped, the start and goto below it would run whether the program is there or not.
  line(fill("    echo [%%DATE%% %%TIME%%] Приложение найдено в Program Files (x86^) >> \"%s\\logs\\update_%s.log\"", {a, id}));
  line(fill("    start \"\" \"%s\"", {v.exeName}));
  line("    goto end");
  line(")");
  line("");
  line(fill("echo [%%DATE%% %%TIME%%] Попытка через start %s >> \"%s\\logs\\update_%s.log\"", {name, a, id}));
  line(fill("start %s", {name}));
  line("");
  line(":end");
  line(fill("echo [%%DATE%% %%TIME%%] Процесс обновления завершен >> \"%s\\logs\\update_%s.log\"", {a, id}));
  line("REM Очистка временных файлов через 10 секунд");
  line("timeout /t 10 /nobreak > nul");
  // This comes last because runScript puts the script itself in this folder.
  line(fill("rd /s /q \"%s\"", {v.tempDir}));
  return s;
}

std::string filterUpdateLogs(const std::string& content) {
  auto pieces = split(content, '\n');
  std::string kept;
  bool any = false;
  for (const auto& p : pieces) {
    if (p.find("[UPDATE") != std::string::npos || p.find("обновлен") != std::string::npos ||
        p.find("Обновлен") != std::string::npos) {
      if (any) kept += "\n";
      kept += p;
      any = true;
    }
  }
  if (any) return kept;
  // Pieces are counted, not lines: content that ends in a line feed has an empty last piece, so
  // its last 50 pieces hold 49 lines.
  size_t from = pieces.size() > 50 ? pieces.size() - 50 : 0;
  std::string out;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out += "\n";
    out += pieces[i];
  }
  return out;
}

}  // namespace tolvex
