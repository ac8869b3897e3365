#!/usr/bin/env bash
# With nscd, the lookup cache, running in front of the hosts file with its
# default configuration: `on` blocks and `off` unblocks a listed name at
# once, though that very name was looked up, and its answer cached, just
# before. The cache reloads the file by itself; the tool runs no command.
source "$(dirname "$0")/lib.sh"
NSCD=/usr/sbin/nscd
[[ -x $NSCD ]] || skip "nscd is not installed (as root: make daemon-deps)"
sandbox_enter "$@"

private_run || { failed "a private /run for nscd"; exit 1; }
mkdir -m 755 /run/nscd  # what the package's tmpfiles rule makes at boot
expect_true "the sandbox's nscd reads the packaged configuration" test -f /etc/nscd.conf
"$NSCD" --foreground > "$S/nscd.log" 2>&1 &
DAEMON_PIDS+=($!)
for _ in $(seq 100); do [[ -S /run/nscd/socket ]] && break; sleep 0.05; done
[[ -S /run/nscd/socket ]] || skip "nscd did not start here: $(head -c 300 "$S/nscd.log")"

# `getent ahosts` (getaddrinfo, as most programs resolve) and `getent hosts`
# (gethostbyname2, IPv6 first, then IPv4) are cached apart: both are checked.
both() { printf '%s| %s' "$(resolved "$1")" "$(getent hosts "$1" | awk '{print $1}' | sort | tr '\n' ' ')"; }
hosts_cached() { "$NSCD" -g | awk '/^hosts cache:/ { h = 1 } h && /current number of cached values/ { print $1; exit }'; }

USER_NAME=printer.lan
printf '%s192.0.2.10\t%s\n' "$USER_HOSTS" "$USER_NAME" > /etc/hosts
cp /etc/hosts "$S/work/hosts.user"
run -- on
listed=$(block_lines | sed -n '2s/^0\.0\.0\.0 //p')
run -- off

echo "lookups go through nscd"
expect_eq "the user's name resolves" "192.0.2.10 | 192.0.2.10 " "$(both "$USER_NAME")"
expect_eq "$listed does not, protection being off" "| " "$(both "$listed")"
expect_true "nscd holds hosts answers" test "$(hosts_cached)" -gt 0

echo "on and off apply at once, with the old answers cached"
for round in 1 2 3; do
  both "$listed" > /dev/null; both "$listed" > /dev/null
  run -- on
  expect_completed "round $round: on" on
  expect_eq "round $round: $listed blocked at once" "0.0.0.0 :: | :: " "$(both "$listed")"
  expect_eq "round $round: the user's name still resolves" "192.0.2.10 | 192.0.2.10 " "$(both "$USER_NAME")"
  both "$listed" > /dev/null
  run -- off
  expect_completed "round $round: off" off
  expect_eq "round $round: $listed unblocked at once" "| " "$(both "$listed")"
done
expect_true "off gives back the hosts file" cmp -s /etc/hosts "$S/work/hosts.user"
expect_true "nscd is still running" kill -0 "${DAEMON_PIDS[0]}"
