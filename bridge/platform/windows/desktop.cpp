// The Windows half of the small desktop services (notifications are the tray icon's balloon:
// tray_view.cpp).
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <set>
#include <vector>

#include "platform/windows/text.h"
#include "services/desktop.h"

namespace tolvex {

// Lists the network interfaces' friendly names and reads the clipboard's text, both converted from
// wide strings by narrow. Names are joined with "|" in the system's order, without empty ones or
// repeats: "Ethernet", "Wi-Fi", "Ethernet" gives "Ethernet|Wi-Fi".
FlagResult interfaceNames() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // On overflow the call writes the needed size into size, and the next round grows the buffer
    // to it. The adapter list can grow in between, hence up to three tries.
    result = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return FlagResult::fail("cannot list the network interfaces: error " + std::to_string(result));
  std::string joined;
  std::set<std::string> seen;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    std::string name = platform::win::narrow(a->FriendlyName ? a->FriendlyName : L"");
    if (!name.empty() && seen.insert(name).second) joined += (joined.empty() ? "" : "|") + name;
  }
  return FlagResult::ok(joined);
}

std::optional<std::string> clipboardText(std::string& error) {
  if (!::OpenClipboard(nullptr)) {
    error = "cannot open the clipboard";
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* text = static_cast<const wchar_t*>(::GlobalLock(data))) {
      // The clipboard owns this memory, so the text is copied before unlocking and closing, and
      // the handle is never freed here.
      out = platform::win::narrow(text);
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  if (!out) error = "the clipboard holds no text";
  return out;
}

}  // namespace tolvex
