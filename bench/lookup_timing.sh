# The timing of name lookups that bench/lookups.sh and bench/resolved.sh
# share. Set before use:
#   RUNS        runs per figure;
#   RUN_IN      the command prefix that runs a command where the lookups are
#               made (an empty array: right here);
#   TIMING_DIR  a scratch directory as RUN_IN's commands see it.
# Results in ms, in FRESH[state,name] and EACH[state,name].

# mean_ms command...: MEAN becomes the mean wall time of RUNS runs, in ms.
# getent fails for a name it cannot resolve: its status does not matter.
mean_ms() {
  MEAN=0
  if "${RUN_IN[@]}" sh -c 'command -v hyperfine' > /dev/null; then
    "${RUN_IN[@]}" hyperfine -N -i --runs "$RUNS" --warmup 3 --export-csv "$TIMING_DIR/h.csv" "$*" \
      > "$S/work/h.log" 2>&1 || { failed "hyperfine $*" "$(tail -n 3 "$S/work/h.log")"; return; }
    MEAN=$("${RUN_IN[@]}" awk -F, 'NR == 2 { printf "%.4f", $2 * 1000 }' "$TIMING_DIR/h.csv")
  else
    MEAN=$("${RUN_IN[@]}" bash -c '
      runs=$1; shift
      for i in 1 2 3; do "$@" > /dev/null; done
      start=$(date +%s%N)
      for ((i = 0; i < runs; i++)); do "$@" > /dev/null; done
      end=$(date +%s%N)
      awk -v t=$((end - start)) -v r="$runs" "BEGIN { printf \"%.4f\", t / r / 1e6 }"' _ "$RUNS" "$@")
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

# print_lookup_table base state...: both figures of NAMES (USER_NAME,
# LISTED and an unlisted name) in the given states, titled by TITLE[state],
# each with its ratio to the same lookup in the state `base`.
print_lookup_table() {
  local base=$1 figure name label st; shift
  for figure in FRESH EACH; do
    declare -n F=$figure
    if [[ $figure == FRESH ]]; then echo "one lookup in a fresh process:"; else
      echo "each further lookup in the same process:"; fi
    printf '  %-34s' ""; for st in "$@"; do printf ' %18s' "${TITLE[$st]}"; done; echo
    for name in "${NAMES[@]}"; do
      case $name in
        "$USER_NAME") label="user's name ($name)" ;;
        "$LISTED") label="listed name" ;;
        *) label="unlisted name" ;;
      esac
      printf '  %-34s' "$label"
      for st in "$@"; do
        awk -v v="${F[$st,$name]}" -v b="${F[$base,$name]}" 'BEGIN {
          printf (v < 1 ? " %9.3f" : " %9.1f"), v
          r = v / b; printf (r < 10 ? " (%5.2f×)" : " (%5.0f×)"), r }'
      done
      echo
    done
    unset -n F
  done
}
