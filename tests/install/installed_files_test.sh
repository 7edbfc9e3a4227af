#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and checks what the
# packaging adds to the programs: the dongles' udev rule, the manual pages of
# velmora and velmora-cli, velmora-cli's bash completion, and every
# program's --version line (with the commit when built from a git checkout,
# without it from a tree that has none).
#   installed_files_test.sh <build dir> <source dir> <project version>
set -euo pipefail
build=$1
source=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

rule=$prefix/lib/udev/rules.d/60-velmora-bled112.rules
[ -f "$rule" ] || fail "no udev rule at $rule"
grep -v '^#' "$rule" | grep -q 'ATTRS{idVendor}=="2458", ATTRS{idProduct}=="0001".*TAG+="uaccess"' ||
  fail "the udev rule does not give the BLED112 (2458:0001) to the seat's user: $(cat "$rule")"

if command -v help2man >/dev/null; then
  for program in velmora velmora-cli; do
    page=$prefix/share/man/man1/$program.1
    [ -s "$page" ] || fail "no manual page $page"
    grep -q "^\.TH \"\?${program^^}\"\? " "$page" || fail "$page has no title line: $(head -5 "$page")"
    grep -q -- 'version' "$page" || fail "$page does not describe --version"
  done
  grep -q 'doctor' "$prefix/share/man/man1/velmora-cli.1" || fail "velmora-cli's page lists no doctor command"
fi

completion=$prefix/share/bash-completion/completions/velmora-cli
[ -f "$completion" ] || fail "no bash completion at $completion"
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; _velmora_cli; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$@"
}
[ "$(complete_words velmora-cli doc)" = doctor ] || fail "'velmora-cli doc<TAB>': $(complete_words velmora-cli doc)"
[ "$(complete_words velmora-cli token "" | sort | tr '\n' ' ')" = "clear set status " ] ||
  fail "'velmora-cli token <TAB>': $(complete_words velmora-cli token "")"
# The words are taken whole before grep looks at them: `grep -q` leaves at
# its first match, and under pipefail the writer's broken pipe would fail the
# check now and then.
grep -qx -- --json <<<"$(complete_words velmora-cli doctor --)" || fail "'velmora-cli doctor --<TAB>' lacks --json"
grep -qx -- --device <<<"$(complete_words velmora-cli info --d)" || fail "'velmora-cli info --d<TAB>' lacks --device"
# Every command the program lists is completed.
for command in $("$prefix/bin/velmora-cli" --help | awk '/^Subcommands:/ {s = 1; next} s && /^  [a-z]/ {print $1}'); do
  grep -qx -- "$command" <<<"$(complete_words velmora-cli "")" || fail "'velmora-cli <TAB>' lacks $command"
done
[ "$(complete_words velmora-cli config "" | sort | tr '\n' ' ')" = "get list set unset " ] ||
  fail "'velmora-cli config <TAB>': $(complete_words velmora-cli config "")"

export XDG_CONFIG_HOME=$work/home QT_QPA_PLATFORM=offscreen
if [ -e "$source/.git" ]; then suffix=' \(git [0-9a-f]{7}\)'; else suffix=''; fi
for program in velmora velmora-cli velmora-sim quarnel-sample-tool; do
  out=$("$prefix/bin/$program" --version 2>/dev/null) || fail "$program --version exited $?"
  [[ $out =~ ^$program\ ${version//./\\.}$suffix$ ]] || fail "$program --version: '$out'"
done

# A tree without .git (a release tarball) gives the version alone.
mkdir "$work/tarball"
cmake -DSOURCE_DIR="$work/tarball" -DOUTPUT="$work/version.cpp" -DVERSION=9.8.7 \
  -P "$source/cmake/velmora_version_text.cmake"
grep -q 'return "9.8.7";' "$work/version.cpp" || fail "tarball version: $(cat "$work/version.cpp")"
echo "installed: udev rule, manual pages, bash completion; versions checked"
