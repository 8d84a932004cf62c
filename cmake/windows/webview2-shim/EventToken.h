#pragma once
// The one type WebView2.h takes from a Windows SDK header that mingw-w64 does not ship.
typedef struct EventRegistrationToken {
  __int64 value;
} EventRegistrationToken;
