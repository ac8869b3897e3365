#!/usr/bin/env bash
# The daily job's systemd units: they pass systemd-analyze verify, the
# service's exposure stays within 2.2, and the program does its work under
# the service's restrictions, emulated in the sandbox by as_unit.sh: on,
# update, scheduled, off and uninstall succeed with only the unit's
# capabilities, without new privileges, with only the hosts file's
# directory and the support directory writable; and a trace of those runs
# shows only system calls the unit's filter allows, only its socket
# families, no memory that is writable and executable, and the processes of
# the download's own account ended by a process that is that account alone.
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

SERVICE=tarvo-velmar-update.service
UNITS=$S/units
TRACE=$S/trace
mkdir -p "$UNITS"
sed "s|^ExecStart=@TARVO_BINDIR@/tarvo-velmar |ExecStart=$BIN |" "$SRC/dist/$SERVICE.in" > "$UNITS/$SERVICE"
cp "$SRC/dist/tarvo-velmar-update.timer" "$UNITS/"
setting() { sed -n "s/^$1=//p" "$UNITS/$SERVICE"; }

if ! command -v systemd-analyze > /dev/null || ! command -v strace > /dev/null; then
  failed "systemd-analyze and strace are installed (make test installs them)"
  exit 1
fi

# uninstall stops the timer through systemctl: a stand-in, so that the
# machine's service manager is never asked.
printf '#!/bin/sh\nexit 0\n' > "$S/systemctl"
chmod 755 "$S/systemctl"
for p in /usr/bin/systemctl /bin/systemctl; do
  [[ -e $p ]] && { mount --bind "$S/systemctl" "$p" || { failed "stand-in for $p"; exit 1; }; }
done

echo "the units"
verify=$(cd "$UNITS" && systemd-analyze verify --man=no "./$SERVICE" ./tarvo-velmar-update.timer 2>&1)
expect_eq "systemd-analyze verify finds nothing" "0:" "$?:$verify"
exposure=$(cd "$UNITS" && systemd-analyze security --offline=true --threshold=22 "$SERVICE" 2>&1)
rc=$?
echo "  ($(tail -n 1 <<< "$exposure" | sed 's/^→ //'))"
expect_eq "the service's exposure is at most 2.2" 0 "$rc"

# A program built with AddressSanitizer makes system calls and mappings of
# its own, and its leak checker does not run under a tracer: it is run
# under the restrictions, but not traced.
tracer=(strace -f -qq -A -o /proc/self/fd/3 --)
if sanitizer_build; then
  tracer=()
fi

# run_as_unit [as_unit.sh options] -- action: runs the tool as the service
# would run it, traced; sets OUT, ERR, RC like run.
run_as_unit() {
  local opts=()
  while [[ $1 != -- ]]; do opts+=("$1"); shift; done
  shift
  capture unshare -m bash "$SRC/tests/e2e/as_unit.sh" "$UNITS/$SERVICE" "${opts[@]}" -- \
    "${tracer[@]}" "$BIN" "$@" 3>> "$TRACE"
}

echo "the program under the service's restrictions"
useradd --system --user-group --no-create-home --no-log-init --home-dir /nonexistent \
  --shell /usr/sbin/nologin --comment "$BY_INSTALL" "$ACCOUNT" || { failed "the download's account"; exit 1; }
uid=$(id -u "$ACCOUNT")
start_list_server
make_list "$S/list.txt" 12000 servicio
serve_body "$S/list.txt"
: > "$TRACE"
run_as_unit -- on
expect_completed "on" on
expect_eq "the block is written" "# END TARVO VELMAR DNS v1" "$(tail -n 1 /etc/hosts)"
run_as_unit -- update
expect_completed "update" update
expect_true "the list is stored" cmp -s "$S/list.txt" /var/lib/tarvo-velmar/data/hosts.txt
run_as_unit -- scheduled
expect_completed "scheduled" scheduled
expect_eq "the block holds the new list" "0.0.0.0 :: " "$(resolved servicio-00042.example)"
run_as_unit -- off
expect_completed "off" off
expect_true "off gives the hosts file back" hosts_without_block
run_as_unit -- on
mkdir -p /etc/systemd/system
: > /etc/systemd/system/tarvo-velmar-update.timer
# uninstall removes the support directory itself, which takes a writable
# directory above it: under systemd the state directory is a mount point of
# its own and cannot be removed. The daily job never uninstalls.
run_as_unit --writable /var/lib -- uninstall
expect_completed "uninstall (with /var/lib writable as well)" uninstall
expect_true "uninstall gives the hosts file back" hosts_without_block
expect_true "uninstall removes the support directory and the units" \
  bash -c '! test -e /var/lib/tarvo-velmar -o -e /etc/systemd/system/tarvo-velmar-update.timer'

if (( ${#tracer[@]} == 0 )); then
  echo "  (a sanitizer build: the runs were not traced)"
  exit 0
fi
echo "what the trace shows"
# The system calls of a filter: its groups expanded, less the groups a "~"
# line denies.
expand() {
  local word
  for word in "$@"; do
    if [[ $word == @* ]]; then
      expand $(systemd-analyze syscall-filter "$word" | tail -n +2 | sed 's/#.*//')
    else
      echo "$word"
    fi
  done
}
allowed=$(expand $(setting SystemCallFilter | grep -v '^~') | sort -u)
denied=$(expand $(setting SystemCallFilter | sed -n 's/^~//p') | sort -u)
permitted=$(comm -23 <(echo "$allowed") <(echo "$denied"))
used=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$TRACE" | sort -u)
expect_true "the trace holds the runs" test "$(wc -l < "$TRACE")" -gt 100
expect_eq "every system call is one the filter allows" "" "$(comm -23 <(echo "$used") <(echo "$permitted") | paste -sd ' ')"
families=$(sed -nE 's/^[0-9]+ +socket(pair)?\((AF_[A-Z0-9]+),.*/\2/p' "$TRACE" | sort -u)
expect_eq "every socket is of a family the unit allows" "" \
  "$(comm -23 <(echo "$families") <(setting RestrictAddressFamilies | tr ' ' '\n' | sort -u) | paste -sd ' ')"
expect_eq "no memory is both writable and executable, nor made executable" "" \
  "$(grep -E '^[0-9]+ +(mmap|mmap2)\(.*PROT_WRITE\|PROT_EXEC|^[0-9]+ +(mprotect|pkey_mprotect)\(.*PROT_EXEC' "$TRACE" | head -n 3)"
# Root holds no CAP_KILL under the unit: the download's process group is
# ended as the download's account, and the kill must succeed for the update
# to stand.
expect_true "the download's process group is ended under the unit's capabilities" \
  grep -qE '^[0-9]+ +kill\(-[0-9]+, SIGKILL\) += 0' "$TRACE"
# Every process of the account is ended, once for each download (whose
# success shows the kill's), by a kill to every process it may, from a
# process that has made the account its real, effective and saved user.
# (A call that another process's interrupts shows as "<unfinished ...>".)
became=$(sed -nE "s/^([0-9]+) +setresuid\($uid, $uid, $uid[,)< ].*/\1/p" "$TRACE" | sort -u)
swept=$(sed -nE 's/^([0-9]+) +kill\(-1, SIGKILL[,)< ].*/\1/p' "$TRACE" | sort -u)
expect_eq "the account's processes are ended twice, each time by the account alone" "2 " \
  "$(wc -l <<< "$swept") $(comm -23 <(echo "$swept") <(echo "$became"))"
