#!/usr/bin/env bash
# Lines that a program appending to the hosts file loses while runs rewrite
# it: a tight loop of `echo LINE >> /etc/hosts` against four loops of on and
# off, for SECONDS; then how many of its lines the hosts file holds, how many
# twice, and how the runs ended. Runs in the end-to-end suite's sandbox
# (tests/e2e/lib.sh). A figure for docs/performance.md, not a test: how many
# lines race a rename depends on the machine and its load.
#   bench/appends.sh BINARY [SECONDS [ECHO]]
# ECHO is the shell's own echo by default, which writes as soon as the file
# is open; /bin/echo writes a millisecond later, once it has been started,
# and so races many more renames.
source "$(dirname "$0")/../tests/e2e/lib.sh"
export TARVO_BENCH_SECONDS=${TARVO_BENCH_SECONDS:-${2:-10}}
export TARVO_BENCH_ECHO=${TARVO_BENCH_ECHO:-${3:-echo}}
sandbox_enter "$1" "$(dirname "$0")/.."

T=$S/tarvo-velmar
W=$S/work
"$T" on > /dev/null && "$T" off > /dev/null || { failed "the binary does not run in the sandbox"; exit 1; }
end=$((EPOCHSECONDS + TARVO_BENCH_SECONDS))

for loop in 1 2 3 4; do
  (
    while ((EPOCHSECONDS < end)); do
      for action in on off; do
        if "$T" "$action" > /dev/null 2>> "$W/errors"; then echo ok; else echo failed; fi
      done
    done > "$W/runs$loop"
  ) &
done
(
  i=0
  while ((EPOCHSECONDS < end)); do
    $TARVO_BENCH_ECHO "10.9.$((i / 250 % 250)).$((i % 250)) linea-$i" >> /etc/hosts
    i=$((i + 1))
  done
  echo "$i" > "$W/appended"
) &
wait

appended=$(cat "$W/appended")
kept=$(grep -o ' linea-[0-9]*$' /etc/hosts | sort -u | wc -l)
twice=$(grep -o ' linea-[0-9]*$' /etc/hosts | sort | uniq -d | wc -l)
runs=$(cat "$W"/runs? | wc -l)
completed=$(cat "$W"/runs? | grep -c '^ok$')
echo "appended $appended lines, the hosts file holds $kept of them, lost $((appended - kept)), twice $twice"
echo "runs: $runs, completed $completed; failures:"
sed 's/^Tarvo Velmar: //; s/tarvo-write-[0-9]*/tarvo-write-N/g' "$W/errors" | sort | uniq -c | sed 's/^/  /'
