// Log lines in sing-box's two shapes. The "std" logger writes
// "LEVEL[SSSS] message" for fatal errors and deprecation notes whatever the
// configuration says; the box logger follows the `log` section.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devcore {

// Lower values are more severe, as in sing-box.
enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// trace|debug|info|warn|warning|error|fatal|panic
std::optional<Level> parse_level(std::string_view text);
std::string_view level_word(Level level);  // "INFO"
std::string_view level_name(Level level);  // "info"

using Clock = std::chrono::system_clock;

// "-0700 2006-01-02 15:04:05" in the local time zone.
std::string local_timestamp(Clock::time_point t);
// Go's RFC3339Nano: trailing zeros of the fraction dropped, "Z" for UTC.
std::string rfc3339_nano(Clock::time_point t);

// sing's format.Seconds as shipped with 1.11: the hundredths are printed and
// then their last digit again ("0.122" for 0.12 s). The program must not
// trust the number, so we keep the oddity rather than hide it.
std::string singbox_seconds(double seconds);

// "FATAL[0000] message"; `color` wraps the level word the way sing-box does
// without --disable-color.
std::string std_line(Level level, std::int64_t seconds_since_start, std::string_view message, bool color);

struct BoxLogFormat {
  bool timestamp = false;
  bool color = false;
  bool file = false;  // file output: no colour, no [SSSS]
};
std::string box_line(const BoxLogFormat& format, Level level, Clock::time_point now, std::int64_t seconds_since_base,
                     std::string_view message);

// "[3374184063 12ms] " in front of connection-scoped messages.
std::string connection_prefix(std::uint32_t id, std::chrono::milliseconds age, bool color);

// The box logger: filters by level, formats, and hands lines to a sink.
// Observers (the controller's /logs stream) see every entry that passes the
// level, without level word or timestamp.
class BoxLogger {
 public:
  using Sink = std::function<void(const std::string& line)>;
  using Observer = std::function<void(Level, const std::string& message)>;

  BoxLogger(bool disabled, Level level, BoxLogFormat format, Sink sink);

  void log(Level level, std::string_view message);
  bool enabled(Level level) const { return !disabled_ && level <= level_; }
  Level level() const { return level_; }
  bool color() const { return format_.color; }

  int subscribe(Observer observer);
  void unsubscribe(int id);

 private:
  bool disabled_;
  Level level_;
  BoxLogFormat format_;
  Sink sink_;
  Clock::time_point base_ = Clock::now();
  std::mutex mutex_;
  int next_id_ = 1;
  std::vector<std::pair<int, Observer>> observers_;
};

}  // namespace devcore
