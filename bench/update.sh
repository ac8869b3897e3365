#!/usr/bin/env bash
# Whole-process timing of `update` with protection off (the download over
# TLS with gzip, the list validated, stored and recorded) against
# `curl --compressed` fetching the same list from the same server, side by
# side, in the sandbox of the end-to-end suite (tests/e2e/lib.sh): the
# binary's own URL, resolver and trust store, an `openssl s_server` on
# 127.0.0.1:443 that answers with a list of 80,000 names, gzip-encoded.
# /var/lib is tmpfs there, so the stored list's fsync costs nothing.
#   bench/update.sh BINARY [RUNS]
# Needs hyperfine. The target: `update` within 1.5 times the curl fetch.
source "$(dirname "$0")/../tests/e2e/lib.sh"
# The sandbox re-runs this script with the binary and the source directory
# as its arguments; the run count travels in the environment.
export TARVO_BENCH_RUNS=${TARVO_BENCH_RUNS:-${2:-30}}
RUNS=$TARVO_BENCH_RUNS
sandbox_enter "$1" "$(dirname "$0")/.."

command -v hyperfine >/dev/null || skip "hyperfine is not installed"
command -v curl >/dev/null || skip "curl is not installed"
URL="https://$LIST_HOST/tarvo-velmar/hosts.txt"
T=$S/tarvo-velmar

start_list_server
make_list "$S/list.txt" 80000 bench
gzip -9 -c "$S/list.txt" > "$S/list.gz"
{ printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: %s\r\n\r\n' \
    "$(stat -c %s "$S/list.gz")"; cat "$S/list.gz"; } > "$S/www/tarvo-velmar/hosts.txt"
"$T" update > /dev/null || { failed "update against the bench server"; exit 1; }
cmp -s "$S/list.txt" /var/lib/tarvo-velmar/data/hosts.txt || failed "the stored list is the list served"
curl --compressed -sS -o "$S/work/fetched" "$URL" && cmp -s "$S/list.txt" "$S/work/fetched" ||
  failed "curl fetches the list served"

echo "update with protection off against curl --compressed ($(wc -c < "$S/list.txt") bytes, $(wc -c < "$S/list.gz") gzip-encoded):"
hyperfine -N --style basic --runs "$RUNS" --warmup 3 --export-csv "$S/work/update.csv" \
  -n curl "curl --compressed -sS -o /dev/null $URL" -n update "$T update" > "$S/work/update.log" 2>&1 ||
  { failed "hyperfine" "$(tail -3 "$S/work/update.log")"; exit 1; }
# command,mean,stddev,median,user,system,min,max (seconds)
awk -F, 'NR > 1 { printf "  %-8s mean %6.2f ms ± %5.2f, min %6.2f, median %6.2f\n", $1, $2 * 1000, $3 * 1000, $7 * 1000, $4 * 1000
                  mean[NR] = $2 * 1000 }
         END { printf "  update / curl = %.2fx (target <= 1.5x)\n", mean[3] / mean[2] }' "$S/work/update.csv"
