#!/usr/bin/env bash
# Several on and off runs started at once while status and a plain reader
# loop over the files: every run succeeds, status never fails, and nobody
# ever sees a hosts file other than the whole old or the whole new one.
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

N=$(builtin_count)
RUNS=12
C=$S/concurrent
mkdir -p "$C"

run -- on
expect_completed "first on" on
protected=$(sha256sum < /etc/hosts)
run -- off
unprotected=$(sha256sum < /etc/hosts)
report_on=$(report on "$N" "$N" "$NEVER_UPDATED")
report_off=$(report off "$N" 0 "$NEVER_UPDATED")

# Runs status until the stop file appears; notes every run that failed or
# printed anything but one of the two whole reports.
status_loop() {
  local n=0 out
  while [[ ! -e "$C/stop" ]]; do
    out=$("$BIN" status 2> "$C/status.err"; echo "rc=$?")
    n=$((n + 1))
    if [[ "$out" != "$report_on"$'\n'"rc=0" && "$out" != "$report_off"$'\n'"rc=0" ]]; then
      { echo "status run $n:"; echo "$out"; cat "$C/status.err"; } >> "$C/status.bad"
    fi
  done
  echo "$n" > "$C/status.count"
}

# Reads the hosts file whole, over and over, outside the tool.
reader_loop() {
  local n=0 sum
  while [[ ! -e "$C/stop" ]]; do
    sum=$(sha256sum < /etc/hosts)
    n=$((n + 1))
    [[ "$sum" == "$protected" || "$sum" == "$unprotected" ]] || echo "read $n: $sum" >> "$C/reader.bad"
  done
  echo "$n" > "$C/reader.count"
}

status_loop & status_pid=$!
reader_loop & reader_pid=$!
run_many "$C" "$RUNS" on off
touch "$C/stop"
wait "$status_pid" "$reader_pid"

expect_many_completed "every concurrent run succeeded with its completion line" "$C" "$RUNS" on off
expect_true "status ran meanwhile" test "$(cat "$C/status.count")" -gt 0
expect_eq "status never failed nor saw a partial file" "" "$(cat "$C/status.bad" 2>/dev/null)"
expect_eq "the hosts file was always whole" "" "$(cat "$C/reader.bad" 2>/dev/null)"
echo "  ($(cat "$C/status.count") status runs and $(cat "$C/reader.count") reads during $RUNS runs)"

final=$(sha256sum < /etc/hosts)
expect_true "the hosts file ends whole" test "$final" == "$protected" -o "$final" == "$unprotected"
expect_eq "no temporary file is left behind" "" \
  "$(find /etc /var/lib/tarvo-velmar -maxdepth 2 -name '.tarvo-write-*')"
