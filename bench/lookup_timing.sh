# The timing of name lookups that bench/lookups.sh and bench/resolved.sh
# share. Set before use:
#   RUNS        runs per figure;
#   RUN_IN      the command prefix that runs a command where the lookups are
#               made (an empty array: right here);
#   TIMING_DIR  a scratch directory as RUN_IN's commands see it;
#   LOOKUP      the command that looks up the names given to it (an array;
#               getent ahosts, getaddrinfo as curl, ssh and apt ask);
#   FLUSH       the command that empties the cache in front of the hosts
#               file, run before each timed run of a row that asks new
#               names (empty where no cache runs).
# Results in ms, in FRESH[state,row] and EACH[state,row].

LOAD_AT_START=$(cut -d ' ' -f 1-3 /proc/loadavg)

# The cases users meet, as rows: a name of the user's own hosts lines, a
# listed name, names the stand-in DNS server (bench/dns_stand_in.py) answers
# with a time to live of 300 s, asked for the first time (a new website) and
# again, names it answers with a time to live of 0, and names that do not
# exist, asked for the first time and again. ROW_NAME is the name asked
# (set USER_NAME and LISTED first); a row whose ROW_NEW is 1 asks names no
# cache holds: the same name after FLUSH in a fresh process, and names of
# the same wildcard zone not asked before in one process.
DNS_ZONE=dns.example
lookup_rows() {
  ROWS=(user listed dns300-new dns300-again dns0 nx-new nx-again)
  declare -gA ROW_NAME=([user]=$USER_NAME [listed]=$LISTED [dns300-new]=ttl300.$DNS_ZONE
    [dns300-again]=ttl300.$DNS_ZONE [dns0]=ttl0.$DNS_ZONE [nx-new]=nx.tarvo-velmar.example
    [nx-again]=nx.tarvo-velmar.example)
  declare -gA ROW_NEW=([dns300-new]=1 [nx-new]=1)
  declare -gA ROW_LABEL=([user]="user's name ($USER_NAME)" [listed]="listed name"
    [dns300-new]="DNS name, TTL 300, first time" [dns300-again]="DNS name, TTL 300, again"
    [dns0]="DNS name, TTL 0" [nx-new]="no such name, first time" [nx-again]="no such name, again")
}

# mean_ms prepare command...: MEAN becomes the mean wall time of RUNS runs,
# in ms, each after the command `prepare` (none when empty), which is not
# timed. A lookup that finds nothing fails: its status does not matter.
mean_ms() {
  local prepare=$1; shift
  MEAN=0
  if "${RUN_IN[@]}" sh -c 'command -v hyperfine' > /dev/null; then
    local with=()
    [[ -n $prepare ]] && with=(--prepare "$prepare")
    "${RUN_IN[@]}" hyperfine -N -i --runs "$RUNS" --warmup 3 "${with[@]}" \
      --export-csv "$TIMING_DIR/h.csv" "$*" > "$S/work/h.log" 2>&1 ||
      { failed "hyperfine $*" "$(tail -n 3 "$S/work/h.log")"; return; }
    MEAN=$("${RUN_IN[@]}" awk -F, 'NR == 2 { printf "%.4f", $2 * 1000 }' "$TIMING_DIR/h.csv")
  else
    MEAN=$("${RUN_IN[@]}" bash -c '
      prepare=$1 runs=$2; shift 2; total=0
      for ((i = 0; i < runs + 3; i++)); do
        [[ -n $prepare ]] && $prepare > /dev/null 2>&1
        start=$(date +%s%N); "$@" > /dev/null 2>&1; end=$(date +%s%N)
        (( i >= 3 )) && total=$((total + end - start))
      done
      awk -v t=$total -v r="$runs" "BEGIN { printf \"%.4f\", t / r / 1e6 }"' _ "$prepare" "$RUNS" "$@")
  fi
}

# measure state row count: FRESH[state,row], one lookup in a fresh process,
# and EACH[state,row], each further lookup in one process that makes
# 1 + count of them, in ms. The count is larger where a lookup is cheap, so
# that the start-up's spread, divided by it, stays small.
declare -A FRESH EACH
measure() {
  local state=$1 row=$2 count=$3 name=${ROW_NAME[$2]} i prepare=
  local many=("$name")
  if [[ -n ${ROW_NEW[$row]:-} ]]; then
    prepare=$FLUSH
    for ((i = 1; i <= count; i++)); do many+=("n$i.$name"); done
  else
    for ((i = 1; i <= count; i++)); do many+=("$name"); done
  fi
  mean_ms "$prepare" "${LOOKUP[@]}" "$name"; FRESH[$state,$row]=$MEAN
  mean_ms "$prepare" "${LOOKUP[@]}" "${many[@]}"
  EACH[$state,$row]=$(awk -v w="$MEAN" -v f="${FRESH[$state,$row]}" -v n="$count" \
    'BEGIN { printf "%.4f", (w - f) / n }')
}

# print_lookup_table state...: both figures of every row in ROWS for the
# given states, which are numbered columns titled by TITLE[state], each
# figure with its ratio to the same lookup in the state BASE[state] where one
# is set.
print_lookup_table() {
  local figure row st base i legend=
  for i in $(seq $#); do legend+="${legend:+, }($i) ${TITLE[${!i}]}"; done
  echo "columns: $legend"
  for figure in FRESH EACH; do
    declare -n F=$figure
    if [[ $figure == FRESH ]]; then echo "one lookup in a fresh process (ms):"; else
      echo "each further lookup in the same process (ms):"; fi
    printf '  %-30s' ""; for i in $(seq $#); do printf '%9s%11s' "($i)" ""; done; echo
    for row in "${ROWS[@]}"; do
      printf '  %-30s' "${ROW_LABEL[$row]}"
      for st in "$@"; do
        base=${BASE[$st]:-}
        # Below 0.5 µs a further lookup is within the spread of the
        # start-up it is computed from: about nothing.
        awk -v v="${F[$st,$row]:-nan}" -v b="${F[$base,$row]:-}" 'BEGIN {
          if (v < 0.0005) { printf "%9s%11s", "~0", ""; exit }
          printf (v < 1 ? " %8.3f" : " %8.1f"), v
          if (b == "" || b < 0.0005) { printf "%11s", ""; exit }
          r = v / b; printf (r < 10 ? " (%5.2f×)  " : " (%5.0f×)  "), r }'
      done
      echo
    done
    unset -n F
  done
}

# print_provenance: when, at which commit and on which machine the figures
# were taken, and how loaded it was (SRC: the source tree).
print_provenance() {
  local commit cpu mem
  commit=$(git -c safe.directory='*' -C "$SRC" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -c safe.directory='*' -C "$SRC" diff --quiet HEAD 2>/dev/null || commit="$commit with uncommitted changes"
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
  mem=$(awk '/^MemTotal:/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
  echo "taken $(date -u +%Y-%m-%dT%H:%M:%SZ) at commit $commit"
  echo "machine: $(nproc) cores ($cpu), $mem, kernel $(uname -r), $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "load average (1, 5, 15 min): $LOAD_AT_START when the run began, $(cut -d ' ' -f 1-3 /proc/loadavg) now"
}
