#!/usr/bin/env bash
# Starts the application from a build folder; under Xvfb when no display is available.
set -euo pipefail
build="${1:-build}"
exe="$build/app/velmoran"
if [ ! -x "$exe" ]; then
  echo "run: $exe was not built" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting the application under Xvfb" >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$exe"
fi
exec "$exe"
