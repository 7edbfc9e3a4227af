#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and starts every installed
# program from there (--help), checks the desktop entry and icon, then builds
# the Debian package and checks that it lists its run-time libraries.
#   install_test.sh <build dir>
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

export XDG_CONFIG_HOME=$work/home QT_QPA_PLATFORM=offscreen
for program in velmora velmora-cli velmora-sim quarnel-sample-tool; do
  [ -x "$prefix/bin/$program" ] || fail "$program not installed"
  out=$("$prefix/bin/$program" --help 2>&1) || fail "$program --help exited $?: $out"
  grep -qi "usage" <<<"$out" || fail "$program --help printed no usage: $out"
done
help=$("$prefix/bin/quarnel-sample-tool" --help)
grep -q "Update and Recording Tool" <<<"$help" || fail "sample tool description: $help"
grep -q -- "--dms-token.*Device Management Server Auth Token to use." <<<"$help" || fail "sample tool --dms-token: $help"
grep -q -- "-c,--channel.*Default Firmware channel to flash to the device." <<<"$help" || fail "sample tool -c: $help"

desktop=$prefix/share/applications/velmora.desktop
[ -f "$desktop" ] || fail "no desktop entry"
grep -qx "Exec=velmora" "$desktop" || fail "desktop entry Exec"
grep -qx "Icon=velmora" "$desktop" || fail "desktop entry Icon"
[ -f "$prefix/share/icons/hicolor/256x256/apps/velmora.png" ] || fail "no icon"

mkdir "$work/package"
(cd "$work/package" && cpack -G DEB --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/package/*.deb)
info=$(dpkg-deb --info "$deb")
depends=$(grep '^ Depends:' <<<"$info") || fail "no Depends in: $info"
for library in libqt6widgets6 libcurl; do
  grep -q "$library" <<<"$depends" || fail "$library missing from $depends"
done
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/velmora ./usr/bin/velmora-cli ./usr/bin/velmora-sim ./usr/bin/quarnel-sample-tool \
            ./usr/share/applications/velmora.desktop ./usr/lib/udev/rules.d/60-velmora-bled112.rules; do
  grep -q " $path\$" <<<"$contents" || fail "$path not in the package"
done
echo "installed and packaged: $depends"
