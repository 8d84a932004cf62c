#include "services/cron.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace tolvex::cron {
namespace {

// ---- parsing ---------------------------------------------------------------------------------

struct FieldRule {
  const char* name;
  int min, max;
  const char* const* names;  // three-letter names for min, min+1, ...; null when none
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kWeekdayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Day of week accepts 7 for Sunday as well, as most crons do.
constexpr FieldRule kFields[6] = {
    {"second", 0, 59, nullptr},       {"minute", 0, 59, nullptr},
    {"hour", 0, 23, nullptr},         {"day-of-month", 1, 31, nullptr},
    {"month", 1, 12, kMonthNames},    {"day-of-week", 0, 7, kWeekdayNames},
};

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A value of the field: a number, or a name where the field has names. Empty text on success.
std::string parseValue(std::string_view text, const FieldRule& rule, int& value) {
  if (text.empty()) return "missing value";
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return "not a number: " + quoted(text);
  } else {
    if (!rule.names || text.size() != 3) return "not a number: " + quoted(text);
    int count = rule.max - rule.min + 1 - (rule.names == kWeekdayNames ? 1 : 0);
    value = -1;
    for (int i = 0; i < count; ++i) {
      bool same = true;
      for (int c = 0; c < 3; ++c)
        if (std::toupper(static_cast<unsigned char>(text[c])) != rule.names[i][c]) same = false;
      if (same) value = rule.min + i;
    }
    if (value < 0) return "unknown name " + quoted(text);
  }
  if (value < rule.min || value > rule.max)
    return "value " + std::to_string(value) + " out of range " + std::to_string(rule.min) + "-" +
           std::to_string(rule.max);
  return {};
}

// One field: a list of items. Sets the bits of every matching value; `star` tells whether the
// field is a plain "*" or "?" (for the day rule).
std::string parseField(std::string_view text, const FieldRule& rule, uint64_t& bits, bool& star) {
  bits = 0;
  star = false;
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) return "empty list item";
    auto stepParts = split(item, '/');
    if (stepParts.size() > 2) return "more than one step in " + quoted(item);
    std::string_view range = stepParts[0];
    int step = 1;
    if (stepParts.size() == 2) {
      auto [end, ec] = std::from_chars(stepParts[1].data(), stepParts[1].data() + stepParts[1].size(), step);
      if (stepParts[1].empty() || ec != std::errc() || end != stepParts[1].data() + stepParts[1].size())
        return "bad step " + quoted(stepParts[1]);
      if (step < 1) return "step must be at least 1";
      // A larger step could only ever pick its start value, and would overflow the loop below.
      if (step > rule.max - rule.min + 1)
        return "step " + std::to_string(step) + " is larger than the field's range " + std::to_string(rule.min) +
               "-" + std::to_string(rule.max);
    }
    int from = rule.min, to = rule.max;
    if (range == "*" || range == "?") {
      if (step == 1) star = true;
      if (rule.names == kWeekdayNames) to = 6;  // 7 is Sunday again
    } else {
      auto bounds = split(range, '-');
      if (bounds.size() > 2) return "bad range " + quoted(range);
      if (auto err = parseValue(bounds[0], rule, from); !err.empty()) return err;
      if (bounds.size() == 2) {
        if (auto err = parseValue(bounds[1], rule, to); !err.empty()) return err;
        if (to < from) return "range " + std::string(range) + " runs backwards";
      } else {
        // "a/n" runs from a to the end of the field (Saturday for weekdays)
        to = stepParts.size() == 2 ? (rule.names == kWeekdayNames ? 6 : rule.max) : from;
      }
    }
    for (int v = from; v <= to; v += step) bits |= uint64_t{1} << v;
  }
  if (rule.names == kWeekdayNames && (bits & (uint64_t{1} << 7))) bits = (bits | 1) & 0x7f;
  return {};
}

// Go-style durations: a sequence of decimal numbers, each with a unit ("1h30m", "1.5h", "90s").
std::string parseDuration(std::string_view text, long double& seconds) {
  static const std::pair<std::string_view, long double> units[] = {
      {"ns", 1e-9L}, {"us", 1e-6L}, {"\xC2\xB5s", 1e-6L}, {"\xCE\xBCs", 1e-6L},
      {"ms", 1e-3L}, {"s", 1},      {"m", 60},            {"h", 3600}};
  seconds = 0;
  std::string_view rest = text;
  if (rest == "0") return {};
  if (rest.empty()) return "empty duration";
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '.')) ++n;
    if (n == 0) return "expected a number at " + quoted(rest);
    std::string number(rest.substr(0, n));
    rest.remove_prefix(n);
    size_t u = 0;
    while (u < rest.size() && !std::isdigit(static_cast<unsigned char>(rest[u])) && rest[u] != '.') ++u;
    std::string_view unit = rest.substr(0, u);
    rest.remove_prefix(u);
    if (unit.empty()) return "missing unit after " + quoted(number);
    const long double* factor = nullptr;
    for (const auto& [name, f] : units)
      if (name == unit) factor = &f;
    if (!factor) return "unknown unit " + quoted(unit);
    char* end = nullptr;
    long double value = std::strtold(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return "bad number " + quoted(number);
    seconds += value * *factor;
  }
  return {};
}

Schedule fromFields(uint64_t sec, uint64_t min, uint32_t hour, uint32_t dom, uint16_t month, uint8_t dow,
                    bool anyDay, bool anyWeekday) {
  Schedule s;
  s.seconds = sec;
  s.minutes = min;
  s.hours = hour;
  s.days = dom;
  s.months = month;
  s.weekdays = dow;
  s.anyDay = anyDay;
  s.anyWeekday = anyWeekday;
  return s;
}

constexpr uint32_t kAllHours = (uint32_t{1} << 24) - 1;
constexpr uint32_t kAllDays = ((uint32_t{1} << 31) - 1) << 1;
constexpr uint16_t kAllMonths = ((1u << 12) - 1) << 1;
constexpr uint8_t kAllWeekdays = 0x7f;

ParseResult descriptor(const std::vector<std::string_view>& parts) {
  auto fail = [](std::string e) { return ParseResult{std::nullopt, std::move(e)}; };
  // Second 0, minute 0, hour 0 of the days each descriptor names.
  const std::pair<std::string_view, Schedule> fixed[] = {
      {"@yearly", fromFields(1, 1, 1, 1 << 1, 1 << 1, kAllWeekdays, false, true)},
      {"@annually", fromFields(1, 1, 1, 1 << 1, 1 << 1, kAllWeekdays, false, true)},
      {"@monthly", fromFields(1, 1, 1, 1 << 1, kAllMonths, kAllWeekdays, false, true)},
      {"@weekly", fromFields(1, 1, 1, kAllDays, kAllMonths, 1, true, false)},
      {"@daily", fromFields(1, 1, 1, kAllDays, kAllMonths, kAllWeekdays, true, true)},
      {"@midnight", fromFields(1, 1, 1, kAllDays, kAllMonths, kAllWeekdays, true, true)},
      {"@hourly", fromFields(1, 1, kAllHours, kAllDays, kAllMonths, kAllWeekdays, true, true)},
  };
  for (const auto& [name, schedule] : fixed)
    if (parts[0] == name) {
      if (parts.size() > 1) return fail(std::string(name) + " takes nothing after it");
      return {schedule, {}};
    }
  if (parts[0] != "@every") return fail("unknown descriptor " + quoted(parts[0]));
  if (parts.size() != 2) return fail("@every needs one duration, such as \"@every 1h30m\"");
  long double seconds = 0;
  if (auto err = parseDuration(parts[1], seconds); !err.empty())
    return fail("bad @every duration " + quoted(parts[1]) + ": " + err);
  // Firings happen on whole seconds; a fraction of a second is dropped.
  if (seconds < 1) return fail("@every duration " + quoted(parts[1]) + " is shorter than one second");
  if (seconds > 1e12L) return fail("@every duration " + quoted(parts[1]) + " is too long");
  Schedule s;
  s.every = static_cast<long long>(std::floor(seconds));
  return {s, {}};
}

// ---- calendar ------------------------------------------------------------------------------

struct Wall {
  int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

int weekday(const Wall& w) {
  long long d = daysFromCivil(w.year, w.month, w.day);
  return static_cast<int>(((d % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
}

// Wall-clock time as seconds on a uniform scale (as if the zone never changed its offset).
long long wallSeconds(const Wall& w) {
  return daysFromCivil(w.year, w.month, w.day) * 86400 + w.hour * 3600 + w.minute * 60 + w.second;
}

struct Local {
  Wall wall;
  long offset;  // seconds east of UTC
};

Local localAt(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
#if defined(_WIN32)
  // No tm_gmtoff here: the local wall time read as UTC, less the instant, is the offset.
  std::tm wall = tm;
  const long offset = static_cast<long>(_mkgmtime(&wall) - t);
#else
  const long offset = tm.tm_gmtoff;
#endif
  return {{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}, offset};
}

bool has(uint64_t bits, int v) { return (bits >> v) & 1; }

bool dayMatches(const Schedule& s, const Wall& w) {
  bool dom = has(s.days, w.day), dow = has(s.weekdays, weekday(w));
  return s.anyDay || s.anyWeekday ? dom && dow : dom || dow;
}

bool matches(const Schedule& s, const Wall& w) {
  return has(s.months, w.month) && dayMatches(s, w) && has(s.hours, w.hour) && has(s.minutes, w.minute) &&
         has(s.seconds, w.second);
}

void startOfNextDay(Wall& t) {
  t.hour = t.minute = t.second = 0;
  if (++t.day > daysInMonth(t.year, t.month)) {
    t.day = 1;
    if (++t.month > 12) {
      t.month = 1;
      ++t.year;
    }
  }
}

// The first wall-clock time after `w` that the fields match, on the uniform scale.
std::optional<Wall> nextWall(const Schedule& s, Wall t) {
  const int lastYear = t.year + 5;
  if (++t.second > 59) {
    t.second = 0;
    if (++t.minute > 59) {
      t.minute = 0;
      if (++t.hour > 23) startOfNextDay(t);
    }
  }
  while (t.year <= lastYear) {
    if (!has(s.months, t.month)) {
      t.day = 1;
      t.hour = t.minute = t.second = 0;
      if (++t.month > 12) {
        t.month = 1;
        ++t.year;
      }
    } else if (!dayMatches(s, t)) {
      startOfNextDay(t);
    } else if (!has(s.hours, t.hour)) {
      t.minute = t.second = 0;
      if (++t.hour > 23) startOfNextDay(t);
    } else if (!has(s.minutes, t.minute)) {
      t.second = 0;
      if (++t.minute > 59) {
        t.minute = 0;
        if (++t.hour > 23) startOfNextDay(t);
      }
    } else if (!has(s.seconds, t.second)) {
      if (++t.second > 59) {
        t.second = 0;
        if (++t.minute > 59) {
          t.minute = 0;
          if (++t.hour > 23) startOfNextDay(t);
        }
      }
    } else {
      return t;
    }
  }
  return std::nullopt;
}

// Whether `t` is the second pass of a wall-clock time, after the clock was set back.
bool repeatedTime(time_t t, const Local& here) {
  const Local before = localAt(t - 3 * 3600);
  if (before.offset <= here.offset) return false;
  const Local first = localAt(t - (before.offset - here.offset));
  return wallSeconds(first.wall) == wallSeconds(here.wall);
}

}  // namespace

ParseResult parse(std::string_view expression) {
  auto fields = words(expression);
  if (fields.empty()) return {std::nullopt, "empty cron expression"};
  if (fields[0][0] == '@') return descriptor(fields);
  if (fields.size() != 6)
    return {std::nullopt, "expected 6 fields (second minute hour day-of-month month day-of-week), found " +
                              std::to_string(fields.size()) + " in " + quoted(expression)};
  uint64_t bits[6];
  bool star[6];
  for (int i = 0; i < 6; ++i)
    if (auto err = parseField(fields[i], kFields[i], bits[i], star[i]); !err.empty())
      return {std::nullopt, std::string(kFields[i].name) + " field " + quoted(fields[i]) + ": " + err};
  return {fromFields(bits[0], bits[1], static_cast<uint32_t>(bits[2]), static_cast<uint32_t>(bits[3]),
                     static_cast<uint16_t>(bits[4]), static_cast<uint8_t>(bits[5]), star[3], star[5]),
          {}};
}

std::optional<time_t> next(const Schedule& s, time_t after) {
  if (s.every > 0) return after + s.every;
  const bool everyHour = s.hours == kAllHours;
  time_t t = after + 1;
  // Walk real time, jumping from one matching wall-clock time to the next; the checks after each
  // jump catch the clock changes in between.
  for (int guard = 0; guard < 100000; ++guard) {
    const Local here = localAt(t);
    if (matches(s, here.wall) && (everyHour || !repeatedTime(t, here))) return t;
    const auto target = nextWall(s, here.wall);
    if (!target) return std::nullopt;
    const long long goal = wallSeconds(*target);
    const time_t landing = t + static_cast<time_t>(goal - wallSeconds(here.wall));
    if (wallSeconds(localAt(landing).wall) <= goal) {  // on the mark, or in a repeated hour
      t = landing;
      continue;
    }
    // The clock jumps forward on the way: find the first moment at or past the target.
    time_t lo = t, hi = landing;
    while (hi - lo > 1) {
      time_t mid = lo + (hi - lo) / 2;
      (wallSeconds(localAt(mid).wall) >= goal ? hi : lo) = mid;
    }
    if (wallSeconds(localAt(hi).wall) == goal) {
      t = hi;
      continue;
    }
    return hi;  // the target time was skipped: fire as the clock jumps over it
  }
  return std::nullopt;
}

}  // namespace tolvex::cron
