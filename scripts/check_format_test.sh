#!/usr/bin/env bash
# The C++ format check on small trees of its own: what it names, what it leaves alone, how it fails.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

# A tree with the check and the project's .clang-format; `git` lists its sources when it is a work tree.
tree() {
  local t="$root/$1"
  mkdir -p "$t/scripts" "$t/app" "$t/core/sub"
  cp "$here/scripts/check_format.sh" "$t/scripts/"
  cp "$here/.clang-format" "$t/"
  echo "$t"
}
run() { (cd "$1" && bash scripts/check_format.sh) >"$root/out" 2>&1 && echo 0 || echo $?; }

# A file that differs is named once, with the command that mends it; a formatted file and an
# ignored one are not named. In a git work tree only the files git knows are checked.
t="$(tree listed)"
printf 'int  x;\n' >"$t/app/bad.cpp"
printf 'int x;\n' >"$t/app/ok.cpp"
printf 'int  y;\n' >"$t/core/sub/skipped.h"
printf 'int  z;\n' >"$t/core/untracked.cpp"
printf 'core/sub/skipped.h\n' >"$t/.clang-format-ignore"
git -C "$t" init -q && git -C "$t" add app core/sub .clang-format .clang-format-ignore scripts
[ "$(run "$t")" = 1 ] || fail "a tree with a file that differs passes"
[ "$(grep '^not formatted: ' "$root/out")" = "not formatted: app/bad.cpp" ] ||
  fail "the files named are not just app/bad.cpp: $(cat "$root/out")"
grep -q "run 'make format'" "$root/out" || fail "the fix command is not named: $(cat "$root/out")"
clang-format-19 -i "$t/app/bad.cpp"
[ "$(run "$t")" = 0 ] || fail "a formatted tree fails: $(cat "$root/out")"
[ ! -s "$root/out" ] || fail "a formatted tree writes: $(cat "$root/out")"

# Many files checked at once, outside git: each name on a line of its own, none lost or merged.
t="$(tree many)"
want=()
for i in $(seq 1 120); do
  printf 'int  a%d;\nint  b%d;\nvoid  f%d( ) { }\n' "$i" "$i" "$i" >"$t/core/f$i.cpp"
  want+=("not formatted: core/f$i.cpp")
done
printf 'int x;\n' >"$t/core/ok.h"
[ "$(run "$t")" = 1 ] || fail "a tree of many files that differ passes"
if [ "$(grep '^not formatted: ' "$root/out")" != "$(printf '%s\n' "${want[@]}" | sort)" ]; then
  fail "the 120 files are not named one a line: $(head -c 2000 "$root/out")"
fi

# A configuration the formatter cannot read is a failure of its own, not a list of files.
t="$(tree broken)"
printf 'int x;\n' >"$t/app/ok.cpp"
printf 'BasedOnStyle: NoSuchStyle\n' >"$t/.clang-format"
[ "$(run "$t")" = 1 ] || fail "a broken .clang-format passes"
grep -q '^check_format: could not check app/ok.cpp: ' "$root/out" || fail "the broken configuration is not shown: $(cat "$root/out")"
! grep -q '^not formatted' "$root/out" || fail "a broken configuration names files as not formatted"

# Another formatter version would lay the tree out differently: it is refused by name.
t="$(tree version)"
printf 'int x;\n' >"$t/app/ok.cpp"
printf '#!/bin/sh\necho "clang-format version 14.0.6"\n' >"$root/old-clang-format" && chmod +x "$root/old-clang-format"
[ "$( (cd "$t" && CLANG_FORMAT="$root/old-clang-format" bash scripts/check_format.sh) >"$root/out" 2>&1 && echo 0 || echo $?)" = 1 ] ||
  fail "another clang-format version is taken"
grep -q 'is not clang-format 19' "$root/out" || fail "the version refusal does not say why: $(cat "$root/out")"

((fails == 0)) || exit 1
echo "check_format_test: all cases pass"
