#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [normal|asan|tsan|fuzz] [extra cmake arguments...]
# Trees: build/ (normal), build-asan/ (all but the benchmarks), build-tsan/ (library and its
# tests, no app, no Qt),
# build-fuzz/ (clang, libFuzzer targets and what they link only).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-normal}
shift || true
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the checkout, so every clone shares one compiler cache.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
werror=ON
# The normal tree with line tables only (-g1): enough for backtraces, and a
# third less compile time than full debug information. A build for a debugger
# passes its own flags, e.g. -DCMAKE_BUILD_TYPE=Debug.
lines_only=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
# The sanitizer trees at -O1 with line tables: the sanitizers' own advice, and
# well under half the compile time of -O2 with full debug information.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

case "$kind" in
  normal) dir=build; args=("${lines_only[@]}") ;;
  # The address tree builds everything but the benchmarks, and replays every
  # fuzz target's seed corpus as a test.
  asan) dir=build-asan; args=(-DVELMORA_SANITIZE=address -DVELMORA_BUILD_BENCH=OFF "${sanitized[@]}") ;;
  # The thread-sanitizer tree covers the library's concurrent parts: the
  # library, the BGAPI host and the emulated dongles they are tested against.
  tsan) dir=build-tsan; args=(-DVELMORA_SANITIZE=thread -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_GUI=OFF
                              -DVELMORA_BUILD_APP=OFF "${sanitized[@]}") ;;
  # -O1 with line tables only: what libFuzzer's guide suggests, and a much
  # shorter build of the sanitized library than -O2 with full debug info.
  fuzz) dir=build-fuzz; args=(-DCMAKE_CXX_COMPILER=clang++ -DVELMORA_BUILD_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF
                              -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_GUI=OFF
                              "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"); werror=OFF ;;
  *) echo "usage: $0 [normal|asan|tsan|fuzz] [cmake args...]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DVELMORA_WERROR=$werror "${launcher[@]}" "${args[@]}" "$@" >/dev/null
if [ "$kind" = fuzz ]; then
  ninja -C "$dir" fuzzers
else
  ninja -C "$dir"
fi
