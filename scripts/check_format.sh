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
    find app core standins tools bench fuzz tests -name node_modules -prune -o \
      \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0
  }
fi

report="$(mktemp)"
trap 'rm -f "$report"' EXIT
if ! files | xargs -0 -r -P "$(nproc)" -n 40 "$clang_format" --dry-run --Werror 2>"$report"; then
  if ! grep -q ': error: code should be clang-formatted' "$report"; then
    # Not a layout finding (a file it could not read, a bad .clang-format): show it as it came.
    cat "$report" >&2
    echo "check_format: $clang_format failed" >&2
    exit 1
  fi
  grep -E '^[^ ].*: error: code should be clang-formatted' "$report" | sed -E 's/:[0-9]+:[0-9]+: error:.*//' |
    sort -u | sed 's/^/not formatted: /' >&2
  echo "check_format: these files differ from .clang-format; run 'make format' (or '$clang_format -i FILE...')" \
    "and commit the result" >&2
  exit 1
fi
