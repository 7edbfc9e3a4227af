#!/usr/bin/env bash
# Installs the dependencies, builds, and starts Velmora with the given options.
#   scripts/run.sh --simulate      run against the built-in simulator
#   scripts/run.sh                 run with the BLED112 dongles plugged in
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
bash scripts/build.sh normal >/dev/null
exec build/device_gui/ui/velmora "$@"
