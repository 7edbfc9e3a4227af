#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the tests. Exits non-zero on the
# first failure.
#   scripts/test.sh            what CI runs (via .ci/run): the normal build
#                              (every test), the ThreadSanitizer build of the
#                              library's concurrent parts, and the
#                              AddressSanitizer + UndefinedBehaviorSanitizer
#                              build of everything but the benchmarks (the
#                              window and the programs too), which also
#                              replays the fuzz targets over their seed
#                              corpora
#   scripts/test.sh --quick    the normal build only
#   scripts/test.sh --full     also the libFuzzer tree (clang), clang-tidy
#                              over the normal tree's sources and 60 s of
#                              fuzzing per target
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-ci}

bash scripts/setup.sh
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

total_passed=0
total_failed=0
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

run_tree() {
  local kind=$1 dir=$2 rc=0
  shift 2
  echo "== $kind build =="
  bash scripts/build.sh "$kind" "$@"
  echo "== $kind tests =="
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300) | tee "$summary" || rc=$?
  local line n failed
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$summary" | tail -n 1 || true)
  n=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  if [ -n "$line" ]; then
    total_passed=$((total_passed + n - failed))
    total_failed=$((total_failed + failed))
  fi
  if [ $rc -ne 0 ]; then
    echo "$total_passed passed, $total_failed failed"
    exit $rc
  fi
}

timed() {
  local start=$SECONDS
  "$@"
  echo "-- $1 $2: $((SECONDS - start)) s"
}

timed run_tree normal build
if [ "$mode" != "--quick" ]; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    timed run_tree tsan build-tsan
  # The address tree covers everything but the benchmarks: the library, the
  # window and the programs, and it replays the fuzz seeds of every parser.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp print_suppressions=0" \
    timed run_tree asan build-asan
fi
if [ "$mode" = "--full" ]; then
  echo "== clang-tidy =="
  # The checks are those of .clang-tidy; any finding fails the run (this
  # run-clang-tidy has no -warnings-as-errors, so the log is searched). The
  # compile commands are gcc's: clang does not know some of its warning flags.
  # Asio looks for coroutines under clang only in <experimental/coroutine>
  # (the build says the same to clang in CMakeLists.txt).
  tidy_coroutines=(-extra-arg=-DASIO_HAS_CO_AWAIT=1 -extra-arg=-DASIO_HAS_STD_COROUTINE=1)
  tidy_rc=0
  timed run-clang-tidy -quiet -j "$jobs" -p build -extra-arg=-Wno-unknown-warning-option "${tidy_coroutines[@]}" \
    "$PWD/(bgapi|firmware_api|device_gui|simulator)/.*\.cpp$" >build/clang-tidy.log 2>&1 || tidy_rc=$?
  if [ $tidy_rc -ne 0 ] || grep -qE '(warning|error):' build/clang-tidy.log; then
    grep -E '(warning|error):' build/clang-tidy.log | sort -u | head -n 40
    echo "clang-tidy: findings or failure (exit $tidy_rc, build/clang-tidy.log)"
    exit 1
  fi
  echo "== libFuzzer tree (clang), 60 s of fuzzing per target =="
  timed bash scripts/fuzz.sh 60
fi
echo "== all tests passed =="
echo "$total_passed passed, $total_failed failed"
