# Checks the warning for a missing core build: cmake -DCORE_DIR=<dir> -P missing_core.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/windows.cmake)
tolvex_windows_core_builds(${CORE_DIR} builds)
message("found: ${builds}")
