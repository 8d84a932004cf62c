# The development core (tools/devcore) cross-built for 64-bit Windows as sing-box.exe, so that
# Tolvex.exe can run its main job under wine against it. A development tool: no release carries it.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
# Boost and nlohmann-json reach the cross build through TOLVEX_WINDOWS_HEADERS.
include(${CMAKE_CURRENT_LIST_DIR}/windows_deps.cmake)
if(NOT TOLVEX_MINGW_CXX)
  return()
endif()

set(devcore_src ${CMAKE_SOURCE_DIR}/tools/devcore/src)
set(devcore_gen ${CMAKE_BINARY_DIR}/windows-devcore)
file(MAKE_DIRECTORY ${devcore_gen})
find_program(TOLVEX_WINDRES NAMES x86_64-w64-mingw32-windres REQUIRED)
file(CONFIGURE OUTPUT ${devcore_gen}/devcore.rc CONTENT "1 24 \"${CMAKE_CURRENT_LIST_DIR}/windows/devcore.manifest\"\n")
add_custom_command(
  OUTPUT ${devcore_gen}/devcore_res.o
  COMMAND ${TOLVEX_WINDRES} -O coff -i ${devcore_gen}/devcore.rc -o ${devcore_gen}/devcore_res.o
  DEPENDS ${devcore_gen}/devcore.rc ${CMAKE_CURRENT_LIST_DIR}/windows/devcore.manifest
  COMMENT "Compiling the manifest of the Windows development core"
  VERBATIM)

set(TOLVEX_WINDOWS_DEVCORE ${TOLVEX_WINDOWS_DIR}/devcore/sing-box.exe CACHE INTERNAL "The development core for Windows")
file(MAKE_DIRECTORY ${TOLVEX_WINDOWS_DIR}/devcore)
tolvex_windows_executable(devcore_exe
  OUTPUT ${TOLVEX_WINDOWS_DEVCORE}
  SOURCES ${devcore_src}/cli.cpp ${devcore_src}/config.cpp ${devcore_src}/controller.cpp
          ${devcore_src}/json_scan.cpp ${devcore_src}/logging.cpp ${devcore_src}/router.cpp
          ${devcore_src}/tracker.cpp ${devcore_src}/main.cpp ${devcore_src}/api_server.cpp
          ${devcore_src}/proxy.cpp ${devcore_src}/service.cpp
  INCLUDES ${devcore_src} ${TOLVEX_WINDOWS_HEADERS}
  COMPILE_OPTIONS -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW -Wno-mismatched-new-delete
  OBJECTS ${devcore_gen}/devcore_res.o
  LIBS ws2_32 mswsock iphlpapi)
