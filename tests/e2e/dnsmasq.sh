#!/usr/bin/env bash
# The block served to a network: dnsmasq reads the hosts file, so the
# machine that runs it answers 0.0.0.0 and :: for every listed name to its
# clients, here dig on the loopback interface inside the sandbox. dnsmasq
# reads the file at start and on SIGHUP only; the reload after `on` and
# `off` (what dist/tarvo-velmar-dnsmasq.path does on a systemd machine) is
# what makes the change reach the clients. dnsmasq is also the sandbox's DNS
# server, for the C library and for the network alike: a line of the user's
# own whose first word is not an address (`permitir <name>`) keeps one
# listed name out of the block, and both then resolve it through DNS.
source "$(dirname "$0")/lib.sh"
DNSMASQ=/usr/sbin/dnsmasq
[[ -x $DNSMASQ ]] || skip "dnsmasq is not installed (as root: make daemon-deps)"
DIG=$(command -v dig) && [[ -f $DIG && -x $DIG ]] || skip "dig is not installed (as root: make daemon-deps)"
sandbox_enter "$@"

private_run || { failed "a private /run for dnsmasq"; exit 1; }
PORT=53
USER_NAME=printer.lan
printf '%s192.0.2.10\t%s\n' "$USER_HOSTS" "$USER_NAME" > /etc/hosts
run -- on
listed=$(block_lines | sed -n '2s/^0\.0\.0\.0 //p')
allowed=$(block_lines | sed -n '4s/^0\.0\.0\.0 //p')
run -- off
# The C library of the sandbox: the hosts file, then dnsmasq.
rm -f /etc/resolv.conf && echo "nameserver 127.0.0.1" > /etc/resolv.conf
sed -i 's/^hosts:.*/hosts: files dns/' /etc/nsswitch.conf

# Only the hosts file and no upstream server: a name it does not hold is
# refused, never sent on; but for the one name that stands for the rest of
# the Internet, whose address it gives itself.
UPSTREAM=192.0.2.20
"$DNSMASQ" --keep-in-foreground --conf-file=/dev/null --no-resolv --log-facility=- \
  --listen-address=127.0.0.1 --bind-interfaces --port=$PORT --address="/$allowed/$UPSTREAM" \
  > "$S/dnsmasq.log" 2>&1 &
DAEMON_PIDS+=($!)
reads() { grep -c 'read /etc/hosts - ' "$S/dnsmasq.log"; }
for _ in $(seq 100); do [[ "$(reads)" -ge 1 ]] && break; sleep 0.05; done
[[ "$(reads)" -ge 1 ]] || skip "dnsmasq did not start here: $(head -c 300 "$S/dnsmasq.log")"

ask() { "$DIG" +short +tries=1 +time=2 -p $PORT @127.0.0.1 "$1" "$2"; }  # name type
answers() { printf '%s %s' "$(ask "$1" A)" "$(ask "$1" AAAA)"; }
# SIGHUP, as the packaged dnsmasq.service's reload sends; done once dnsmasq
# reports the file read again.
reload() {
  local before; before=$(reads)
  kill -HUP "${DAEMON_PIDS[0]}"
  for _ in $(seq 200); do (( $(reads) > before )) && return 0; sleep 0.05; done
  failed "dnsmasq reloaded the hosts file" "$(tail -n 3 "$S/dnsmasq.log")"
  return 1
}

echo "protection off"
expect_eq "the user's name is served" "192.0.2.10 " "$(answers "$USER_NAME")"
expect_eq "$listed is not" " " "$(answers "$listed")"

echo "on"
run -- on
expect_completed "on" on
expect_eq "before the reload dnsmasq still serves the old file" " " "$(answers "$listed")"
reload
expect_eq "after the reload, $listed is 0.0.0.0 and ::" "0.0.0.0 ::" "$(answers "$listed")"
counts=($(sed -n 's/.*read \/etc\/hosts - \([0-9]*\) names$/\1/p' "$S/dnsmasq.log"))
expect_eq "dnsmasq read two addresses more for each listed domain" "$((2 * $(builtin_count)))" \
  "$((counts[-1] - counts[0]))"
expect_eq "the user's name is still served" "192.0.2.10 " "$(answers "$USER_NAME")"

echo "off"
run -- off
expect_completed "off" off
reload
expect_eq "after the reload, $listed is no longer answered" " " "$(answers "$listed")"
expect_eq "the user's name is still served" "192.0.2.10 " "$(answers "$USER_NAME")"

echo "a line of the user's own keeps one listed name out of the block"
printf '%spermitir %s\n192.0.2.11\tafter.lan\n' "$USER_HOSTS" "$allowed" > /etc/hosts
run -- on
expect_completed "on" on
expect_eq "the block leaves $allowed out, and only it" "0 $(( 2 * $(builtin_count) - 2 ))" \
  "$(block_lines | grep -c " $allowed\$") $(block_lines | grep -c '^0\.0\.0\.0 \|^:: ')"
expect_eq "the C library skips the line and asks DNS for $allowed" "$UPSTREAM " "$(resolved "$allowed")"
expect_eq "it sends $listed to 0.0.0.0 and :: still" "0.0.0.0 :: " "$(resolved "$listed")"
expect_eq "and reads the lines after it" "192.0.2.11 " "$(resolved after.lan)"
reload
expect_true "dnsmasq skips the line as a bad address" \
  grep -q "bad address at /etc/hosts line $(grep -n '^permitir ' /etc/hosts | cut -d: -f1)\$" "$S/dnsmasq.log"
expect_eq "and answers $allowed as for any other name" "$UPSTREAM " "$(answers "$allowed")"
expect_eq "$listed stays blocked for the network" "0.0.0.0 ::" "$(answers "$listed")"
expect_eq "the line after it is served" "192.0.2.11 " "$(answers after.lan)"
run -- off
expect_completed "off" off
