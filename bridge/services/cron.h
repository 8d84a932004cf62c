#pragma once
// Cron expressions with a seconds field, and their firing times in the process's local time.
//   "sec min hour day-of-month month day-of-week", each "*", "?", a value, a range "a-b", a step
//   "*/n", "a/n" or "a-b/n", or a list of those; months and weekdays also by English name.
//   "@yearly" (or "@annually"), "@monthly", "@weekly", "@daily" (or "@midnight"), "@hourly",
//   "@every <duration>" with Go-style durations such as "1h30m" or "90s".
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::cron {

struct Schedule {
  uint64_t seconds = 0;  // bit n set: value n matches
  uint64_t minutes = 0;
  uint32_t hours = 0;
  uint32_t days = 0;     // bits 1-31
  uint16_t months = 0;   // bits 1-12
  uint8_t weekdays = 0;  // bits 0-6, Sunday is 0
  // "*" or "?" in a day field: the other day field decides alone. With both restricted, a day
  // matching either one fires (the classic cron rule).
  bool anyDay = false;
  bool anyWeekday = false;
  long long every = 0;  // seconds between firings for "@every"; the fields above are unused then
};

struct ParseResult {
  std::optional<Schedule> schedule;
  std::string error;  // set when schedule is empty
};

ParseResult parse(std::string_view expression);

// The first firing strictly after `after`, in the process's local time zone (TZ); none when the
// expression matches no date in the next five years (such as "0 0 0 30 2 *").
//
// Daylight-saving changes: a wall-clock time that the clock skips fires once at the moment the
// clock jumps; a wall-clock time that happens twice fires at its first occurrence only, unless
// the expression fires every hour, in which case the repeated hour runs again as it happens.
std::optional<time_t> next(const Schedule& schedule, time_t after);

}  // namespace tolvex::cron
