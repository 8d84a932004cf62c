// The Windows half of the process seam's outer parts: the process list, the close hook's
// terminate-then-kill and the commands run to their end or left running.
#include <windows.h>
#include <tlhelp32.h>

#include <thread>

#include "platform/processes.h"
#include "platform/windows/text.h"

namespace tolvex::platform {

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> out;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    out.push_back({static_cast<long>(entry.th32ProcessID), win::narrow(entry.szExeFile)});
  ::CloseHandle(snapshot);
  return out;
}

bool terminateThenKill(long pid, std::chrono::milliseconds grace) {
  // Windows has no polite signal for a process without a window: the console break is it.
  // stopProcess sends it, waits `grace` and then ends the process.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  ::CloseHandle(h);
  stopProcess(pid, grace);
  return true;
}

}  // namespace tolvex::platform
