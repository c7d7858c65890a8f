#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on a Debian 12 machine.
# Idempotent: packages already present are not fetched again, and the package lists are
# refreshed at most once per run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libfmt-dev libyaml-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev
  libboost-dev
  libmozjs-102-dev
  libre2-dev libicu-dev
  libbrotli-dev zlib1g-dev libarchive-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libayatana-appindicator3-dev
  xvfb xauth webkit2gtk-driver xdotool
  xclip         # the end-to-end runs read the test display's clipboard back with it
  fonts-wqy-microhei fonts-noto-color-emoji dbus-daemon
  librsvg2-bin  # rsvg-convert, for scripts/render_icons.mjs
  minisign      # the reference signer: the update tests sign with key pairs made at test time
  # The test run checks the C++ sources against .clang-format, and `make format` applies it: one
  # major version for everyone (versions lay the same source out differently); scripts/check_format.sh
  # names the same one.
  clang-format-19
)
# `setup.sh fuzz` (run by `make fuzz`) adds the fuzz build's compiler: clang 19 (the first clang here
# whose C++23 mode offers std::expected with this standard library) and its libFuzzer and sanitizer
# runtimes. The normal build and test run do not need them.
if [ "${1:-}" = fuzz ]; then
  debian_packages+=(clang-19 libclang-rt-19-dev)
fi
# Node.js may already come from elsewhere on the machine; Debian's package only when none is there.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  debian_packages+=(nodejs npm)
fi

# One query for all of them: a query per package costs seconds on a busy machine, and this script
# runs before every build.
# dpkg-query exits 1 when any of them is unknown to it (never installed), which is the case this
# query exists to find: its status must not end the script.
installed=" $({ dpkg-query -W -f='${Package}:${Status}\n' "${debian_packages[@]}" 2>/dev/null || true; } |
  sed -n 's/:install ok installed$//p' | tr '\n' ' ') "
missing=()
for p in "${debian_packages[@]}"; do
  if [[ "$installed" != *" $p "* ]]; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The web UI's tool chain (Vite 8, Vitest 4) needs Node.js 20.19 or later; Debian 12's own package is
# older, so say so plainly rather than fail later inside the UI build.
# One start of node: it takes seconds on a busy machine.
if ! node_version="$(node -e 'const v=process.versions.node; const [a,b]=v.split(".").map(Number); console.log(v); process.exit(a>20||(a===20&&b>=19)?0:1)' 2>/dev/null)"; then
  echo "setup: Node.js $node_version is too old for the web UI build; install Node.js 20.19 or later" >&2
  exit 1
fi

# Web UI packages, from the lock file when one exists.
if [ -f "$here/ui/package.json" ]; then
  cd "$here/ui"
  stamp="node_modules/.velmoran-installed"
  if [ ! -f "$stamp" ] || [ package.json -nt "$stamp" ] || { [ -f package-lock.json ] && [ package-lock.json -nt "$stamp" ]; }; then
    if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
    touch "$stamp"
  fi
fi
if [ -f "$here/tests/e2e/package.json" ]; then
  cd "$here/tests/e2e"
  stamp="node_modules/.velmoran-installed"
  if [ ! -f "$stamp" ] || [ package.json -nt "$stamp" ] || { [ -f package-lock.json ] && [ package-lock.json -nt "$stamp" ]; }; then
    if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
    touch "$stamp"
  fi
fi
