#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a while, from the seeds under
# fuzz/corpus/<fuzzer>/ plus what earlier runs in the same build directory
# found, with the dictionary <name>.dict and the flags in <name>.options
# where they exist, and prints one line per fuzzer: executions, corpus
# size, result.
#   fuzz/run.sh BUILD_DIR SECONDS [JOBS]
# Exits non-zero if any fuzzer found a crash; the input is kept under
# BUILD_DIR/fuzz-artifacts/<fuzzer>/ and its log beside it.
set -uo pipefail

build=${1:?usage: run.sh BUILD_DIR SECONDS [JOBS]}
seconds=${2:?usage: run.sh BUILD_DIR SECONDS [JOBS]}
jobs=${3:-2}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)

fuzzers=()
for bin in "$build"/fuzz/*_fuzzer; do
  [ -x "$bin" ] && fuzzers+=("$bin")
done
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzzers in $build/fuzz" >&2
  exit 1
fi

run_one() {
  local bin=$1 name dict
  name=$(basename "$bin")
  dict="$here/${name%_fuzzer}.dict"
  local work="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$work" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  [ -f "$dict" ] && args+=(-dict="$dict")
  # A fuzzer's own libFuzzer flags, one a line, in <name>.options.
  local options="$here/${name%_fuzzer}.options" flag
  if [ -f "$options" ]; then
    while read -r flag; do [ -n "$flag" ] && args+=("$flag"); done < "$options"
  fi
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$bin" "${args[@]}" "$work" "$here/corpus/$name" >"$artifacts/log" 2>&1
  local status=$?
  local execs corpus
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$artifacts/log" | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  if [ $status -eq 0 ]; then
    printf '%-22s ok     %10s execs in %ss, corpus %s\n' "$name" "${execs:-?}" "$seconds" "$corpus"
  else
    printf '%-22s FAILED (status %s) after %s execs; see %s\n' "$name" "$status" "${execs:-?}" "$artifacts/log"
    grep -m5 -E 'ERROR|property failed|Test unit written' "$artifacts/log" | sed 's/^/    /'
  fi
  return $status
}

export -f run_one
export build seconds here
printf '%s\n' "${fuzzers[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
