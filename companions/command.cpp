/*
 * Plain string work for Windows command lines, search paths and program output; whether a file
 * exists is asked of the caller's `isFile`. A lookup splits both variables with splitList, lowers
 * the endings and hands each folder plus name to withExtensions, where the first hit wins.
 * commandLine joins what quoteArgument makes of each part. Nothing is shared between calls.
 */
#include "command.h"

#include <algorithm>
#include <cctype>

namespace companions {
namespace {

// Empty items are dropped, so "C:\a;;C:\b;" gives two folders and callers may use back() on every
// item.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    // Folders in PATH may be quoted.
    item.erase(std::remove(item.begin(), item.end(), '"'), item.end());
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

// The dot must come after the last separator: "C:\v1.2\tool" has no extension, "C:\v1.2\tool.exe"
// has one.
bool hasExtension(const std::string& file) {
  auto dot = file.rfind('.');
  auto separator = file.find_last_of(":\\/");
  return dot != std::string::npos && (separator == std::string::npos || dot > separator);
}

std::optional<std::string> withExtensions(const std::string& file, const std::vector<std::string>& extensions,
                                          const std::function<bool(const std::string&)>& isFile) {
  // A name without an extension is not tried as it stands, even if such a file exists. One with an
  // extension goes first unchanged, then with each ending appended.
  if (hasExtension(file) && isFile(file)) return file;
  for (const auto& extension : extensions) {
    if (isFile(file + extension)) return file + extension;
  }
  return std::nullopt;
}

}  // namespace

std::string quoteArgument(const std::string& arg) {
  // An empty argument needs its quotes, otherwise it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: double them there, and escape the quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quoteArgument(program);
  for (const auto& arg : args) line += " " + quoteArgument(arg);
  return line;
}

std::optional<std::string> findProgram(const std::string& name, const std::string& pathVariable,
                                       const std::string& pathExtVariable,
                                       const std::function<bool(const std::string&)>& isFile) {
  auto extensions = splitList(pathExtVariable.empty() ? ".com;.exe;.bat;.cmd" : pathExtVariable);
  for (auto& extension : extensions) {
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  // A colon or slash marks a path, so the search folders are skipped and just the endings are
  // tried.
  if (name.find_first_of(":\\/") != std::string::npos) return withExtensions(name, extensions, isFile);
  for (const auto& dir : splitList(pathVariable)) {
    bool separated = dir.back() == '\\' || dir.back() == '/';
    if (auto found = withExtensions(dir + (separated ? "" : "\\") + name, extensions, isFile)) return found;
  }
  return std::nullopt;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  std::string head = dir;
  while (!head.empty() && (head.back() == '\\' || head.back() == '/')) head.pop_back();
  if (head.empty()) return name;
  return head + "\\" + name;
}

std::string trimSpace(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string inLine(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  return std::string(output);
}

}  // namespace companions
