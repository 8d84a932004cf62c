// The cron parser and the next firing. In UTC the firing is checked against a slow reference
// that walks the minutes in between; under a zone with daylight-saving changes it must only
// move forward.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "services/cron.h"

using namespace tolvex;

namespace {

bool bit(uint64_t bits, int n) { return (bits >> n) & 1; }

// Month, day, hour and minute of the UTC minute starting at `t`.
bool minuteMatchesUtc(const cron::Schedule& s, time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  const bool dom = bit(s.days, tm.tm_mday), dow = bit(s.weekdays, tm.tm_wday);
  const bool day = s.anyDay || s.anyWeekday ? dom && dow : dom || dow;
  return bit(s.months, tm.tm_mon + 1) && day && bit(s.hours, tm.tm_hour) && bit(s.minutes, tm.tm_min);
}

bool matchesUtc(const cron::Schedule& s, time_t t) { return minuteMatchesUtc(s, t - t % 60) && bit(s.seconds, t % 60); }

// The first matching second after `after` within `limit` seconds, minute by minute.
std::optional<time_t> referenceNext(const cron::Schedule& s, time_t after, time_t limit) {
  for (time_t minute = after - after % 60; minute <= after + limit; minute += 60) {
    if (!minuteMatchesUtc(s, minute)) continue;
    for (int second = 0; second < 60; ++second)
      if (minute + second > after && bit(s.seconds, second)) return minute + second;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The first four bytes pick the start within 2020-2035, the rest is the expression.
  const uint32_t offset = data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
  const time_t after = 1577836800 + static_cast<time_t>(offset % (16u * 366 * 86400));
  const std::string expression(reinterpret_cast<const char*>(data + 4), size - 4);

  const cron::ParseResult parsed = cron::parse(expression);
  FUZZ_CHECK(parsed.schedule.has_value() != !parsed.error.empty());
  if (!parsed.schedule) return 0;
  const cron::Schedule& s = *parsed.schedule;

  setenv("TZ", "UTC0", 1);
  tzset();
  const auto got = cron::next(s, after);
  FUZZ_CHECK(!got || *got > after);
  if (s.every > 0) return 0;
  if (got) FUZZ_CHECK(matchesUtc(s, *got));
  // Three days of minutes is cheap; a firing within them must be the first one.
  const time_t window = 3 * 86400;
  const auto want = referenceNext(s, after, window);
  if (want || (got && *got - after <= window)) FUZZ_CHECK(got == want);

  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  const auto local = cron::next(s, after);
  FUZZ_CHECK(!local || *local > after);
  return 0;
}
