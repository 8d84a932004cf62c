#pragma once
// Small desktop services: Notify (desktop notifications), GetInterfaces (network interface
// names), GetClipboardText (on the window system's thread) and BrowserOpenURL.
#include <optional>
#include <string>

#include "host.h"
#include "platform/processes.h"
#include "services/flag_result.h"

namespace tolvex {

// Shows a notification through the desktop's notification service; `iconFile` is already resolved.
FlagResult showNotification(const std::string& title, const std::string& message, const std::string& iconFile);

// The system's network interfaces, each name once, in the system's order, joined by "|".
FlagResult interfaceNames();

// The clipboard's text. Window system's thread only; empty with `error` set on failure.
std::optional<std::string> clipboardText(std::string& error);

// The command that opens a web address in the user's browser ("windows" or another os), or
// nothing for what is not a plain http, https or mailto address: links come from outside text.
std::optional<platform::Command> browserCommand(const std::string& os, const std::string& url);

void registerDesktopOperations(Host& host);

}  // namespace tolvex
