#!/usr/bin/env bash
# The block served to a network: dnsmasq reads the hosts file, so the
# machine that runs it answers 0.0.0.0 and :: for every listed name to its
# clients, here dig on a loopback port inside the sandbox. dnsmasq reads the
# file at start and on SIGHUP only; the reload after `on` and `off` (what
# dist/tarvo-velmar-dnsmasq.path does on a systemd machine) is what makes
# the change reach the clients.
source "$(dirname "$0")/lib.sh"
DNSMASQ=/usr/sbin/dnsmasq
[[ -x $DNSMASQ ]] || skip "dnsmasq is not installed (as root: make daemon-deps)"
DIG=$(command -v dig) && [[ -f $DIG && -x $DIG ]] || skip "dig is not installed (as root: make daemon-deps)"
sandbox_enter "$@"

private_run || { failed "a private /run for dnsmasq"; exit 1; }
PORT=5300
USER_NAME=printer.lan
printf '%s192.0.2.10\t%s\n' "$USER_HOSTS" "$USER_NAME" > /etc/hosts
run -- on
listed=$(block_lines | sed -n '2s/^0\.0\.0\.0 //p')
run -- off

# Only the hosts file and no upstream server: a name it does not hold is
# refused, never sent on.
"$DNSMASQ" --keep-in-foreground --conf-file=/dev/null --no-resolv --log-facility=- \
  --listen-address=127.0.0.1 --bind-interfaces --port=$PORT > "$S/dnsmasq.log" 2>&1 &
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
