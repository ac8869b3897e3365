#!/usr/bin/env bash
# What the block costs every program that resolves a name through the
# system: `getent ahosts NAME` (getaddrinfo, as curl, ssh, package managers
# and browsers without their own resolver ask) for a name of the user's own
# hosts lines, a listed name and a name in neither, with protection off, on,
# and on with nscd in front of the hosts file: with the packaged
# configuration, and with the hosts-only one of the README (every cache but
# the hosts one off).
# Runs in the end-to-end suite's sandbox (tests/e2e/lib.sh), whose private
# /run keeps the sandbox's nscd apart from any on the machine.
#   bench/lookups.sh BINARY [RUNS]
# Two figures per case, as ratios to the same lookup with protection off:
#   - one lookup in a fresh process: the mean wall time of `getent ahosts NAME`;
#   - each further lookup in the same process: from the time of one process
#     asking the name many times, less the fresh-process time.
# The sandbox has no network: the DNS query for a name the hosts file lacks
# fails at once, where a real machine would wait for its DNS server.
source "$(dirname "$0")/../tests/e2e/lib.sh"
export TARVO_BENCH_RUNS=${TARVO_BENCH_RUNS:-${2:-30}}
RUNS=$TARVO_BENCH_RUNS
NSCD=/usr/sbin/nscd
sandbox_enter "$1" "$(dirname "$0")/.."

T=$S/tarvo-velmar
USER_NAME=printer.lan
UNLISTED=unlisted.tarvo-velmar.example
printf '%s192.0.2.10\t%s\n' "$USER_HOSTS" "$USER_NAME" > /etc/hosts
"$T" on > /dev/null || { failed "the binary does not run in the sandbox"; exit 1; }
# A listed name half-way through the block.
LISTED=$(block_lines | awk 'NR > 1 && /^0\.0\.0\.0 / { n[++c] = $2 } END { print n[int(c / 2)] }')
lines=$(wc -l < /etc/hosts) bytes=$(wc -c < /etc/hosts)
"$T" off > /dev/null

source "$(dirname "$0")/lookup_timing.sh"
RUN_IN=()
TIMING_DIR=$S/work
NAMES=("$USER_NAME" "$LISTED" "$UNLISTED")

STATES=(off on)
for name in "${NAMES[@]}"; do measure off "$name" 200; done
"$T" on > /dev/null
for name in "${NAMES[@]}"; do measure on "$name" 10; done

if [[ -x $NSCD ]] && private_run; then
  # The first lookup of each name after a change of the hosts file is a
  # miss, which nscd answers by reading the file as above; the warm-up runs
  # take it, and the figures are those of the cached answer (kept an hour,
  # 20 s for a name that has none).
  if start_nscd; then
    STATES+=(nscd)
    for name in "${NAMES[@]}"; do measure nscd "$name" 200; done
    stop_nscd
    nscd_hosts_only
    if start_nscd; then
      STATES+=(hostsonly)
      for name in "${NAMES[@]}"; do measure hostsonly "$name" 200; done
    else
      echo "nscd did not start with the hosts-only configuration: $(head -c 300 "$S/nscd.log")"
    fi
  else
    echo "nscd did not start: $(head -c 300 "$S/nscd.log")"
  fi
else
  echo "nscd is not installed (as root: make daemon-deps): its column is left out"
fi

declare -A TITLE=([off]="protection off" [on]="protection on" [nscd]="on, with nscd"
                  [hostsonly]="nscd, hosts only")
echo "Name lookups, getent ahosts; hosts file with the block: $lines lines, $bytes bytes"
echo "(ms, and the ratio to the same lookup with protection off; ${RUNS} runs each)"
print_lookup_table off "${STATES[@]}"
echo "listed name: $LISTED"
