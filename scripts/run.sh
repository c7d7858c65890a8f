#!/usr/bin/env bash
# Starts the application from a build folder; under Xvfb when no display is available, and on a
# private session bus when the environment has none.
set -euo pipefail
build="${1:-build}"
[ $# -gt 0 ] && shift
exe="$build/app/velmoran"
if [ ! -x "$exe" ]; then
  echo "run: $exe was not built" >&2
  exit 1
fi
# No real engine can be installed on this machine: unless the user names one (or has one on the
# PATH), the application runs the stand-in engine built beside it, which answers as mihomo or as
# sing-box by the name it is started under. The application looks at these only when no engine of
# that kind is installed in its data directory.
standins="$(cd "$build" && pwd)/standins/engine"
choose_engine() {
  local variable="$1" name="$2" found
  [ -n "${!variable:-}" ] && return 0
  if found="$(command -v "$name" 2>/dev/null)" && [ -n "$found" ]; then
    export "$variable=$found"
    echo "run: using $name from the PATH: $found" >&2
  elif [ -x "$standins/$name" ]; then
    export "$variable=$standins/$name"
    echo "run: no $name installed; using the stand-in engine $standins/$name" >&2
  fi
}
choose_engine VELMORAN_MIHOMO_BIN mihomo
choose_engine VELMORAN_SINGBOX_BIN sing-box

command=("$exe" "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting the application under Xvfb" >&2
  command=(xvfb-run -a -s "-screen 0 1280x800x24" "${command[@]}")
fi
# The status item and the notifications speak over the desktop's session bus (named in the
# environment, or the user bus in the runtime directory, which GLib finds by itself); without one
# (a bare X server, Xvfb) the application gets a bus of its own, which ends with it.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && ! [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  echo "run: no session bus found; starting a private one for the application" >&2
  command=(dbus-run-session -- "${command[@]}")
fi
exec "${command[@]}"
