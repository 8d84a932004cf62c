# The WebView2 SDK for Tolvex.exe's window: one pinned version of the NuGet package, restored once
# per build folder through the machine's `dotnet` client (scripts/webview2-sdk.sh) and checked by
# its SHA-256. Without dotnet or NuGet the program is built as before, without the window, and
# configure says so once. Sets TOLVEX_WEBVIEW2_SDK (the folder) when the SDK is there.
include_guard(GLOBAL)

set(sdk ${CMAKE_BINARY_DIR}/webview2-sdk)
set(failed ${CMAKE_BINARY_DIR}/webview2-sdk.failed)
set(TOLVEX_WEBVIEW2_SDK "")
if(NOT EXISTS ${failed})
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/webview2-sdk.sh ${CMAKE_BINARY_DIR}/webview2-sdk-work ${sdk}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE out
    ERROR_VARIABLE why
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(result EQUAL 0)
    if(out)
      message(STATUS "${out}")
    endif()
    set(TOLVEX_WEBVIEW2_SDK ${sdk})
  else()
    # Remembered, so a build without NuGet says it once and does not try again at every configure;
    # delete the file to try again.
    file(WRITE ${failed} "${why}\n")
    message(WARNING "No WebView2 SDK (${why}): Tolvex.exe is built without its window and runs only "
                    "headless in dev mode. Delete ${failed} and configure again to retry.")
  endif()
endif()
