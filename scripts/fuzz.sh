#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (see `make fuzz`) for the given number of seconds,
# one after the other, starting from its corpus in fuzz/corpus/<name>/. New inputs go to a working
# corpus in the build directory, findings to <build>/findings/<name>/. Prints the executions of
# each target and exits non-zero when any target found something: copy the finding into
# fuzz/corpus/<name>/ once it is mended, so that the test run replays it from then on.
#
# Limits per input: 64 KiB of input, 2 s of run time, 1 GiB of resident memory, no single
# allocation above 256 MiB.
set -uo pipefail

build="${1:?usage: fuzz.sh <fuzz build dir> [seconds per target] [target ...]}"
seconds="${2:-60}"
shift $(( $# >= 2 ? 2 : $# ))
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for exe in "$build"/fuzz/*_fuzz; do [ -x "$exe" ] && targets+=("$(basename "$exe" _fuzz)"); done
fi

found=0
summary=()
for name in "${targets[@]}"; do
  exe="$build/fuzz/${name}_fuzz"
  work="$build/fuzz-corpus/$name"
  findings="$build/findings/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  echo "== $name: ${seconds}s"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
    "$exe" "$work" "$here/fuzz/corpus/$name" \
      -max_total_time="$seconds" -max_len=65536 -timeout=2 -rss_limit_mb=1024 -malloc_limit_mb=256 \
      -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1
  status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1)"
  if [ $status -ne 0 ]; then
    found=1
    summary+=("$name: FINDING after ${execs:-?} executions (exit $status); see $log and $findings/")
    grep -E "^(==[0-9]+==ERROR|SUMMARY|fuzz check failed|.*runtime error)" "$log" | head -5
  else
    summary+=("$name: ${execs:-?} executions, ${cov:-cov: ?}, no finding")
  fi
done

echo
printf '%s\n' "${summary[@]}"
exit $found
