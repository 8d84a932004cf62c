# The build of `make fuzz` (scripts/fuzz.sh): clang with AddressSanitizer and
# UndefinedBehaviorSanitizer on every target, plus libFuzzer's coverage counters so that the fuzz
# targets of tests/fuzz can link libFuzzer against the same host code. The host's unit tests build
# in the same folder and run there once under both sanitizers.
option(TOLVEX_FUZZ "Sanitizer build with the libFuzzer targets (clang only)" OFF)
if(TOLVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLVEX_FUZZ needs clang (make fuzz configures clang++-16)")
  endif()
  # Any report ends the program, so a fuzz run or a test cannot pass over one.
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
