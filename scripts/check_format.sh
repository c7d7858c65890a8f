#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from .clang-format, naming each such file and the
# command that mends them (`make format`). Files listed in .clang-format-ignore are left alone by
# clang-format itself, here and in `make format`.
#
# One formatter version for everyone: versions lay out the same source differently, so the check
# and `make format` both run the one scripts/setup.sh installs (CLANG_FORMAT names another).
set -euo pipefail
cd "$(dirname "$0")/.."

want_major=19
clang_format="${CLANG_FORMAT:-clang-format-$want_major}"
if ! version="$("$clang_format" --version 2>/dev/null)"; then
  echo "check_format: $clang_format is not installed; run 'bash scripts/setup.sh' (or 'make setup')" >&2
  exit 1
fi
if [[ "$version" != *"version $want_major."* ]]; then
  echo "check_format: $clang_format is not clang-format $want_major ($version)" >&2
  exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files() { git ls-files -z '*.cpp' '*.h' '*.c'; }
else
  files() {
    local dirs=()
    for d in app core standins tools bench fuzz tests; do [ -d "$d" ] && dirs+=("$d"); done
    ((${#dirs[@]})) || return 0
    find "${dirs[@]}" -name node_modules -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0
  }
fi

# Each file is checked on its own and answered in one short line, so that the parallel checks'
# answers never run into one another: "bad FILE" for a layout finding, "failed FILE: ..." for
# anything else (a file it could not read, a .clang-format it could not parse).
check_each() {
  for f; do
    if ! out="$("$clang_format" --dry-run --Werror "$f" 2>&1 >/dev/null)"; then
      if [[ "$out" == *"code should be clang-formatted"* ]]; then
        printf 'bad %s\n' "$f"
      else
        printf 'failed %s: %s\n' "$f" "$(head -n 1 <<<"$out")"
      fi
    fi
  done
}
export -f check_each
export clang_format
if ! findings="$(files | xargs -0 -r -P "$(nproc)" -n 20 bash -c 'check_each "$@"' check_each | sort)"; then
  echo "check_format: the sources could not be listed or checked" >&2
  exit 1
fi
if grep -q '^failed ' <<<"$findings"; then
  sed -n 's/^failed /check_format: could not check /p' <<<"$findings" >&2
  exit 1
fi
if [ -n "$findings" ]; then
  sed 's/^bad /not formatted: /' <<<"$findings" >&2
  echo "check_format: these files differ from .clang-format; run 'make format' (or '$clang_format -i FILE...')" \
    "and commit the result" >&2
  exit 1
fi
