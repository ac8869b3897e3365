#!/usr/bin/env bash
# With nscd, the lookup cache, running in front of the hosts file with its
# default configuration, and again with the hosts-only configuration that
# the README gives: `on` blocks and `off` unblocks a listed name at once,
# though that very name was looked up, and its answer cached, just before.
# The cache reloads the file by itself; the tool runs no command. And the
# installation's line about name lookups, printed exactly when neither nscd
# with its host cache nor systemd-resolved asked first answers them.
source "$(dirname "$0")/lib.sh"
NSCD=/usr/sbin/nscd
[[ -x $NSCD ]] || skip "nscd is not installed (as root: make daemon-deps)"
sandbox_enter "$@"

private_run || { failed "a private /run for nscd"; exit 1; }

# expect_note name yes|no: whether the installation's line about name
# lookups (dist/lookup-cache-note.sh) is printed.
expect_note() {
  local note
  note=$(sh "$SRC/dist/lookup-cache-note.sh")
  [[ $note == "tarvo-velmar: no cache answers name lookups here, "*"NAME LOOKUPS ON LINUX" ]] && note=yes
  expect_eq "$1" "$2" "${note:-no}"
}
echo "the installation's line about name lookups"
cp /etc/nsswitch.conf "$S/work/nsswitch.conf"
expect_note "without a cache it is printed" yes
# A stand-in for systemd-resolved: a process of its name.
cp "$(command -v sleep)" "$S/work/systemd-resolved"
"$S/work/systemd-resolved" 60 & resolved_pid=$!; DAEMON_PIDS+=("$resolved_pid")
sed -i 's/^hosts:.*/hosts:          files dns/' /etc/nsswitch.conf
expect_note "systemd-resolved that the C library asks after the file does not count" yes
sed -i 's/^hosts:.*/hosts:\tresolve [!UNAVAIL=return] files myhostname dns # resolved first/' /etc/nsswitch.conf
expect_note "systemd-resolved asked first counts" no
kill $resolved_pid; wait $resolved_pid 2>/dev/null
expect_note "but only while it runs" yes
cp "$S/work/nsswitch.conf" /etc/nsswitch.conf

expect_true "the sandbox's nscd reads the packaged configuration" test -f /etc/nscd.conf
start_nscd || skip "nscd did not start here: $(head -c 300 "$S/nscd.log")"
expect_note "nscd with its host cache counts" no

# `getent ahosts` (getaddrinfo, as most programs resolve) and `getent hosts`
# (gethostbyname2, IPv6 first, then IPv4) are cached apart: both are checked.
both() { printf '%s| %s' "$(resolved "$1")" "$(getent hosts "$1" | awk '{print $1}' | sort | tr '\n' ' ')"; }
# cache_line table field: that line of the table's section in nscd -g.
cache_line() {
  "$NSCD" -g | awk -v t="$1 cache:" -v f="$2" '$0 == t { h = 1 } h && index($0, f) { print $1; exit }'
}
hosts_cached() { cache_line hosts "current number of cached values"; }

USER_NAME=printer.lan
printf '%s192.0.2.10\t%s\n' "$USER_HOSTS" "$USER_NAME" > /etc/hosts
cp /etc/hosts "$S/work/hosts.user"
run -- on
listed=$(block_lines | sed -n '2s/^0\.0\.0\.0 //p')
run -- off

# rounds label: on and off three times, each with the old answers cached.
rounds() {
  local round
  for round in 1 2 3; do
    both "$listed" > /dev/null; both "$listed" > /dev/null
    run -- on
    expect_completed "$1, round $round: on" on
    expect_eq "$1, round $round: $listed blocked at once" "0.0.0.0 :: | :: " "$(both "$listed")"
    expect_eq "$1, round $round: the user's name still resolves" "192.0.2.10 | 192.0.2.10 " \
      "$(both "$USER_NAME")"
    both "$listed" > /dev/null
    run -- off
    expect_completed "$1, round $round: off" off
    expect_eq "$1, round $round: $listed unblocked at once" "| " "$(both "$listed")"
  done
}

echo "lookups go through nscd"
expect_eq "the user's name resolves" "192.0.2.10 | 192.0.2.10 " "$(both "$USER_NAME")"
expect_eq "$listed does not, protection being off" "| " "$(both "$listed")"
expect_true "nscd holds hosts answers" test "$(hosts_cached)" -gt 0

echo "on and off apply at once, with the old answers cached"
rounds "packaged configuration"
expect_true "off gives back the hosts file" cmp -s /etc/hosts "$S/work/hosts.user"
expect_true "nscd is still running" kill -0 "$NSCD_PID"

echo "the hosts-only configuration"
stop_nscd
nscd_hosts_only
expect_eq "it turns off every cache but the hosts one" \
  "passwd no|group no|hosts yes|services no|netgroup no" \
  "$(awk '$1 == "enable-cache" { print $2, $3 }' /etc/nscd.conf | paste -sd '|')"
start_nscd || { failed "nscd starts with it" "$(head -c 300 "$S/nscd.log")"; exit 1; }
getent passwd root > /dev/null
expect_eq "nscd caches no users, groups, services or netgroups" "no no no no" \
  "$(for t in passwd group services netgroup; do cache_line "$t" "cache is enabled"; done | paste -sd ' ')"
expect_eq "but host names" "yes" "$(cache_line hosts "cache is enabled")"
rounds "hosts only"
expect_true "nscd holds hosts answers" test "$(hosts_cached)" -gt 0
expect_note "so does a hosts-only nscd" no

stop_nscd
sed -i -E 's/^(\s*enable-cache\s+hosts\s+)yes/\1no/' /etc/nscd.conf
start_nscd || { failed "nscd starts without its host cache" "$(head -c 300 "$S/nscd.log")"; exit 1; }
expect_note "nscd without its host cache does not count" yes
