#!/usr/bin/env bash
# A list that names the host it is fetched from. Here, as on most machines,
# that host is found through a name server, not through a line of the hosts
# file: were it in the managed block, the hosts file would answer first, with
# 0.0.0.0 and ::, and no later update could reach the server to ship a
# corrected list.
source "$(dirname "$0")/lib.sh"
DNSMASQ=/usr/sbin/dnsmasq
[[ -x $DNSMASQ ]] || skip "dnsmasq is not installed (as root: make daemon-deps)"
sandbox_enter "$@"

DATA=/var/lib/tarvo-velmar/data
readonly SERVER_ADDRESS=192.0.2.80
private_run || { failed "a private /run for dnsmasq"; exit 1; }
ip addr add $SERVER_ADDRESS/32 dev lo || { failed "an address for the list server"; exit 1; }
"$DNSMASQ" --keep-in-foreground --conf-file=/dev/null --no-hosts --no-resolv --log-facility=- \
  --listen-address=127.0.0.1 --bind-interfaces --host-record="$LIST_HOST,$SERVER_ADDRESS" \
  > "$S/dnsmasq.log" 2>&1 &
DAEMON_PIDS+=($!)
rm -f /etc/resolv.conf && printf 'nameserver 127.0.0.1\n' > /etc/resolv.conf
sed -i 's/^hosts:.*/hosts: files dns/' /etc/nsswitch.conf
readonly OWN_HOSTS=$'127.0.0.1\tlocalhost\n::1\tlocalhost\n'
printf '%s' "$OWN_HOSTS" > /etc/hosts
for _ in $(seq 100); do [[ "$(resolved "$LIST_HOST")" == "$SERVER_ADDRESS " ]] && break; sleep 0.05; done
[[ "$(resolved "$LIST_HOST")" == "$SERVER_ADDRESS " ]] ||
  skip "dnsmasq did not answer here: $(head -c 300 "$S/dnsmasq.log")"

make_certificates || { failed "test certificates could be made"; exit 1; }
mkdir -p "$S/www/tarvo-velmar"
SANDBOX_SERVER_ADDRESS=$SERVER_ADDRESS \
  sandbox_https_server "$S/www" "$S/pki/server.pem" "$S/pki/server.key" "$S/server.log"
started=$?
SERVER_PID=$SANDBOX_SERVER_PID
(( started == 0 )) || { failed "list server started" "$(cat "$S/server.log")"; exit 1; }

make_list "$S/base.txt" 12000 nombrada
{ sed 's/^# Domains: 12000$/# Domains: 12001/' "$S/base.txt"; printf '0.0.0.0 %s\n' "$LIST_HOST"; } \
  > "$S/named.txt"
serve_body "$S/named.txt"
blocked_list_host() { block_lines | grep -Ex "(0\.0\.0\.0|::) ${LIST_HOST//./\\.}"; }

echo "update with protection on"
run -- on
expect_completed "on" on
run -- update
expect_completed "update with a list that names the list host" update
expect_eq "the list host is left out of the block" "" "$(blocked_list_host)"
expect_eq "and still resolves to the list server" "$SERVER_ADDRESS " "$(resolved "$LIST_HOST")"
expect_match "the record counts it" '\{"checked":"[^"]+","domains":12001\}' "$(cat $DATA/status.json)"
run -- status
expect_eq "status counts it in the list, not in the entries" \
  "0 Lista Halvren: 12001 dominios|Entradas activas: 12000" "$RC $(printf '%s' "$OUT" | sed -n '3p;4p' | paste -sd '|')"

echo "the next update, and on with the stored list"
run -- scheduled
expect_completed "the next update still reaches the list server" scheduled
expect_requests "both updates were answered" 2
run -- on
expect_completed "on" on
expect_eq "on leaves the list host out too" "" "$(blocked_list_host)"
