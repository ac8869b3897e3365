#!/usr/bin/env bash
# Whole-process timing of the real binary: `status`, `on` and `off`, in the
# sandbox of the end-to-end suite (tests/e2e/lib.sh: a private mount and
# network namespace, a scratch copy of /etc on tmpfs, a tmpfs /var/lib), so
# the machine's own hosts file is never touched. Both file systems are tmpfs,
# where fsync costs nothing: the figures exclude the flush to disk.
#   bench/process.sh BINARY [RUNS]
# Uses hyperfine when installed, else a timed loop. Also reports the peak
# resident size of `on` and `status` with the built-in list and with a
# stored list at the 16 MiB limit (GNU time), when tarvo_parse_peak lies
# beside the binary's build (bench/tarvo_parse_peak).
source "$(dirname "$0")/../tests/e2e/lib.sh"
# The sandbox re-runs this script with the binary and the source directory
# as its arguments; the run count travels in the environment.
export TARVO_BENCH_RUNS=${TARVO_BENCH_RUNS:-${2:-30}}
RUNS=$TARVO_BENCH_RUNS
sandbox_enter "$1" "$(dirname "$0")/.."

DATA=/var/lib/tarvo-velmar/data
T=$S/tarvo-velmar

# time_loop name prepare command: the mean wall time of RUNS runs, in ms.
time_loop() {
  local name=$1 prepare=$2 command=$3 total=0 start end
  for ((i = 0; i < RUNS; i++)); do
    eval "$prepare" >/dev/null 2>&1
    start=$(date +%s%N)
    eval "$command" >/dev/null 2>&1
    end=$(date +%s%N)
    total=$((total + end - start))
  done
  awk -v n="$name" -v t="$total" -v r="$RUNS" 'BEGIN { printf "  %-34s mean %6.2f ms over %d runs (loop)\n", n, t / r / 1e6, r }'
}

measure() {  # name prepare command
  if command -v hyperfine >/dev/null; then
    hyperfine -N --style basic --runs "$RUNS" --warmup 3 --prepare "$2" --export-csv "$S/work/h.csv" "$3" \
      >"$S/work/h.log" 2>&1 || { failed "$1: hyperfine" "$(tail -3 "$S/work/h.log")"; return; }
    # command,mean,stddev,median,user,system,min,max (seconds)
    awk -F, -v n="$1" -v r="$RUNS" 'NR == 2 {
      printf "  %-34s mean %6.2f ms ± %5.2f, min %6.2f, median %6.2f over %d runs (hyperfine)\n",
             n, $2 * 1000, $3 * 1000, $7 * 1000, $4 * 1000, r }' "$S/work/h.csv"
  else
    time_loop "$@"
  fi
}

peak() {  # name command...
  local name=$1; shift
  /usr/bin/time -f '%M' -o "$S/work/rss" "$@" >/dev/null 2>&1
  awk -v n="$name" '{ printf "  %-34s peak RSS %6.1f MiB\n", n, $1 / 1024 }' "$S/work/rss"
}

series() {  # label
  echo "$1"
  measure "status (protection off)" "$T off" "$T status"
  measure "status (protection on)" "$T on" "$T status"
  measure "on (from off)" "$T off" "$T on"
  measure "off (from on)" "$T on" "$T off"
  if [[ -x /usr/bin/time ]]; then
    "$T" off >/dev/null
    peak "on (from off)" "$T" on
    peak "status (protection on)" "$T" status
  fi
}

"$T" on >/dev/null && "$T" off >/dev/null || failed "the binary does not run in the sandbox"
series "built-in list ($(builtin_count) domains), hosts of $(wc -c < /etc/hosts) bytes:"

PROBE=$(dirname "$BIN")/bench/tarvo_parse_peak
if [[ -x "$PROBE" ]]; then
  "$PROBE" "$DATA/hosts.txt" --generate 16777216 && chmod 644 "$DATA/hosts.txt" ||
    failed "could not write a 16 MiB stored list"
  series "stored list of $(wc -c < "$DATA/hosts.txt") bytes ($(sed -n 's/^# Domains: //p' "$DATA/hosts.txt") domains):"
  echo "  hosts file with the block: $(wc -c < /etc/hosts) bytes"
  echo "list reader alone on that list:"
  echo "  $("$PROBE" "$DATA/hosts.txt")"
fi
