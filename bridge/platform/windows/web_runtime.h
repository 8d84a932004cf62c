#pragma once
// Whether the WebView2 Runtime is there, and what the user is told when it is not.
#include <string>

namespace tolvex::platform::win {

// True when one of the runtime's client keys names an installed version (its "pv" value set
// and not "0.0.0.0"), as Microsoft documents the check.
bool webRuntimeInstalled();

// The message box text for a start without the runtime, in the user's language (Russian or English).
std::wstring webRuntimeMissingText();

}  // namespace tolvex::platform::win
