# Tolvex.exe: the main program cross-built for 64-bit Windows from the host's own sources, with
# bridge/platform/windows/ filling the seams. Without the WebView2 SDK (TOLVEX_WEBVIEW2 off) it
# has no window and runs only headless in dev mode (--dev --serve --no-window).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/windows_deps.cmake)

set(TOLVEX_PRODUCT Tolvex)
set(TOLVEX_PRODUCT_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(TOLVEX_FILE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
string(REPLACE "." "," TOLVEX_VERSION_COMMAS ${TOLVEX_FILE_VERSION})
set(win_gen ${CMAKE_BINARY_DIR}/windows-main)
file(MAKE_DIRECTORY ${win_gen})

# Manifest, icon and version information through windres.
set(TOLVEX_MANIFEST ${win_gen}/Tolvex.manifest)
set(TOLVEX_ICON ${CMAKE_SOURCE_DIR}/frontend/public/favicon.ico)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/tolvex.manifest.in ${TOLVEX_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/tolvex.rc.in ${win_gen}/Tolvex.rc @ONLY)
find_program(TOLVEX_WINDRES NAMES x86_64-w64-mingw32-windres REQUIRED)
set(TOLVEX_WINDOWS_RES_OBJECT ${win_gen}/Tolvex_res.o)
add_custom_command(
  OUTPUT ${win_gen}/Tolvex_res.o
  COMMAND ${TOLVEX_WINDRES} -O coff -i ${win_gen}/Tolvex.rc -o ${win_gen}/Tolvex_res.o
  DEPENDS ${win_gen}/Tolvex.rc ${TOLVEX_MANIFEST} ${TOLVEX_ICON}
  COMMENT "Compiling the Windows resources of Tolvex.exe"
  VERBATIM)

set(bridge_dir ${CMAKE_SOURCE_DIR}/bridge)
file(GLOB TOLVEX_WINDOWS_MAIN_SOURCES CONFIGURE_DEPENDS
  ${bridge_dir}/app.cpp ${bridge_dir}/channel.cpp ${bridge_dir}/host.cpp ${bridge_dir}/operations.cpp
  ${bridge_dir}/worker_pool.cpp ${bridge_dir}/serve_mode.cpp
  ${bridge_dir}/shell/*.cpp ${bridge_dir}/services/*.cpp ${bridge_dir}/api/*.cpp ${bridge_dir}/update/*.cpp
  ${bridge_dir}/platform/windows/*.cpp)
# Its Windows half is platform/windows/local_server.cpp.
list(FILTER TOLVEX_WINDOWS_MAIN_SOURCES EXCLUDE REGEX "services/local_server\\.cpp$")
list(PREPEND TOLVEX_WINDOWS_MAIN_SOURCES ${CMAKE_SOURCE_DIR}/main.cpp)
list(APPEND TOLVEX_WINDOWS_MAIN_SOURCES ${CMAKE_BINARY_DIR}/bridge/build_settings_data.cpp)

# tolvex_windows_main(<target> OUTPUT <file.exe> [CORE_DIR <dir>] [REUSE_OBJECTS_OF <target>])
# The main program carrying the interface's files and the programs it extracts (watchdog,
# launcher, the sing-box builds below CORE_DIR, by default resources/sing-box) in one
# compiled-in set. Tests link it again with fixture cores, reusing the program's objects.
function(tolvex_windows_main target)
  cmake_parse_arguments(M "" "OUTPUT;CORE_DIR;REUSE_OBJECTS_OF" "" ${ARGN})
  set(reuse)
  if(M_REUSE_OBJECTS_OF)
    set(reuse REUSE_OBJECTS_OF ${M_REUSE_OBJECTS_OF})
  endif()
  set(core_dir)
  if(M_CORE_DIR)
    set(core_dir CORE_DIR ${M_CORE_DIR})
  endif()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}.gen)
  file(MAKE_DIRECTORY ${gen})
  tolvex_windows_resource_folder(${target} resources stamp ${core_dir})
  tolvex_embed(${gen}/embedded_files.cpp tolvex::kEmbeddedFiles
    DIRS frontend/dist=${FRONTEND_DIST} resources=${resources}
    DEPENDS frontend_dist ${FRONTEND_STAMP} ${stamp})
  set(prefix ${TOLVEX_WINDOWS_DEPS_PREFIX})
  tolvex_windows_executable(${target}
    OUTPUT ${M_OUTPUT}
    SOURCES ${TOLVEX_WINDOWS_MAIN_SOURCES}
    ${reuse}
    DATA_SOURCES ${gen}/embedded_files.cpp
    INCLUDES ${bridge_dir} ${CMAKE_SOURCE_DIR} ${TOLVEX_WINDOWS_HEADERS} ${prefix}/include
    COMPILE_OPTIONS -DCURL_STATICLIB -DTOLVEX_BUILD_MODE=\"${TOLVEX_BUILD_MODE}\"
                    -include ${bridge_dir}/platform/windows/posix_compat.h -Wno-unused-parameter
    DEPENDS ${TOLVEX_WINDOWS_DEPS_STAMP}
    OBJECTS ${TOLVEX_WINDOWS_RES_OBJECT}
    # GUI subsystem: no console window opens.
    LINK_OPTIONS -mwindows ${prefix}/lib/libcurl.a ${prefix}/lib/libyaml-cpp.a ${prefix}/lib/libzip.a
                 ${prefix}/lib/libmaxminddb.a /usr/x86_64-w64-mingw32/lib/libz.a
    LIBS ws2_32 mswsock iphlpapi crypt32 bcrypt advapi32 normaliz winmm secur32 wintrust ole32 shell32 user32)
endfunction()

tolvex_windows_main(Tolvex_exe OUTPUT ${TOLVEX_WINDOWS_DIR}/Tolvex.exe)

include(${CMAKE_CURRENT_LIST_DIR}/windows_installer.cmake)
