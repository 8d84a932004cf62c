# The libraries of the Windows main program, cross-built once from Debian's source packages
# (scripts/windows-deps.sh) into a prefix of the build folder; a later build finds the stamp and
# does nothing. zlib is Debian's libz-mingw-w64-dev.
include_guard(GLOBAL)

set(TOLVEX_WINDOWS_DEPS_WORK ${CMAKE_BINARY_DIR}/windows-deps/work)
set(TOLVEX_WINDOWS_DEPS_PREFIX ${CMAKE_BINARY_DIR}/windows-deps/prefix)
set(TOLVEX_WINDOWS_DEPS_STAMP ${TOLVEX_WINDOWS_DEPS_PREFIX}/.built)
set(TOLVEX_MINGW_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake)

add_custom_command(
  OUTPUT ${TOLVEX_WINDOWS_DEPS_STAMP}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps.sh ${TOLVEX_WINDOWS_DEPS_WORK}
          ${TOLVEX_WINDOWS_DEPS_PREFIX} ${TOLVEX_MINGW_TOOLCHAIN}
  COMMAND ${CMAKE_COMMAND} -E touch ${TOLVEX_WINDOWS_DEPS_STAMP}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/windows-deps.sh ${TOLVEX_MINGW_TOOLCHAIN}
  COMMENT "Cross-building curl, yaml-cpp, libzip and libmaxminddb for Windows (once)"
  USES_TERMINAL
  VERBATIM)
add_custom_target(windows_deps DEPENDS ${TOLVEX_WINDOWS_DEPS_STAMP})

# Header-only libraries reach the cross build through a folder of their own, never -I/usr/include.
set(TOLVEX_WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/windows-deps/headers)
file(MAKE_DIRECTORY ${TOLVEX_WINDOWS_HEADERS})
foreach(entry nlohmann boost httplib.h)
  if(NOT EXISTS ${TOLVEX_WINDOWS_HEADERS}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${TOLVEX_WINDOWS_HEADERS}/${entry} SYMBOLIC)
  endif()
endforeach()
