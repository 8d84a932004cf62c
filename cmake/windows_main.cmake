# Tolvex.exe: the main program cross-built for 64-bit Windows from the host's own sources, with
# bridge/platform/windows/ filling the seams. With the WebView2 SDK (cmake/webview2_sdk.cmake) it
# has its window (TOLVEX_WEBVIEW2) and WebView2Loader.dll lies beside it; without the SDK it has
# no window and runs only headless in dev mode (--dev --serve --no-window).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/windows_deps.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/webview2_sdk.cmake)

set(TOLVEX_PRODUCT Tolvex)
set(win_gen ${CMAKE_BINARY_DIR}/windows-main)
file(MAKE_DIRECTORY ${win_gen})
set(TOLVEX_MANIFEST ${win_gen}/Tolvex.manifest)
set(TOLVEX_ICON ${CMAKE_SOURCE_DIR}/frontend/public/favicon.ico)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/tolvex.manifest.in ${TOLVEX_MANIFEST} @ONLY)
find_program(TOLVEX_WINDRES NAMES x86_64-w64-mingw32-windres REQUIRED)

# tolvex_windows_version(<version> <prefix>)
# The version texts of a program version "major.minor": <prefix>_PRODUCT_VERSION ("1.1"),
# <prefix>_FILE_VERSION ("1.1.0.0") and <prefix>_VERSION_COMMAS ("1,1,0,0").
function(tolvex_windows_version version prefix)
  string(REPLACE "." ";" pieces "${version}.0.0.0")
  list(SUBLIST pieces 0 4 pieces)
  list(JOIN pieces "." file_version)
  list(JOIN pieces "," commas)
  set(${prefix}_PRODUCT_VERSION ${version} PARENT_SCOPE)
  set(${prefix}_FILE_VERSION ${file_version} PARENT_SCOPE)
  set(${prefix}_VERSION_COMMAS ${commas} PARENT_SCOPE)
endfunction()

# tolvex_windows_res_object(<version> <object-var>)
# Manifest, icon and version information of that version through windres, compiled once per version.
function(tolvex_windows_res_object version object_var)
  set(object ${win_gen}/Tolvex_res_${version}.o)
  get_property(done GLOBAL PROPERTY TOLVEX_WINDOWS_RES_${version})
  if(NOT done)
    tolvex_windows_version(${version} TOLVEX)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/tolvex.rc.in ${win_gen}/Tolvex_${version}.rc @ONLY)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${TOLVEX_WINDRES} -O coff -i ${win_gen}/Tolvex_${version}.rc -o ${object}
      DEPENDS ${win_gen}/Tolvex_${version}.rc ${TOLVEX_MANIFEST} ${TOLVEX_ICON}
      COMMENT "Compiling the Windows resources of Tolvex.exe ${version}"
      VERBATIM)
    set_property(GLOBAL PROPERTY TOLVEX_WINDOWS_RES_${version} TRUE)
  endif()
  set(${object_var} ${object} PARENT_SCOPE)
endfunction()

set(bridge_dir ${CMAKE_SOURCE_DIR}/bridge)
file(GLOB TOLVEX_WINDOWS_MAIN_SOURCES CONFIGURE_DEPENDS
  ${bridge_dir}/app.cpp ${bridge_dir}/channel.cpp ${bridge_dir}/host.cpp ${bridge_dir}/operations.cpp
  ${bridge_dir}/worker_pool.cpp ${bridge_dir}/serve_mode.cpp ${bridge_dir}/serve_rules.cpp
  ${bridge_dir}/shell/*.cpp ${bridge_dir}/services/*.cpp ${bridge_dir}/api/*.cpp ${bridge_dir}/update/*.cpp
  ${bridge_dir}/platform/windows/*.cpp)
list(PREPEND TOLVEX_WINDOWS_MAIN_SOURCES ${CMAKE_SOURCE_DIR}/main.cpp)
list(APPEND TOLVEX_WINDOWS_MAIN_SOURCES ${CMAKE_BINARY_DIR}/bridge/build_settings_data.cpp)

set(TOLVEX_WEBVIEW2_OPTIONS)
if(TOLVEX_WEBVIEW2_SDK)
  # mingw-w64 lacks one small Windows SDK header that WebView2.h includes: a shim supplies it.
  set(TOLVEX_WEBVIEW2_OPTIONS -DTOLVEX_WEBVIEW2 -isystem ${TOLVEX_WEBVIEW2_SDK}/include
                              -isystem ${CMAKE_CURRENT_LIST_DIR}/windows/webview2-shim)
  configure_file(${TOLVEX_WEBVIEW2_SDK}/x64/WebView2Loader.dll ${TOLVEX_WINDOWS_DIR}/WebView2Loader.dll COPYONLY)
endif()

# tolvex_windows_main(<target> OUTPUT <file.exe> [VERSION <major.minor>] [CORE_DIR <dir>]
#                     [REUSE_OBJECTS_OF <target>] [REUSE_FILES_OF <target>]
#                     [CORE_FILE <file> CORE_DEPENDS <target>...])
# The main program carrying the interface's files and the programs it extracts (watchdog,
# launcher, the sing-box builds below CORE_DIR, by default resources/sing-box, or the one
# CORE_FILE) in one compiled-in set. Tests link it again with fixture cores or the development
# core, reusing the program's objects, and as another version (REUSE_FILES_OF: the compiled-in
# set of that program too): only its version source and resources are compiled for it.
function(tolvex_windows_main target)
  cmake_parse_arguments(M "" "OUTPUT;VERSION;CORE_DIR;CORE_FILE;REUSE_OBJECTS_OF;REUSE_FILES_OF" "CORE_DEPENDS" ${ARGN})
  if(NOT M_VERSION)
    set(M_VERSION ${TOLVEX_VERSION})
  endif()
  set(reuse)
  if(M_REUSE_OBJECTS_OF)
    set(reuse REUSE_OBJECTS_OF ${M_REUSE_OBJECTS_OF})
  endif()
  set(core_dir)
  if(M_CORE_DIR)
    set(core_dir CORE_DIR ${M_CORE_DIR})
  endif()
  if(M_CORE_FILE)
    list(APPEND core_dir CORE_FILE ${M_CORE_FILE} CORE_DEPENDS ${M_CORE_DEPENDS})
  endif()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}.gen)
  file(MAKE_DIRECTORY ${gen})
  set(TOLVEX_VERSION ${M_VERSION})
  configure_file(${bridge_dir}/shell/version.cpp.in ${gen}/version.cpp @ONLY)
  tolvex_windows_res_object(${M_VERSION} res_object)
  set(data_sources ${gen}/version.cpp)
  set(objects ${res_object})
  set(depends ${TOLVEX_WINDOWS_DEPS_STAMP})
  if(M_REUSE_FILES_OF)
    get_property(files_object GLOBAL PROPERTY TOLVEX_WINDOWS_DATA_OBJECT_${M_REUSE_FILES_OF}_embedded_files)
    list(APPEND objects ${files_object})
    list(APPEND depends ${M_REUSE_FILES_OF})
  else()
    tolvex_windows_resource_folder(${target} resources stamp ${core_dir})
    tolvex_embed(${gen}/embedded_files.cpp tolvex::kEmbeddedFiles
      DIRS frontend/dist=${FRONTEND_DIST} resources=${resources}
      DEPENDS frontend_dist ${FRONTEND_STAMP} ${stamp})
    list(APPEND data_sources ${gen}/embedded_files.cpp)
  endif()
  set(prefix ${TOLVEX_WINDOWS_DEPS_PREFIX})
  tolvex_windows_executable(${target}
    OUTPUT ${M_OUTPUT}
    SOURCES ${TOLVEX_WINDOWS_MAIN_SOURCES}
    ${reuse}
    DATA_SOURCES ${data_sources}
    INCLUDES ${bridge_dir} ${CMAKE_SOURCE_DIR} ${TOLVEX_WINDOWS_HEADERS} ${prefix}/include
    COMPILE_OPTIONS -DCURL_STATICLIB -DTOLVEX_BUILD_MODE=\"${TOLVEX_BUILD_MODE}\" ${TOLVEX_WEBVIEW2_OPTIONS}
                    -include ${bridge_dir}/platform/windows/posix_compat.h -Wno-unused-parameter
    DEPENDS ${depends}
    OBJECTS ${objects}
    # GUI subsystem: no console window opens.
    LINK_OPTIONS -mwindows ${prefix}/lib/libcurl.a ${prefix}/lib/libyaml-cpp.a ${prefix}/lib/libzip.a
                 ${prefix}/lib/libmaxminddb.a /usr/x86_64-w64-mingw32/lib/libz.a
    LIBS ws2_32 mswsock iphlpapi crypt32 bcrypt advapi32 normaliz winmm secur32 wintrust ole32 uuid shell32 shlwapi user32)
endfunction()

tolvex_windows_main(Tolvex_exe OUTPUT ${TOLVEX_WINDOWS_DIR}/Tolvex.exe)

include(${CMAKE_CURRENT_LIST_DIR}/windows_installer.cmake)
