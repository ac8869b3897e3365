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

# mean_ms command...: MEAN becomes the mean wall time of RUNS runs, in ms.
# getent fails for a name it cannot resolve: its status does not matter.
mean_ms() {
  MEAN=0
  if command -v hyperfine > /dev/null; then
    hyperfine -N -i --runs "$RUNS" --warmup 3 --export-csv "$S/work/h.csv" "$*" > "$S/work/h.log" 2>&1 ||
      { failed "hyperfine $*" "$(tail -n 3 "$S/work/h.log")"; return; }
    MEAN=$(awk -F, 'NR == 2 { printf "%.4f", $2 * 1000 }' "$S/work/h.csv")
  else
    local start end i
    for i in 1 2 3; do "$@" > /dev/null; done
    start=$(date +%s%N)
    for ((i = 0; i < RUNS; i++)); do "$@" > /dev/null; done
    end=$(date +%s%N)
    MEAN=$(awk -v t=$((end - start)) -v r="$RUNS" 'BEGIN { printf "%.4f", t / r / 1e6 }')
  fi
}

# measure state name count: FRESH[state,name] and EACH[state,name], in ms;
# EACH from one process asking the name 1 + count times. The count is
# larger where a lookup is cheap, so that the start-up's spread, divided
# by it, stays small.
declare -A FRESH EACH
measure() {
  local many=("$2") i
  for ((i = 0; i < $3; i++)); do many+=("$2"); done
  mean_ms getent ahosts "$2"; FRESH[$1,$2]=$MEAN
  mean_ms getent ahosts "${many[@]}"
  EACH[$1,$2]=$(awk -v w="$MEAN" -v f="${FRESH[$1,$2]}" -v n="$3" 'BEGIN { printf "%.4f", (w - f) / n }')
}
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
for figure in FRESH EACH; do
  declare -n F=$figure
  if [[ $figure == FRESH ]]; then echo "one lookup in a fresh process:"; else
    echo "each further lookup in the same process:"; fi
  printf '  %-34s' ""; for st in "${STATES[@]}"; do printf ' %18s' "${TITLE[$st]}"; done; echo
  for name in "${NAMES[@]}"; do
    case $name in
      "$USER_NAME") label="user's name ($name)" ;;
      "$LISTED") label="listed name" ;;
      *) label="unlisted name" ;;
    esac
    printf '  %-34s' "$label"
    for st in "${STATES[@]}"; do
      awk -v v="${F[$st,$name]}" -v b="${F[off,$name]}" 'BEGIN {
        printf (v < 1 ? " %9.3f" : " %9.1f"), v
        r = v / b; printf (r < 10 ? " (%5.2f×)" : " (%5.0f×)"), r }'
    done
    echo
  done
  unset -n F
done
echo "listed name: $LISTED"
