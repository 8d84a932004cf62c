// The Windows side of the launcher: commands and the updated program started with
// CreateProcessW, the installer held and its signature checked with WinVerifyTrust, the log below
// APPDATA.
#include <windows.h>
// after windows.h
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>
#include <thread>

#include "launcher.h"
#include "windows_process.h"

namespace {

class WindowsSystem : public launcher::System {
 public:
  launcher::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                              launcher::Capture capture, launcher::WindowState window) override {
    auto result = companions::runProgram(program, args, capture, window);
    // Read in the console's code page, a Cyrillic install location (and taskkill's Russian
    // messages) stay intact in our UTF-8 text.
    result.output = companions::fromConsoleCodePage(result.output);
    return result;
  }

  std::optional<std::string> start(const std::string& program, const std::string& workDir) override {
    std::wstring application = companions::widen(program);
    std::wstring line = companions::widen(companions::quoteArgument(program));
    std::wstring folder = companions::widen(workDir);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A plain start: the program opens its window as it would from the desktop, and inherits
    // no handle of ours.
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &process))
      return companions::systemMessage(GetLastError());
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::nullopt;
  }

  launcher::PathState stat(const std::string& path) override {
    if (GetFileAttributesW(companions::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES)
      return launcher::PathState::Exists;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return launcher::PathState::Missing;
    return launcher::PathState::Unknown;
  }

  void sleep(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }

  std::optional<std::string> holdInstaller(const std::string& path) override {
    path_ = companions::widen(path);
    // Reading is shared (the signature check and the start of the installer read it); writing,
    // deleting and renaming are not, for as long as the handle stays open.
    held_ = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (held_ == INVALID_HANDLE_VALUE) return companions::systemMessage(GetLastError());
    return std::nullopt;
  }

  std::optional<std::string> verifyHeldInstaller() override {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path_.c_str();
    file.hFile = held_;  // the bytes behind our handle are the ones checked
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status == ERROR_SUCCESS) return std::nullopt;
    switch (static_cast<HRESULT>(status)) {
      case TRUST_E_NOSIGNATURE:
      case TRUST_E_SUBJECT_FORM_UNKNOWN:
        return "файл не подписан";
      case TRUST_E_BAD_DIGEST:
        return "файл изменён после подписания";
      default: {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
        return std::string("WinVerifyTrust вернул ") + code;
      }
    }
  }

  void releaseInstaller() override {
    if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
    held_ = INVALID_HANDLE_VALUE;
  }

 private:
  std::wstring path_;
  HANDLE held_ = INVALID_HANDLE_VALUE;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  launcher::Paths paths = launcher::pathsFor(companions::environment(L"APPDATA"));
  companions::createDirectories(paths.logDir);
  companions::FileLog log(companions::openLog(paths.logFile));

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(companions::narrow(argv[i]));
  WindowsSystem system;
  return launcher::runLauncher(args, system, log);
}
