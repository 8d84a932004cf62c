// The Windows half of the process seam, run under wine: a child with pipes and an environment of
// its own, its exit code, a process name, code page 54936, the forced end of a process that never
// hears the console break (wine does not deliver it) and an ended child seen as gone. Prints one
// line per check and exits 1 when one failed.
//   exec_probe.exe            the checks
//   exec_probe.exe child ...  the child's modes
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/processes.h"
#include "services/exec_rules.h"

using namespace tolvex;

namespace {

int failures = 0;

void check(bool ok, const std::string& what, const std::string& detail = "") {
  std::printf("%s %s%s%s\n", ok ? "ok" : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string self() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring w(path, n);
  return std::string(w.begin(), w.end());  // the wine test folder is plain ASCII
}

// Runs the probe as a child with both streams on one pipe, through the shared line rules.
std::vector<std::string> runChild(const std::vector<std::string>& args, std::optional<std::vector<std::string>> env,
                                  int& code) {
  platform::Pipe pipe;
  if (auto err = platform::createPipe(pipe)) {
    check(false, "pipe", *err);
    return {};
  }
  auto child = platform::spawnChild({self(), args, std::move(env), pipe.writeEnd, pipe.writeEnd});
  platform::closeHandle(pipe.writeEnd);
  std::vector<std::string> lines;
  if (!child.error.empty()) {
    check(false, "start", child.error);
    platform::closeHandle(pipe.readEnd);
    return lines;
  }
  LineSplitter splitter([&](std::string_view l) { lines.emplace_back(l); });
  char buffer[4096];
  for (long n; (n = platform::readHandle(pipe.readEnd, buffer, sizeof buffer)) > 0;) splitter.feed({buffer, size_t(n)});
  splitter.finish();
  platform::closeHandle(pipe.readEnd);
  code = platform::waitForExit(child.pid).code;
  return lines;
}

// Bytes as they are: the C runtime's text mode would add a "\r" before every "\n".
void put(DWORD which, const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

int childMode(const std::string& mode) {
  if (mode == "lines") {
    put(STD_OUTPUT_HANDLE, "one\r\ntwo\r\n");
    put(STD_ERROR_HANDLE, "from stderr\n");
    return 3;
  }
  if (mode == "env") {
    const char* v = std::getenv("PROBE_VALUE");
    put(STD_OUTPUT_HANDLE, std::string("PROBE_VALUE=") + (v ? v : "") + "\nHAS_SYSTEMROOT=" +
                               (std::getenv("SYSTEMROOT") ? "1" : "0") + "\n");
    return 0;
  }
  if (mode == "sleep") {
    Sleep(60000);
    return 0;
  }
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 2 && std::wstring(argv[1]) == L"child") return childMode(std::string(argv[2], argv[2] + wcslen(argv[2])));

  int code = -1;
  auto lines = runChild({"child", "lines"}, std::nullopt, code);
  check(lines == std::vector<std::string>{"one", "two", "from stderr"} && code == 3, "pipes, line rules and exit code",
        std::to_string(lines.size()) + " lines, exit " + std::to_string(code));

  auto env = childEnvironment("windows", {{"PROBE_VALUE", "given"}}, platform::hostEnvironment(), false);
  lines = runChild({"child", "env"}, env, code);
  check(lines == std::vector<std::string>{"PROBE_VALUE=given", "HAS_SYSTEMROOT=1"}, "environment of its own",
        lines.empty() ? "" : lines[0]);

  auto bare = platform::spawnChild({"no-such-program-anywhere", {}, std::nullopt});
  check(!bare.error.empty(), "a missing program is named", bare.error);

  std::string error;
  std::string name = platform::processName(static_cast<long>(GetCurrentProcessId()), error);
  check(name == "exec_probe.exe", "process name", name + error);
  platform::processName(999999, error);
  check(!error.empty(), "a missing process has no name", error);

  if (IsValidCodePage(54936))
    check(platform::gb18030ToUtf8("\xD6\xD0\xCE\xC4") == "\xE4\xB8\xAD\xE6\x96\x87", "code page 54936");
  else
    std::printf("skip code page 54936: not installed here\n");

  auto sleeper = platform::spawnChild({self(), {"child", "sleep"}, std::nullopt});
  platform::reapWhenDone(sleeper.pid);
  auto stopped = platform::stopProcess(sleeper.pid, std::chrono::milliseconds(1500));
  HANDLE gone = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(sleeper.pid));
  bool ended = !gone || WaitForSingleObject(gone, 0) == WAIT_OBJECT_0;
  if (stopped && stopped->rfind("GenerateConsoleCtrlEvent:", 0) == 0) {
    // Some wine versions refuse the break outright; then nothing may have been forced.
    std::printf("skip stop: %s\n", stopped->c_str());
    check(!ended, "a refused break forces nothing");
    TerminateProcess(gone, 1);
  } else {
    // Windows delivers the break and the child ends (success); wine may force it after the wait.
    check(ended && (!stopped || *stopped == "timeout waiting for process to exit"), "stop", stopped.value_or("ended"));
  }
  if (gone) CloseHandle(gone);
  auto missing = platform::stopProcess(999999, std::chrono::milliseconds(100));
  check(missing.has_value(), "stopping a missing process fails", missing.value_or(""));

  // A child that has ended while its handle is still held (not yet collected) is gone, not running.
  auto shortChild = platform::spawnChild({self(), {"child", "env"}, std::nullopt});
  HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(shortChild.pid));
  check(watch && WaitForSingleObject(watch, 10000) == WAIT_OBJECT_0, "the short child ends");
  if (watch) CloseHandle(watch);
  error.clear();
  platform::processName(shortChild.pid, error);
  check(!error.empty(), "an ended process has no name", error);
  auto endedStop = platform::stopProcess(shortChild.pid, std::chrono::milliseconds(100));
  check(endedStop.has_value() && endedStop->rfind("OpenProcess:", 0) == 0, "stopping an ended process fails as a missing one",
        endedStop.value_or("ended"));
  platform::waitForExit(shortChild.pid);
  return failures ? 1 : 0;
}
