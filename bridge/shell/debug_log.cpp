/*
 * Appends time-stamped lines to the debug log, in dev mode only. Both public functions go through
 * one helper, which finds the file, builds the whole text in memory and hands it over in one
 * piece.
 */
#include "shell/debug_log.h"

#include <cstdio>
#include <filesystem>

#include "shell/env.h"
#include "shell/files_util.h"
#include "shell/paths.h"
#include "shell/utf8_path.h"

namespace tolvex {

std::string formatLogLine(const std::tm& t, const std::string& message) {
  // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 2 print as 2024-03.
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return "[" + std::string(stamp) + "] " + message + "\n";
}

namespace {

// One write with O_APPEND per call keeps the lines of concurrent writers whole.
void appendLines(const std::string& prefix, const std::vector<std::string>& messages) {
  auto& env = Environment::get();
  // Outside dev mode, or with no messages, it returns before any directory or file is touched.
  if (!env.devMode() || messages.empty()) return;
  const auto& rec = env.record();
  std::string file = debugLogPath(rec.os, Paths::appData(), rec.basePath);
  if (filesBelowAppData(rec.os) || rec.os == "darwin")
    makeDirs(utf8Text(utf8Path(file).parent_path()));
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string stamp = formatLogLine(local, "");  // "[time] \n"
  // The view drops the newline that formatLogLine() adds but keeps the space after the bracket. It
  // points into stamp, which must stay alive and unchanged.
  const std::string_view head(stamp.data(), stamp.size() - 1);
  std::string text;
  size_t size = 0;
  // The extra 1 is each line's newline, so the text is built without reallocating.
  for (const auto& m : messages) size += head.size() + prefix.size() + m.size() + 1;
  text.reserve(size);
  for (const auto& m : messages) {
    text += head;
    text += prefix;
    text += m;
    text += '\n';
  }
  appendWithSingleWrite(file, text, 0644);
}

}  // namespace

void ForceSaveLog(const std::string& message) { appendLines("", {message}); }

// The lines of one call share one time stamp and go out in one write.
void ForceSaveLogLines(const std::string& prefix, const std::vector<std::string>& messages) {
  appendLines(prefix, messages);
}

}  // namespace tolvex
