#!/usr/bin/env bash
# What the block costs every program that resolves a name through the
# system, in every case users meet: a name of the user's own hosts lines, a
# listed name, a name DNS answers with a time to live of 300 s (asked for the
# first time, as for a new website, and again) and of 0 s, and a name that
# does not exist (first time, and again). DNS is a stand-in server on the
# loopback interface (bench/dns_stand_in.py), which answers at once: a real
# one adds its round trip to every lookup that reaches it.
#   - glibc (`getent ahosts NAME`, getaddrinfo as curl, ssh and apt ask):
#     protection off and on with no cache, on with nscd as Debian configures
#     it, and off and on with the hosts-only nscd of the README (every cache
#     but the hosts one off); nscd's CPU time while idle, once it holds names
#     of a time to live of 5 s, which it refreshes before they expire;
#   - musl (a static getaddrinfo program, bench/lookup.c), which has no
#     nscd client and reads the file at every lookup;
#   - Go's own resolver (bench/lookup.go), which reads and parses the file
#     itself at a process's first lookup: that lookup's time and the memory
#     it takes, and the same two figures as for glibc.
# Runs in the end-to-end suite's sandbox (tests/e2e/lib.sh), whose private
# /run keeps the sandbox's nscd apart from any on the machine.
#   bench/lookups.sh BINARY [RUNS [HELPER-DIR]]
# HELPER-DIR holds lookup-musl and lookup-go (the Makefile's bench-lookups
# builds them); without them their tables are left out. Figures in ms:
#   - one lookup in a fresh process: the mean wall time of the program
#     looking up one name;
#   - each further lookup in the same process: from the time of one process
#     looking up many (the same name, or for a first-time row names of the
#     same zone not asked before), less the fresh-process time.
# Before each run of a first-time row the cache is emptied (nscd -i hosts).
source "$(dirname "$0")/../tests/e2e/lib.sh"
export TARVO_BENCH_RUNS=${TARVO_BENCH_RUNS:-${2:-30}}
export TARVO_LOOKUP_HELPERS=${TARVO_LOOKUP_HELPERS:-$(realpath -q "${3:-/nonexistent}" || true)}
RUNS=$TARVO_BENCH_RUNS
NSCD=/usr/sbin/nscd
PYTHON=/usr/bin/python3
IDLE_SECONDS=30
IDLE_NAMES=50
# Versions, read here: the sandbox's /var/lib has no dpkg database.
export TARVO_MUSL_VERSION=${TARVO_MUSL_VERSION:-$(dpkg-query -W -f='${Version}' musl 2>/dev/null)}
export TARVO_GLIBC_VERSION=${TARVO_GLIBC_VERSION:-$(dpkg-query -W -f='${Version}' libc6 2>/dev/null)}
[[ -x $PYTHON ]] || { echo "bench/lookups.sh needs Debian's python3 for its DNS server (make bench-lookups installs it)"; exit 1; }
sandbox_enter "$1" "$(dirname "$0")/.."

T=$S/tarvo-velmar
USER_NAME=printer.lan
private_run || { failed "a private /run for nscd"; exit 1; }

# The stand-in DNS server, the sandbox's only one, behind the hosts file.
"$PYTHON" "$SRC/bench/dns_stand_in.py" 127.0.0.1 53 "$S/dns.ready" > "$S/dns.log" 2>&1 &
DAEMON_PIDS+=($!)
for _ in $(seq 100); do [[ -s $S/dns.ready ]] && break; sleep 0.05; done
[[ -s $S/dns.ready ]] || { failed "the stand-in DNS server started" "$(head -c 300 "$S/dns.log")"; exit 1; }
rm -f /etc/resolv.conf && echo "nameserver 127.0.0.1" > /etc/resolv.conf
sed -i 's/^hosts:.*/hosts:          files dns/' /etc/nsswitch.conf

printf '%s192.0.2.10\t%s\n' "$USER_HOSTS" "$USER_NAME" > /etc/hosts
"$T" on > /dev/null || { failed "the binary does not run in the sandbox"; exit 1; }
# A listed name half-way through the block.
LISTED=$(block_lines | awk 'NR > 1 && /^0\.0\.0\.0 / { n[++c] = $2 } END { print n[int(c / 2)] }')
lines=$(wc -l < /etc/hosts) bytes=$(wc -c < /etc/hosts)
"$T" off > /dev/null
source "$(dirname "$0")/lookup_timing.sh"
[[ $(resolved "n1.ttl300.$DNS_ZONE") == "192.0.2.53 2001:db8::53 " ]] ||
  { failed "the stand-in DNS server answers" "$(resolved "n1.ttl300.$DNS_ZONE")"; exit 1; }
lookup_rows
RUN_IN=()
TIMING_DIR=$S/work
declare -A TITLE BASE

# glibc ------------------------------------------------------------------------
LOOKUP=(getent ahosts)
FLUSH=
STATES=(off on)
TITLE+=([off]="off" [on]="on")
BASE+=([on]=off)
for row in "${ROWS[@]}"; do measure off "$row" 200; done
"$T" on > /dev/null
for row in "${ROWS[@]}"; do measure on "$row" 10; done

# nscd_state state on|off: every row with nscd running, protection as given.
# The warm-up runs take the first lookup of a name that is asked again.
nscd_state() {
  "$T" "$2" > /dev/null
  start_nscd || { echo "nscd did not start: $(head -c 300 "$S/nscd.log")"; return 1; }
  STATES+=("$1")
  local count
  for row in "${ROWS[@]}"; do
    # Fewer lookups where nscd cannot answer from its cache and reads the file.
    count=200; [[ $2 == on && " dns300-new dns0 nx-new " == *" $row "* ]] && count=10
    measure "$1" "$row" "$count"
  done
  stop_nscd
}
# nscd's CPU time, in seconds, in IDLE_SECONDS after it looked up
# IDLE_NAMES names of a time to live of 5 s, protection as given.
nscd_idle_cpu() {
  "$T" "$1" > /dev/null
  start_nscd || return 1
  local i names=() before after
  for ((i = 1; i <= IDLE_NAMES; i++)); do names+=("idle$i.ttl5.$DNS_ZONE"); done
  getent ahosts "${names[@]}" > /dev/null
  before=$(awk '{ print $14 + $15 }' "/proc/$NSCD_PID/stat")
  sleep "$IDLE_SECONDS"
  after=$(awk '{ print $14 + $15 }' "/proc/$NSCD_PID/stat")
  stop_nscd
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}
if [[ -x $NSCD ]]; then
  FLUSH="$NSCD -i hosts"
  TITLE+=([nscd]="nscd, on" [hostsonly-off]="hosts-only nscd, off" [hostsonly]="hosts-only nscd, on")
  BASE+=([nscd]=off [hostsonly]=hostsonly-off)
  nscd_state nscd on
  nscd_hosts_only
  nscd_state hostsonly-off off
  nscd_state hostsonly on
  idle_off=$(nscd_idle_cpu off) idle_on=$(nscd_idle_cpu on)
  FLUSH=
else
  echo "nscd is not installed (as root: make daemon-deps): its columns are left out"
fi

echo
echo "Name lookups through glibc $TARVO_GLIBC_VERSION, getent ahosts; hosts file with the block: $lines lines, $bytes bytes"
print_provenance
echo "(${RUNS} runs each; the ratio is to the same lookup with protection off under the same cache)"
print_lookup_table "${STATES[@]}"
if [[ -n ${idle_on:-} && -n ${idle_off:-} ]]; then
  echo "hosts-only nscd's CPU time in $IDLE_SECONDS idle seconds after looking up $IDLE_NAMES names of TTL 5:" \
    "protection off $idle_off s, on $idle_on s"
fi
echo "listed name: $LISTED"

# musl and Go ------------------------------------------------------------------
# Neither asks nscd; the hosts-only nscd runs in their third column to show it.
ROWS=(user listed dns300-again nx-again)
ROW_LABEL+=([dns300-again]="DNS name" [nx-again]="no such name")
plain_reader() {  # reader program count: count is the further lookups with protection on
  local reader=$1 program=$2 count=$3
  LOOKUP=("$program")
  STATES=("$reader-off" "$reader-on" "$reader-nscd")
  TITLE+=(["$reader-off"]="off" ["$reader-on"]="on" ["$reader-nscd"]="hosts-only nscd, on")
  BASE+=(["$reader-on"]="$reader-off" ["$reader-nscd"]="$reader-off")
  "$T" off > /dev/null
  for row in "${ROWS[@]}"; do measure "$reader-off" "$row" 200; done
  "$T" on > /dev/null
  for row in "${ROWS[@]}"; do measure "$reader-on" "$row" "$count"; done
  if [[ -x $NSCD ]] && start_nscd; then
    for row in "${ROWS[@]}"; do measure "$reader-nscd" "$row" "$count"; done
    stop_nscd
  else
    STATES=("$reader-off" "$reader-on")
  fi
}
HELPERS=$TARVO_LOOKUP_HELPERS
if [[ -x $HELPERS/lookup-musl ]]; then
  plain_reader musl "$HELPERS/lookup-musl" 10
  echo
  echo "Name lookups through musl $TARVO_MUSL_VERSION, getaddrinfo (bench/lookup.c, static)"
  print_provenance
  print_lookup_table "${STATES[@]}"
else
  echo "no lookup-musl in ${HELPERS:-(no helper directory)} (make bench-lookups builds it): musl is left out"
fi

if [[ -x $HELPERS/lookup-go ]]; then
  plain_reader go "$HELPERS/lookup-go" 200  # it keeps the parsed file for 5 s
  # The first lookup of a process, timed inside it: the median of 11 processes.
  declare -A FIRST
  median_of() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" "$S/work/first" | sort -n | sed -n 6p; }
  go_first() {  # state
    local row i
    for row in "${ROWS[@]}"; do
      for ((i = 0; i < 11; i++)); do "$HELPERS/lookup-go" -first "${ROW_NAME[$row]}"; done > "$S/work/first"
      FIRST[$1,$row]=$(printf '%7.1f ms %6.1f %6.1f %6.1f MiB' "$(median_of first_ms)" "$(median_of alloc_mib)" \
        "$(median_of heap_inuse_mib)" "$(median_of max_rss_mib)")
    done
  }
  "$T" off > /dev/null; go_first off
  "$T" on > /dev/null; go_first on
  echo
  echo "Name lookups through $(go version 2>/dev/null | cut -d ' ' -f 3)'s own resolver (bench/lookup.go, CGO_ENABLED=0)"
  print_provenance
  print_lookup_table "${STATES[@]}"
  echo "a process's first lookup, timed inside it (median of 11 processes): its time; the memory it"
  echo "allocated, the heap in use after it, and the process's peak resident size"
  for row in "${ROWS[@]}"; do
    printf '  %-34s off %s   on %s\n' "${ROW_LABEL[$row]}" "${FIRST[off,$row]}" "${FIRST[on,$row]}"
  done
else
  echo "no lookup-go in ${HELPERS:-(no helper directory)} (make bench-lookups builds it): Go is left out"
fi
"$T" off > /dev/null
