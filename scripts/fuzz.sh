#!/usr/bin/env bash
# Builds the fuzz tree and runs every libFuzzer target for SECONDS each
# (default 60), starting from its seed corpus in fuzz/corpus/<target>/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# New inputs found during a run go to build-fuzz/corpus/<target>/ (the kept
# corpus under fuzz/ stays small and meaningful). A crash, leak or time-out
# leaves its input in fuzz/crashes/<target>-<kind>-<hash> and the script
# exits non-zero after running the remaining targets. SECONDS 0 runs each
# target once over its seed corpus only (the CI smoke run).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true

bash scripts/build.sh fuzz >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  while IFS= read -r src; do targets+=("$(basename "$src" .cpp)"); done \
    < <(find fuzz -name '*_fuzz.cpp' | sort)
fi

mkdir -p fuzz/crashes
failed=()
for target in "${targets[@]}"; do
  binary=build-fuzz/fuzz/$target
  if [ ! -x "$binary" ]; then
    echo "$target: not built" >&2
    failed+=("$target")
    continue
  fi
  seeds=fuzz/corpus/$target
  work=build-fuzz/corpus/$target
  mkdir -p "$seeds" "$work"
  log=build-fuzz/$target.log
  if [ "$seconds" = 0 ]; then
    args=(-runs=0 "$seeds")
  else
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "$seeds")
  fi
  rc=0
  "$binary" -artifact_prefix="fuzz/crashes/$target-" "${args[@]}" >"$log" 2>&1 || rc=$?
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || true)
  if [ $rc -ne 0 ]; then
    echo "$target: FAILED (exit $rc, log $log)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 || true
    ls -1 fuzz/crashes/"$target"-* 2>/dev/null | sed 's/^/  input: /' || true
    failed+=("$target")
  else
    echo "$target: ok (${runs:-seed corpus} runs, $(find "$seeds" -type f | wc -l) seeds)"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ok"
