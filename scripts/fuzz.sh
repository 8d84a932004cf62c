#!/usr/bin/env bash
# make fuzz: builds the host with clang-16, AddressSanitizer and UndefinedBehaviorSanitizer in
# build/fuzz, runs the host's unit tests there once, then runs every libFuzzer target of
# tests/fuzz for FUZZ_S seconds (default 60) from its checked-in seeds. One line per target; the
# status is not 0 when a test fails or a target crashes, leaks or trips a sanitizer, and the input
# that did it is kept (the path is printed).
#   FUZZ_S=30 make fuzz            every target, 30 s each
#   FUZZ_TARGETS="cron zip" ...    only those targets
#   FUZZ_UNIT_TESTS=0 ...          skip the unit tests under the sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_S=${FUZZ_S:-60}
build=${BUILD_DIR:-build}/fuzz

# clang-16 and its runtimes (libFuzzer, the sanitizers): only this command needs them.
missing=()
for pkg in clang-16 libclang-rt-16-dev; do
  [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "fuzz: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

all_targets=()
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  all_targets+=("$name")
done
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTOLVEX_FUZZ=ON -DTOLVEX_WINDOWS_MAIN=OFF >/dev/null
build_targets=("${targets[@]/#/fuzz_}")
[[ "${FUZZ_UNIT_TESTS:-1}" == 1 ]] && build_targets+=(host_tests)
cmake --build "$build" --target "${build_targets[@]}"

status=0
# Any sanitizer report ends the program with a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Stack traces with names: llvm-symbolizer when it is there, else binutils' addr2line.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-16 || command -v addr2line || true)
  export ASAN_SYMBOLIZER_PATH
fi

if [[ "${FUZZ_UNIT_TESTS:-1}" == 1 ]]; then
  echo "fuzz: host unit tests under ASan and UBSan"
  if LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp:print_suppressions=0 \
       "$build/tests/host/host_tests" --gtest_brief=1 >"$build/host-tests.log" 2>&1; then
    echo "host_tests: $(grep -E '^\[  PASSED  \]' "$build/host-tests.log")"
  else
    echo "host_tests: FAILED, see $build/host-tests.log"
    grep -E '^\[  FAILED  \]|ERROR: |runtime error: ' "$build/host-tests.log" | head -20 || true
    status=1
  fi
fi

mkdir -p "$build/fuzz-runs"
for name in "${targets[@]}"; do
  run="$build/fuzz-runs/$name"
  mkdir -p "$run/corpus" "$run/crashes"
  log="$run/fuzz.log"
  # New inputs go to the run's own corpus; the checked-in seeds are only read.
  if "$build/fuzz/fuzz_$name" -max_total_time="$FUZZ_S" -timeout=25 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$run/crashes/" "$run/corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    first=$(grep -m1 -oE 'INITED cov: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
    last=$(grep -oE '(DONE|pulse|NEW|REDUCE) +cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$' || echo "$first")
    printf '%-16s ok      %10s executions, coverage %s -> %s (+%s new)\n' "$name" "$execs" "$first" "$last" \
      "$((last - first))"
  else
    kept=$(ls -t "$run/crashes" 2>/dev/null | head -1)
    printf '%-16s FAILED  input kept in %s, log %s\n' "$name" "$run/crashes/${kept:-?}" "$log"
    grep -m3 -E 'ERROR: |runtime error: |property failed' "$log" || true
    status=1
  fi
done
exit "$status"
