# Names the missing core builds: cmake -DCORE_DIR=<dir> [-DCMAKE_BUILD_TYPE=Release] -P missing_core.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/windows.cmake)
tolvex_windows_core_builds(${CORE_DIR} builds)
tolvex_windows_core_builds(${CORE_DIR} builds)  # said once
message("found: ${builds}")
