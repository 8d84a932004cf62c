/*
 * Tests the schedule parser and the search for the next firing time. Each case parses an
 * expression, asks for the first firing strictly after a given moment and compares it as text with
 * the UTC offset included. The local time zone is a setting of the whole process, so each test
 * that depends on it holds a guard that sets the zone and puts it back. Refused expressions are
 * checked by their exact error text.
 */
#include "services/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace tolvex;

namespace {

// Sets the process's time zone for one test and restores it afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The text is copied at once because the pointer from getenv may stop being valid when setenv
    // changes the variable.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // An unset TZ and an empty one mean different things to the C library (the system's zone and
    // UTC), so the guard remembers whether there was a value.
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// New York's rules written out, so the test needs no time-zone database: in 2026 the clocks
// go forward on 8 March at 02:00 and back on 1 November at 02:00.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// "2026-03-08 03:00:00 -0400" <-> seconds since the epoch.
time_t at(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S %z", &tm);
  EXPECT_TRUE(end && *end == 0) << text;
  // Read the offset before calling timegm, which normalises the structure it is given and may
  // overwrite this field.
  long offset = tm.tm_gmtoff;
  // timegm takes the fields as UTC and ignores the offset, so it is subtracted here. For
  // "2026-03-08 03:00:00 -0400" timegm yields 03:00 UTC, and taking away -4 hours gives the right
  // moment, 07:00 UTC.
  return timegm(&tm) - offset;
}

std::string show(std::optional<time_t> t) {
  if (!t) return "never";
  std::tm tm{};
  // Uses the process's time zone, so the test's ZoneGuard must still be alive. The offset is
  // printed because in autumn 01:30 -0400 and 01:30 -0500 are different moments with the same
  // clock reading.
  localtime_r(&*t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

struct NextCase {
  const char* expression;
  const char* after;
  const char* want;
};

void checkNext(const NextCase& c) {
  auto parsed = cron::parse(c.expression);
  // A failed ASSERT leaves only this helper, so the remaining cases of the table still run.
  ASSERT_TRUE(parsed.schedule) << c.expression << ": " << parsed.error;
  EXPECT_EQ(show(cron::next(*parsed.schedule, at(c.after))), c.want) << c.expression << " after " << c.after;
}

}  // namespace

TEST(Cron, NextFiringInUtc) {
  ZoneGuard zone("UTC0");
  // The result is always later than the given moment, even if that moment matches. "30 5/20" fires
  // at minutes 5, 25 and 45, so from 10:25:30 the next is 10:45:30. With both day fields
  // restricted, "10 * MON" from Thursday 1 January gives Monday the 5th and then Saturday the
  // 10th. Day-of-week 7 is Sunday. "@every 1.5s" loses its fraction and fires after one second.
  const NextCase cases[] = {
      {"*/15 * * * * *", "2026-01-01 10:00:14 +0000", "2026-01-01 10:00:15 +0000"},
      {"*/15 * * * * *", "2026-01-01 10:00:45 +0000", "2026-01-01 10:01:00 +0000"},
      {"30 5/20 * * * *", "2026-01-01 10:25:30 +0000", "2026-01-01 10:45:30 +0000"},
      // a step as wide as its field picks the start value only
      {"5/60 * * * * *", "2026-01-01 10:00:05 +0000", "2026-01-01 10:01:05 +0000"},
      {"59 59 23 31 12 *", "2026-12-31 23:59:59 +0000", "2027-12-31 23:59:59 +0000"},
      // month ends: months without a 31st are skipped
      {"0 0 0 31 * *", "2026-01-31 00:00:00 +0000", "2026-03-31 00:00:00 +0000"},
      {"0 0 0 31 * *", "2026-03-31 00:00:00 +0000", "2026-05-31 00:00:00 +0000"},
      // leap days
      {"0 0 12 29 2 *", "2026-01-01 00:00:00 +0000", "2028-02-29 12:00:00 +0000"},
      {"0 0 12 29 2 *", "2028-02-29 12:00:00 +0000", "2032-02-29 12:00:00 +0000"},
      {"0 0 0 * 2 *", "2028-02-28 00:00:00 +0000", "2028-02-29 00:00:00 +0000"},
      {"0 0 0 * 2 *", "2027-02-28 00:00:00 +0000", "2028-02-01 00:00:00 +0000"},
      {"0 0 0 30 2 *", "2026-01-01 00:00:00 +0000", "never"},
      // weekdays, names, and the rule for two restricted day fields (either one fires)
      {"0 0 9 * * MON-FRI", "2026-01-02 09:00:00 +0000", "2026-01-05 09:00:00 +0000"},
      {"0 0 9 ? * sat,SUN", "2026-01-02 09:00:00 +0000", "2026-01-03 09:00:00 +0000"},
      {"0 0 0 * * 7", "2026-01-01 00:00:00 +0000", "2026-01-04 00:00:00 +0000"},
      {"0 0 0 10 * MON", "2026-01-01 00:00:00 +0000", "2026-01-05 00:00:00 +0000"},
      {"0 0 0 10 * MON", "2026-01-05 00:00:00 +0000", "2026-01-10 00:00:00 +0000"},
      {"0 0 0 1 JAN-MAR/2 *", "2026-01-01 00:00:00 +0000", "2026-03-01 00:00:00 +0000"},
      {"0 0 0 1 JAN-MAR/2 *", "2026-03-01 00:00:00 +0000", "2027-01-01 00:00:00 +0000"},
      // descriptors
      {"@yearly", "2026-06-01 00:00:00 +0000", "2027-01-01 00:00:00 +0000"},
      {"@annually", "2026-12-31 23:59:59 +0000", "2027-01-01 00:00:00 +0000"},
      {"@monthly", "2026-01-31 10:00:00 +0000", "2026-02-01 00:00:00 +0000"},
      {"@weekly", "2026-01-01 00:00:00 +0000", "2026-01-04 00:00:00 +0000"},
      {"@daily", "2026-02-28 23:59:59 +0000", "2026-03-01 00:00:00 +0000"},
      {"@midnight", "2026-02-28 00:00:00 +0000", "2026-03-01 00:00:00 +0000"},
      {"@hourly", "2026-01-01 10:59:59 +0000", "2026-01-01 11:00:00 +0000"},
      {"@every 1h30m", "2026-01-01 23:00:00 +0000", "2026-01-02 00:30:00 +0000"},
      {"@every 1.5s", "2026-01-01 23:00:00 +0000", "2026-01-01 23:00:01 +0000"},
      {"  @every   90s ", "2026-01-01 23:00:00 +0000", "2026-01-01 23:01:30 +0000"},
  };
  for (const auto& c : cases) checkNext(c);
}

TEST(Cron, NextFiringAcrossDaylightSavingChanges) {
  ZoneGuard zone(kNewYork);
  // Converting to UTC makes the cases easy to check. On 8 March 01:59:59 -0500 is followed by
  // 03:00:00 -0400, which is 07:00 UTC. On 1 November 01:30 -0400 is 05:30 UTC; half an hour later
  // it is 06:00 UTC, shown as 01:00 -0500, so the wall clock runs back while time moves on.
  // "@every 1h" from the same start gives 06:30 UTC, shown as 01:30 -0500.
  const NextCase cases[] = {
      // Spring: 02:00-02:59 never happens on 8 March. A time in it fires as the clock jumps, once.
      {"0 30 2 * * *", "2026-03-07 02:30:00 -0500", "2026-03-08 03:00:00 -0400"},
      {"0 30 2 * * *", "2026-03-08 03:00:00 -0400", "2026-03-09 02:30:00 -0400"},
      {"0 */20 * * * *", "2026-03-08 01:40:00 -0500", "2026-03-08 03:00:00 -0400"},
      {"0 */20 * * * *", "2026-03-08 03:00:00 -0400", "2026-03-08 03:20:00 -0400"},
      {"0 0 4 * * *", "2026-03-08 01:00:00 -0500", "2026-03-08 04:00:00 -0400"},
      {"@daily", "2026-03-08 00:00:00 -0500", "2026-03-09 00:00:00 -0400"},
      // Autumn: 01:00-01:59 happens twice on 1 November. A fixed time fires once...
      {"0 30 1 * * *", "2026-11-01 01:30:00 -0400", "2026-11-02 01:30:00 -0500"},
      {"0 */20 1 * * *", "2026-11-01 01:40:00 -0400", "2026-11-02 01:00:00 -0500"},
      // ...while an expression for every hour follows the clock through the repeated hour.
      {"0 */30 * * * *", "2026-11-01 01:30:00 -0400", "2026-11-01 01:00:00 -0500"},
      {"0 */30 * * * *", "2026-11-01 01:00:00 -0500", "2026-11-01 01:30:00 -0500"},
      {"0 */30 * * * *", "2026-11-01 01:30:00 -0500", "2026-11-01 02:00:00 -0500"},
      {"@daily", "2026-11-01 00:00:00 -0400", "2026-11-02 00:00:00 -0500"},
      // "@every" counts real time, whatever the wall clock does.
      {"@every 1h", "2026-11-01 01:30:00 -0400", "2026-11-01 01:30:00 -0500"},
      {"@every 1h", "2026-03-08 01:30:00 -0500", "2026-03-08 03:30:00 -0400"},
  };
  for (const auto& c : cases) checkNext(c);
}

TEST(Cron, RefusedExpressions) {
  // Field errors name the field, quote its text and then give the cause. A step of 2147483647
  // still fits a 32-bit number, so it is refused for exceeding the field's range, while
  // 99999999999 does not fit and is called a bad step. For "@every", a bare 0 needs no unit and
  // fails as too short, but a bare 10 fails for its missing unit.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty cron expression"},
      {"   ", "empty cron expression"},
      {"* * * * *",
       "expected 6 fields (second minute hour day-of-month month day-of-week), found 5 in \"* * * * *\""},
      {"0 * * * * * 2026",
       "expected 6 fields (second minute hour day-of-month month day-of-week), found 7 in \"0 * * * * * 2026\""},
      {"60 * * * * *", "second field \"60\": value 60 out of range 0-59"},
      {"0 0 24 * * *", "hour field \"24\": value 24 out of range 0-23"},
      {"0 0 0 0 * *", "day-of-month field \"0\": value 0 out of range 1-31"},
      {"0 0 0 * 13 *", "month field \"13\": value 13 out of range 1-12"},
      {"0 0 0 * * 8", "day-of-week field \"8\": value 8 out of range 0-7"},
      {"0 0 0 * FOO *", "month field \"FOO\": unknown name \"FOO\""},
      {"0 0 0 * * MONDAY", "day-of-week field \"MONDAY\": not a number: \"MONDAY\""},
      {"x * * * * *", "second field \"x\": not a number: \"x\""},
      {"*/0 * * * * *", "second field \"*/0\": step must be at least 1"},
      {"*/a * * * * *", "second field \"*/a\": bad step \"a\""},
      {"5/2147483647 * * * * *", "second field \"5/2147483647\": step 2147483647 is larger than the field's range 0-59"},
      {"0 0 0 * * */9", "day-of-week field \"*/9\": step 9 is larger than the field's range 0-7"},
      {"*/99999999999 * * * * *", "second field \"*/99999999999\": bad step \"99999999999\""},
      {"5-1 * * * * *", "second field \"5-1\": range 5-1 runs backwards"},
      {"1,,2 * * * * *", "second field \"1,,2\": empty list item"},
      {"1-2-3 * * * * *", "second field \"1-2-3\": bad range \"1-2-3\""},
      {"@fortnightly", "unknown descriptor \"@fortnightly\""},
      {"@daily 5", "@daily takes nothing after it"},
      {"@every", "@every needs one duration, such as \"@every 1h30m\""},
      {"@every 10x", "bad @every duration \"10x\": unknown unit \"x\""},
      {"@every 10", "bad @every duration \"10\": missing unit after \"10\""},
      {"@every 500ms", "@every duration \"500ms\" is shorter than one second"},
      {"@every 0", "@every duration \"0\" is shorter than one second"},
  };
  for (const auto& [expression, want] : cases) {
    auto parsed = cron::parse(expression);
    // A refusal must leave the schedule empty as well as set the error, since callers look at the
    // schedule to tell the outcomes apart.
    EXPECT_FALSE(parsed.schedule) << expression;
    EXPECT_EQ(parsed.error, want) << expression;
  }
}
