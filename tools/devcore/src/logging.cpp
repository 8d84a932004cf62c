/*
 * Turns levels, times and messages into log lines and passes them on. The free functions build
 * text from their arguments and the local time zone, while BoxLogger adds the state: a level
 * filter, a sink for finished lines and a list of observers. BoxLogger::log filters first, formats
 * through box_line, writes to the sink and then gives observers the bare message. One mutex covers
 * the sink call and the observer list.
 */
#include "logging.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace devcore {

namespace {

// Both tables are indexed by the numeric value of Level, so their order must follow the enum, and
// the loop bound in parse_level must follow their length.
constexpr std::string_view kWords[] = {"PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[36m";
    default:
      return "\x1b[37m";
  }
}

std::string colored_word(Level level, bool color) {
  std::string word(level_word(level));
  if (!color) return word;
  return std::string(level_color(level)) + word + "\x1b[0m";
}

std::string four_digits(std::int64_t seconds) {
  char buf[32];
  // At least four digits: 12 gives [0012] and 12345 gives [12345]. Negative values become 0, since
  // the system clock can be set back after the start.
  std::snprintf(buf, sizeof buf, "[%04lld]", static_cast<long long>(std::max<std::int64_t>(seconds, 0)));
  return buf;
}

std::tm local_tm(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  // This variant fills the caller's struct instead of a shared static one, so threads can log at
  // the same time.
  localtime_r(&tt, &tm);
#endif
  return tm;
}

// Seconds east of UTC at that moment.
long utc_offset([[maybe_unused]] Clock::time_point t, const std::tm& tm) {
#ifdef _WIN32
  // Windows' struct tm has no offset: read the local fields back as if they were UTC.
  std::tm copy = tm;
  // If the local clock reads 14:00 when it is 12:00 UTC, the difference is 7200 seconds.
  return static_cast<long>(_mkgmtime(&copy) - Clock::to_time_t(t));
#else
  return tm.tm_gmtoff;
#endif
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  // Matching is exact and in lower case; "warning" is the one alias, and "INFO" gives nullopt.
  if (text == "warning") return Level::Warn;
  for (int i = 0; i < 7; ++i) {
    if (text == kNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string_view level_word(Level level) { return kWords[static_cast<int>(level)]; }
std::string_view level_name(Level level) { return kNames[static_cast<int>(level)]; }

std::string local_timestamp(Clock::time_point t) {
  std::tm tm = local_tm(t);
  char buf[64];
#ifdef _WIN32
  // The Windows runtime's %z is the zone's name, not its offset.
  long off = utc_offset(t, tm);
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that the remainder cannot print a second one: -12600 gives
  // "-0330".
  off = off < 0 ? -off : off;
  int n = std::snprintf(buf, sizeof buf, "%c%02ld%02ld ", sign, off / 3600, (off % 3600) / 60);
  std::strftime(buf + n, sizeof buf - n, "%Y-%m-%d %H:%M:%S", &tm);
#else
  std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S", &tm);
#endif
  return buf;
}

std::string rfc3339_nano(Clock::time_point t) {
  std::tm tm = local_tm(t);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  std::string out = head;
  // Whole seconds carry no fraction. The test also ensures a nonzero digit, which stops the
  // trimming loop below before the dot: 120000000 becomes ".12".
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = utc_offset(t, tm);
  if (off == 0) return out + "Z";
  char zone[32];
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

std::string singbox_seconds(double seconds) {
  auto whole = static_cast<long long>(seconds);
  auto hundredths = static_cast<long long>(seconds * 100);
  return std::to_string(whole) + "." + std::to_string(hundredths % 100) + std::to_string(hundredths % 10);
}

std::string std_line(Level level, std::int64_t seconds_since_start, std::string_view message, bool color) {
  return colored_word(level, color) + four_digits(seconds_since_start) + " " + std::string(message);
}

std::string box_line(const BoxLogFormat& format, Level level, Clock::time_point now, std::int64_t seconds_since_base,
                     std::string_view message) {
  // Colour codes are kept out of files even when colour is on.
  bool color = format.color && !format.file;
  if (format.timestamp) {
    return local_timestamp(now) + " " + colored_word(level, color) + " " + std::string(message);
  }
  if (format.file) return std::string(level_word(level)) + " " + std::string(message);
  return colored_word(level, color) + four_digits(seconds_since_base) + " " + std::string(message);
}

std::string connection_prefix(std::uint32_t id, std::chrono::milliseconds age, bool color) {
  std::string age_text;
  auto ms = age.count();
  if (ms < 1000) {
    age_text = std::to_string(ms) + "ms";
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fs", static_cast<double>(ms) / 1000.0);
    age_text = buf;
  }
  std::string id_text = std::to_string(id);
  // Maps the id to palette entries 16 to 230, past the 16 basic terminal colours. The same id
  // gives the same colour, so id 1000 shows in 156 on each of its lines.
  if (color) id_text = "\x1b[38;5;" + std::to_string(id % 215 + 16) + "m" + id_text + "\x1b[0m";
  return "[" + id_text + " " + age_text + "] ";
}

BoxLogger::BoxLogger(bool disabled, Level level, BoxLogFormat format, Sink sink)
    : disabled_(disabled), level_(level), format_(format), sink_(std::move(sink)) {}

void BoxLogger::log(Level level, std::string_view message) {
  if (!enabled(level)) return;
  auto now = Clock::now();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - base_).count();
  std::string line = box_line(format_, level, now, seconds, message);
  // Observers are copied under the lock and called after it is released, so one may subscribe,
  // unsubscribe or log without deadlocking. In return, an observer can still receive a message
  // just after unsubscribe returns. The sink runs under the lock, which keeps lines whole and in
  // turn, so it must not call back into this logger.
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mutex_);
    if (sink_) sink_(line);
    for (auto& [id, o] : observers_) observers.push_back(o);
  }
  std::string text(message);
  for (auto& o : observers) o(level, text);
}

int BoxLogger::subscribe(Observer observer) {
  std::lock_guard lock(mutex_);
  int id = next_id_++;
  observers_.emplace_back(id, std::move(observer));
  return id;
}

void BoxLogger::unsubscribe(int id) {
  std::lock_guard lock(mutex_);
  // An unknown id removes nothing.
  std::erase_if(observers_, [id](const auto& p) { return p.first == id; });
}

}  // namespace devcore
