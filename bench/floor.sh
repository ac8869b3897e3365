#!/usr/bin/env bash
# The state a machine lives in after its first update (a stored list,
# protection on), each action timed side by side with the floor it cannot
# beat, in one hyperfine invocation per row, in the sandbox of the
# end-to-end suite (tests/e2e/lib.sh): /etc and /var/lib first on tmpfs, then
# on a disk-backed file system (the one that holds /var/tmp), where fsync is
# real.
#   - the usage line, and `status` with protection on and a stored list,
#     against /bin/true (and `status` against `cat` of the files it reads);
#   - `on` from off, with that stored list and with the built-in list alone,
#     against `dd conv=fsync` of the hosts file it writes, into /etc;
#   - `update` with protection off against `curl --compressed` fetching the
#     same gzip-encoded list from the same local HTTPS server with its
#     default trust store (the sandbox's, which holds the test CA), into
#     /dev/null, while `update` stores the list and its record;
#   - the peak resident size of each action (GNU time);
# and the list reader on a 16 MiB list in byte order and scrambled
# (tarvo_bench of the binary's build, when it lies beside the binary).
# The stored list and the served list are the built-in list's text. Prints
# one table at the end.
#   bench/floor.sh BINARY [RUNS]
source "$(dirname "$0")/../tests/e2e/lib.sh"
# The sandbox re-runs this script with the binary and the source directory
# as its arguments; the run count travels in the environment.
export TARVO_BENCH_RUNS=${TARVO_BENCH_RUNS:-${2:-30}}
RUNS=$TARVO_BENCH_RUNS
sandbox_enter "$1" "$(dirname "$0")/.."

command -v hyperfine >/dev/null || skip "hyperfine is not installed"
command -v curl >/dev/null || skip "curl is not installed"
[[ -x /usr/bin/time ]] || skip "GNU time is not installed"
DATA=/var/lib/tarvo-velmar/data
T=$S/tarvo-velmar
URL="https://$LIST_HOST/tarvo-velmar/hosts.txt"
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)

start_list_server
gzip -9 -c "$SRC/data/hosts.txt" > "$S/list.gz"
{ printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: %s\r\n\r\n' \
    "$(stat -c %s "$S/list.gz")"; cat "$S/list.gz"; } > "$S/www/tarvo-velmar/hosts.txt"

# side name floor-prepare floor action-prepare action [-i]: one hyperfine
# invocation of the floor and the action; leaves the cell "ratio (action /
# floor ms)" in CELL and prints both means.
side() {
  local name=$1 options=()
  [[ -n "$2$4" ]] && options+=(--prepare "${2:-true}" --prepare "${4:-true}")
  [[ "${6:-}" == -i ]] && options+=(-i)
  hyperfine -N --style basic --runs "$RUNS" --warmup 3 "${options[@]}" --export-csv "$S/work/h.csv" \
    "$3" "$5" >"$S/work/h.log" 2>&1 || { failed "$name: hyperfine" "$(tail -3 "$S/work/h.log")"; CELL=-; return; }
  # command,mean,stddev,median,user,system,min,max (seconds)
  CELL=$(awk -F, 'NR == 2 { f = $2 * 1000 } NR == 3 { a = $2 * 1000 }
                  END { printf "%.2fx (%.2f / %.2f ms)", a / f, a, f }' "$S/work/h.csv")
  awk -F, -v n="$name" 'NR > 1 { printf "  %-44s %-40.40s mean %7.2f ms ± %5.2f, median %7.2f\n",
                                 (NR == 2 ? n : ""), $1, $2 * 1000, $3 * 1000, $4 * 1000 }' "$S/work/h.csv"
}

# peak command...: the peak resident size of one run, in MiB.
peak() {
  /usr/bin/time -f '%M' -o "$S/work/rss" "$@" >/dev/null 2>&1
  tail -1 "$S/work/rss" | awk '{ printf "%.1f", $1 / 1024 }'
}

declare -A CELLS
# series fs: every row on the file system that /etc and /var/lib now lie on.
series() {
  local fs=$1
  echo "/etc and /var/lib on $fs:"
  "$T" off >/dev/null && "$T" update >/dev/null || failed "$fs: update against the bench server"
  cmp -s "$SRC/data/hosts.txt" "$DATA/hosts.txt" || failed "$fs: the stored list is the list served"
  "$T" on >/dev/null && cp /etc/hosts "$S/work/protected" || failed "$fs: on"
  side "usage line / true" "" /bin/true "" "$T" -i; CELLS[usage,$fs]=$CELL
  side "status, on, stored list / true" "" /bin/true "" "$T status"; CELLS[status,$fs]=$CELL
  side "status / cat of the files it reads" "" "cat /etc/hosts $DATA/hosts.txt $DATA/status.json" "" "$T status"
  CELLS[status-cat,$fs]=$CELL
  local dd="dd if=$S/work/protected of=/etc/tarvo-dd bs=1M conv=fsync status=none"
  side "on, stored list / dd conv=fsync" "rm -f /etc/tarvo-dd" "$dd" "$T off" "$T on"; CELLS[on,$fs]=$CELL
  CELLS[peak-status,$fs]=$(peak "$T" status)
  "$T" off >/dev/null
  CELLS[peak-on,$fs]=$(peak "$T" on)
  CELLS[peak-off,$fs]=$(peak "$T" off)
  CELLS[peak-update,$fs]=$(peak "$T" update)
  CELLS[peak-usage,$fs]=$(peak "$T")
  side "update / curl --compressed" "" "curl --compressed -sS -o /dev/null $URL" "" "$T update"
  CELLS[update,$fs]=$CELL
  mv "$DATA/hosts.txt" "$S/work/stored"
  "$T" on >/dev/null && cmp -s /etc/hosts "$S/work/protected" || failed "$fs: the built-in list's block is the stored list's"
  side "on, built-in list / dd conv=fsync" "rm -f /etc/tarvo-dd" "$dd" "$T off" "$T on"; CELLS[builtin,$fs]=$CELL
  "$T" off >/dev/null
  rm -f /etc/tarvo-dd "$S/work/stored"
}

series tmpfs
# /etc and /var/lib on the disk that holds /var/tmp, inside this namespace only.
DISK=$(mktemp -d /var/tmp/tarvo-floor-XXXXXX)
mkdir "$DISK/etc" "$DISK/varlib"
DISK_FS=$(df --output=fstype "$DISK" | tail -1)
if [[ "$DISK_FS" != tmpfs ]] && cp -a /etc/. "$DISK/etc" &&
   mount --bind "$DISK/etc" /etc && mount --bind "$DISK/varlib" /var/lib; then
  series "$DISK_FS"
  umount /var/lib /etc
else
  failed "a disk-backed /etc and /var/lib"; DISK_FS=disk
fi
rm -rf "$DISK"

# The list reader, median of five repetitions.
BENCH=$(dirname "$BIN")/bench/tarvo_bench
for order in Sorted Scrambled; do
  CELLS[parse-$order]=-
  [[ -x "$BENCH" ]] || continue
  # name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
  CELLS[parse-$order]=$("$BENCH" --benchmark_filter="BM_ParseList_16MiB_$order\$" --benchmark_repetitions=5 \
      --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /_median"?$/ { printf "%.2f GB/s (%.1f ms)", $6 / 1e9, $3 }')
done

row() { printf '| %-52s | %-28s | %-28s | %-12s |\n' "$@"; }
echo
echo "the daily state against its floor ($RUNS runs a row; load average $LOAD_START at the start," \
  "$(cut -d' ' -f1-3 /proc/loadavg) at the end):"
row "measure" "tmpfs" "${DISK_FS:-disk}" "goal"
row "---" "---" "---" "---"
row "status, protection on, stored list / /bin/true" "${CELLS[status,tmpfs]}" "${CELLS[status,$DISK_FS]:-}" "<= 3"
row "  the same / cat of the three files it reads" "${CELLS[status-cat,tmpfs]}" "${CELLS[status-cat,$DISK_FS]:-}" ""
row "on from off, stored list / dd conv=fsync" "${CELLS[on,tmpfs]}" "${CELLS[on,$DISK_FS]:-}" "<= 1.3"
row "on from off, built-in list / dd conv=fsync" "${CELLS[builtin,tmpfs]}" "${CELLS[builtin,$DISK_FS]:-}" "<= 1.2"
row "usage line / /bin/true" "${CELLS[usage,tmpfs]}" "${CELLS[usage,$DISK_FS]:-}" "<= 1.3"
row "update / curl --compressed" "${CELLS[update,tmpfs]}" "${CELLS[update,$DISK_FS]:-}" "<= 0.9"
row "parseList, 16 MiB list in order" "${CELLS[parse-Sorted]}" "" ">= 1.5 GB/s"
row "parseList, 16 MiB list scrambled" "${CELLS[parse-Scrambled]}" "" ""
for action in usage status on off update; do
  row "peak memory, $action (MiB)" "${CELLS[peak-$action,tmpfs]}" "${CELLS[peak-$action,$DISK_FS]:-}" "no higher"
done
