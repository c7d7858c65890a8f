#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from .clang-format (`make format` applies it).
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files() { git ls-files -z '*.cpp' '*.h' '*.c'; }
else
  files() { find app core standins tools bench fuzz tests -name node_modules -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0; }
fi
if ! files | xargs -0 -P "$(nproc)" -n 40 clang-format --dry-run --Werror 2>/tmp/velmoran-format.$$; then
  grep -E '^[^ ].*: error:' /tmp/velmoran-format.$$ | sed -E 's/:[0-9]+:[0-9]+: error:.*//' | sort -u | sed 's/^/not formatted: /' >&2
  rm -f /tmp/velmoran-format.$$
  echo "check_format: run 'make format' and commit the result" >&2
  exit 1
fi
rm -f /tmp/velmoran-format.$$
