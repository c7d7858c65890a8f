#!/usr/bin/env bash
# Starts the application from a build folder; under Xvfb when no display is available.
set -euo pipefail
build="${1:-build}"
[ $# -gt 0 ] && shift
exe="$build/app/velmoran"
if [ ! -x "$exe" ]; then
  echo "run: $exe was not built" >&2
  exit 1
fi
# No real engine can be installed on this machine: unless the user names one, the application runs
# the stand-in engine built beside it, which answers as mihomo.
if [ -z "${VELMORAN_MIHOMO_BIN:-}" ] && ! command -v mihomo >/dev/null 2>&1; then
  standin="$(cd "$build" && pwd)/standins/engine/mihomo"
  if [ -x "$standin" ]; then
    export VELMORAN_MIHOMO_BIN="$standin"
    echo "run: no mihomo installed; using the stand-in engine $standin" >&2
  fi
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting the application under Xvfb" >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$exe" "$@"
fi
exec "$exe" "$@"
