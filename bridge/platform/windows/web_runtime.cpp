/*
 * Decides whether a WebView2 Runtime is installed by trying the listed registry keys until one
 * holds a usable version, and supplies the text shown when the window cannot start. The two
 * functions share no state and can be called in any order; a key that cannot be opened or read
 * counts as not installed.
 */
#include "platform/windows/web_runtime.h"

#include <windows.h>

#include "platform/windows/text.h"
#include "shell/webview_runtime.h"

namespace tolvex::platform::win {

bool webRuntimeInstalled() {
  for (const std::string& key : kWebView2ClientKeys) {
    // The part before the first backslash picks the root: "HKCU" means the current user, and
    // anything else the local machine.
    const std::string::size_type slash = key.find('\\');
    HKEY root = key.compare(0, slash, "HKCU") == 0 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(root, widen(key.substr(slash + 1)).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened) !=
        ERROR_SUCCESS)
      continue;
    wchar_t version[64] = {};
    // One character is held back from the zeroed buffer, so the value stays terminated even if the
    // registry data is not.
    DWORD size = sizeof version - sizeof(wchar_t);
    DWORD type = 0;
    const LONG read = ::RegQueryValueExW(opened, L"pv", nullptr, &type, reinterpret_cast<BYTE*>(version), &size);
    ::RegCloseKey(opened);
    if (read == ERROR_SUCCESS && type == REG_SZ && version[0] && std::wstring(version) != L"0.0.0.0") return true;
  }
  return false;
}

std::wstring webRuntimeMissingText() {
  if (PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_RUSSIAN)
    return widen(
        "Tolvex не может открыть окно: среда Microsoft Edge WebView2 Runtime не установлена, и установить её "
        "не удалось. Установите WebView2 Runtime с сайта Microsoft и запустите Tolvex снова.");
  return L"Tolvex cannot open its window: the Microsoft Edge WebView2 Runtime is not installed and could not be "
         L"installed. Install the WebView2 Runtime from Microsoft's website and start Tolvex again.";
}

}  // namespace tolvex::platform::win
