#!/usr/bin/env bash
# Whole-process timing of the real binary: `status`, `on` and `off`, in the
# sandbox of the end-to-end suite (tests/e2e/lib.sh: a private mount and
# network namespace, a scratch copy of /etc on tmpfs, a tmpfs /var/lib), so
# the machine's own hosts file is never touched. Both file systems are tmpfs,
# where fsync costs nothing: those figures exclude the flush to disk.
#   bench/process.sh BINARY [RUNS]
# Uses hyperfine when installed, else a timed loop. First the ratios the
# targets are set in, each run side by side with its yardstick: the usage
# line and `status` against /bin/true; `on` and `off` with /etc on a
# disk-backed file system against `dd conv=fsync` of the same output into
# the same directory (and `cat` of the protected file for `off`); the peak
# resident size of `on` with a hosts file of millions of distinct names
# against that file's size. Then the peak resident size of `on` and
# `status` with the built-in list and with a stored list at the 16 MiB limit
# (GNU time), when tarvo_parse_peak lies beside the binary's build
# (bench/tarvo_parse_peak).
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
  LOOP_MEAN=$(awk -v t="$total" -v r="$RUNS" 'BEGIN { printf "%.3f", t / r / 1e6 }')
}

# Prints the mean and leaves it in MEAN (ms). A fourth argument "-i" accepts
# a non-zero exit status (the usage line's).
measure() {  # name prepare command [-i]
  if command -v hyperfine >/dev/null; then
    local options=()
    [[ -n "$2" ]] && options+=(--prepare "$2")
    [[ "${4:-}" == -i ]] && options+=(-i)
    hyperfine -N --style basic --runs "$RUNS" --warmup 3 "${options[@]}" --export-csv "$S/work/h.csv" "$3" \
      >"$S/work/h.log" 2>&1 || { failed "$1: hyperfine" "$(tail -3 "$S/work/h.log")"; MEAN=0; return; }
    # command,mean,stddev,median,user,system,min,max (seconds)
    awk -F, -v n="$1" -v r="$RUNS" 'NR == 2 {
      printf "  %-34s mean %6.2f ms ± %5.2f, min %6.2f, median %6.2f over %d runs (hyperfine)\n",
             n, $2 * 1000, $3 * 1000, $7 * 1000, $4 * 1000, r }' "$S/work/h.csv"
    MEAN=$(awk -F, 'NR == 2 { printf "%.3f", $2 * 1000 }' "$S/work/h.csv")
  else
    time_loop "$@"
    MEAN=$LOOP_MEAN
  fi
}

ratio() {  # name numerator-ms denominator-ms target
  awk -v n="$1" -v a="$2" -v b="$3" -v t="$4" 'BEGIN {
    printf "  %-34s %6.2f ms / %6.2f ms = %5.2fx (target <= %sx)\n", n, a, b, (b > 0 ? a / b : 0), t }'
}

# Prints the peak and leaves it in PEAK (KiB).
peak() {  # name command...
  local name=$1; shift
  /usr/bin/time -f '%M' -o "$S/work/rss" "$@" >/dev/null 2>&1
  awk -v n="$name" '{ printf "  %-34s peak RSS %6.1f MiB\n", n, $1 / 1024 }' "$S/work/rss"
  PEAK=$(cat "$S/work/rss")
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

echo "ratios against the targets (built-in list, hosts of $(wc -c < /etc/hosts) bytes):"
measure "/bin/true" "" "/bin/true"; TRUE_MS=$MEAN
measure "usage line" "" "$T" -i; USAGE_MS=$MEAN
measure "status (protection off)" "$T off" "$T status"; STATUS_MS=$MEAN
ratio "usage line / true" "$USAGE_MS" "$TRUE_MS" 2
ratio "status / true" "$STATUS_MS" "$TRUE_MS" 3

# /etc on the disk that holds /var/tmp, inside this namespace only.
DISK=$(mktemp -d /var/tmp/tarvo-bench-XXXXXX)
if [[ "$(stat -f -c %T "$DISK")" != tmpfs ]] && cp -a /etc/. "$DISK" && mount --bind "$DISK" /etc; then
  "$T" on >/dev/null && cp /etc/hosts "$S/work/protected" && "$T" off >/dev/null && cp /etc/hosts "$S/work/user"
  echo "  (/etc on $(stat -f -c %T /etc) on disk, protected hosts of $(wc -c < "$S/work/protected") bytes)"
  measure "on (from off), disk" "$T off" "$T on"; ON_MS=$MEAN
  measure "dd conv=fsync of on's output" "rm -f /etc/tarvo-dd" \
    "dd if=$S/work/protected of=/etc/tarvo-dd bs=1M conv=fsync status=none"; DD_ON_MS=$MEAN
  measure "off (from on), disk" "$T on" "$T off"; OFF_MS=$MEAN
  measure "cat of the protected file" "" "cat /etc/hosts"; CAT_MS=$MEAN
  measure "dd conv=fsync of off's output" "rm -f /etc/tarvo-dd" \
    "dd if=$S/work/user of=/etc/tarvo-dd bs=1M conv=fsync status=none"; DD_OFF_MS=$MEAN
  ratio "on / dd" "$ON_MS" "$DD_ON_MS" 1.5
  ratio "off / (cat + dd)" "$OFF_MS" "$(awk -v a="$CAT_MS" -v b="$DD_OFF_MS" 'BEGIN { print a + b }')" 1.5
  rm -f /etc/tarvo-dd
  umount /etc
else
  failed "a disk-backed /etc for the on and off ratios"
fi
rm -rf "$DISK"

if [[ -x /usr/bin/time ]]; then
  # Distinct names, 250 to a line: the base-36 numbers from 0 up.
  names_hosts() {  # count
    awk -v n="$1" 'BEGIN {
      c = "0123456789abcdefghijklmnopqrstuvwxyz"; line = "10.0.0.1"; k = 0
      for (i = 0; i < n; i++) {
        x = i; s = ""
        do { s = substr(c, x % 36 + 1, 1) s; x = int(x / 36) } while (x > 0)
        line = line " " s
        if (++k == 250) { print line; line = "10.0.0.1"; k = 0 }
      }
      if (k > 0) print line
    }'
  }
  cp /etc/hosts "$S/work/hosts.saved"
  for variant in lower upper; do
    if [[ $variant == lower ]]; then names_hosts 4600000 > /etc/hosts; else names_hosts 4600000 | tr a-z A-Z > /etc/hosts; fi
    size=$(wc -c < /etc/hosts)
    peak "on, 4.6 million $variant-case names" "$T" on
    "$T" off >/dev/null
    awk -v p="$PEAK" -v s="$size" 'BEGIN {
      printf "  %-34s %6.1f MiB / %.1f MB file = %5.2fx (target <= 3x)\n", "peak / hosts file", p / 1024, s / 1e6, p * 1024 / s }'
  done
  cp "$S/work/hosts.saved" /etc/hosts
fi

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
