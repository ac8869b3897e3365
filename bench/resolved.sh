#!/usr/bin/env bash
# What the block costs lookups that systemd-resolved answers: it reads the
# hosts file itself (again whenever the file has changed, looking at most
# every 2 seconds) and answers from what it read, for programs that reach
# it through nss-resolve. Runs in a container that boots this machine's
# systemd (tests/systemd/lib.sh), with systemd-resolved and libnss-resolve
# installed into the container alone, from the package files given: the
# machine keeps its own resolver.
#   bench/resolved.sh BINARY PACKAGE-DIR [RUNS]
# As bench/lookups.sh: `getent ahosts NAME` in every case users meet (a name
# of the user's own hosts lines, a listed name, names the stand-in DNS server
# bench/dns_stand_in.py answers with a time to live of 300 s, first time and
# again, and of 0 s, and names that do not exist, first time and again; it
# runs in the container and is resolved's only DNS server), protection off
# and on, one lookup in a fresh process and each further lookup in the same
# process, resolved's cache emptied (resolvectl flush-caches) before each run
# of a first-time row, with two orders of the hosts line of /etc/nsswitch.conf:
#   - Debian's, as libnss-resolve leaves it: files first, then resolve, so
#     glibc reads the file itself for every name and resolved answers only
#     the names the file lacks;
#   - resolve first, as systemd recommends: resolved answers every name.
# And the first lookup after the file changed, which waits for resolved to
# read it again (at least 2 s after the change, as resolved looks).
source "$(dirname "$0")/../tests/systemd/lib.sh"
export TARVO_BENCH_RUNS=${TARVO_BENCH_RUNS:-${3:-30}}
RUNS=$TARVO_BENCH_RUNS
container_enter "$@"

SRC=$(realpath "$(dirname "$0")/..")
TOOL=$(realpath "$1")
PACKAGES=$(realpath "$2")
BIN=/usr/local/sbin/tarvo-velmar
copy_in "$TOOL" "$BIN" 755
in_container mkdir -p /root/packages
for deb in "$PACKAGES"/*.deb; do copy_in "$deb" "/root/packages/$(basename "$deb")"; done
in_container sh -c 'dpkg -i /root/packages/*.deb' > "$S/dpkg.log" 2>&1 ||
  { failed "systemd-resolved installs in the container" "$(tail -n 5 "$S/dpkg.log")"; exit 1; }
# The stand-in DNS server on the container's loopback interface, resolved's
# only DNS server, as a service of the container's systemd.
copy_in "$(dirname "$0")/dns_stand_in.py" /root/dns_stand_in.py
in_container systemd-run --quiet --unit=tarvo-dns-stand-in /usr/bin/python3 /root/dns_stand_in.py \
  127.0.0.1 53 /root/dns.ready
for _ in $(seq 100); do in_container test -s /root/dns.ready && break; sleep 0.05; done
in_container mkdir -p /etc/systemd/resolved.conf.d
printf '[Resolve]\nDNS=127.0.0.1\nDomains=~.\nDNSSEC=no\nLLMNR=no\nMulticastDNS=no\n' |
  copy_in /dev/stdin /etc/systemd/resolved.conf.d/stand-in.conf
# resolved sends no query while no link but the loopback has an address
# ("Network is down"): a veth pair of the container's own network, whose two
# ends reach only each other, stands for the machine's network.
in_container sh -c 'ip link add tarvo0 type veth peer name tarvo1 && ip addr add 192.0.2.1/24 dev tarvo0 &&
  ip link set tarvo0 up && ip link set tarvo1 up' || { failed "a network link in the container"; exit 1; }
# The package's install reloads D-Bus's policy before it has made resolved's
# user, so a resolved started then may not own its bus name, which
# resolvectl needs: it is started again until resolvectl reaches it.
for _ in $(seq 10); do
  in_container systemctl restart systemd-resolved.service
  in_container resolvectl flush-caches > /dev/null 2>&1 && break
  sleep 1
done
[[ $(unit_prop systemd-resolved.service ActiveState) == active ]] &&
  in_container resolvectl flush-caches > /dev/null 2>&1 ||
  { failed "systemd-resolved runs in the container and answers resolvectl"; exit 1; }

source "$(dirname "$0")/lookup_timing.sh"
RUN_IN=(in_container)
TIMING_DIR=/root
LOOKUP=(getent ahosts)
USER_NAME=printer.lan
printf '%s192.0.2.10\t%s\n' "$USER_HOSTS" "$USER_NAME" | copy_in /dev/stdin /etc/hosts
in_container "$BIN" on > /dev/null || { failed "the program runs in the container"; exit 1; }
LISTED=$(in_container awk '/^# BEGIN TARVO/,/^# END TARVO/ { if ($1 == "0.0.0.0") n[++c] = $2 } END { print n[int(c / 2)] }' /etc/hosts)
lookup_rows
lines=$(in_container sh -c 'wc -l < /etc/hosts')
bytes=$(in_container sh -c 'wc -c < /etc/hosts')
in_container "$BIN" off > /dev/null
# Asked with protection off, so that resolved has not read the block before
# its memory is measured without it.
got=$(in_container getent ahosts "n1.ttl300.$DNS_ZONE" | awk '{ print $1 }' | sort -u | paste -sd ' ')
[[ $got == "192.0.2.53 2001:db8::53" ]] ||
  { failed "resolved answers from the stand-in DNS server" "$got"; exit 1; }

debian_order=$(in_container sed -n 's/^hosts:[[:space:]]*//p' /etc/nsswitch.conf)
[[ $debian_order == *resolve* ]] || { failed "libnss-resolve put resolve in the hosts line" "$debian_order"; exit 1; }
resolve_first="resolve [!UNAVAIL=return] files"
hosts_line() { in_container sed -i "s/^hosts:.*/hosts:          $1/" /etc/nsswitch.conf; }
# protection action: turns protection on or off, and waits until resolved
# may look at the file again.
protection() { in_container "$BIN" "$1" > /dev/null; sleep 2.2; }

FLUSH="resolvectl flush-caches"
for order in debian first; do
  if [[ $order == debian ]]; then hosts_line "$debian_order"; else hosts_line "$resolve_first"; fi
  protection off
  for row in "${ROWS[@]}"; do measure "$order-off" "$row" 200; done
  [[ $order == debian ]] && rss_off=$(in_container ps -o rss= -C systemd-resolved)
  protection on
  count=200; [[ $order == debian ]] && count=10
  for row in "${ROWS[@]}"; do measure "$order-on" "$row" "$count"; done
done
rss_on=$(in_container ps -o rss= -C systemd-resolved)

# The first lookup after a change: resolved reads the file again first.
hosts_line "$resolve_first"
reread() {  # from to: the mean time of the first lookup after from -> to
  in_container hyperfine -N -i --runs 10 --export-csv /root/r.csv \
    --prepare "sh -c '$BIN $1 > /dev/null; $BIN $2 > /dev/null; sleep 2.2'" "getent ahosts $USER_NAME" \
    > "$S/work/r.log" 2>&1 || { failed "hyperfine, first lookup" "$(tail -n 3 "$S/work/r.log")"; return; }
  in_container awk -F, 'NR == 2 { printf "%.2f", $2 * 1000 }' /root/r.csv
}
reread_on=$(reread off on)
reread_off=$(reread on off)

declare -A TITLE=([debian-off]="off" [debian-on]="on" [first-off]="off" [first-on]="on")
declare -A BASE=([debian-on]=debian-off [first-on]=first-off)
echo
echo "Name lookups through systemd-resolved $(in_container resolvectl --version | sed -n '1s/^systemd \([^ ]*\).*/\1/p')" \
  "(nss-resolve), getent ahosts"
echo "hosts file with the block: $lines lines, $bytes bytes"
print_provenance
echo "(${RUNS} runs each; the ratio is to the same lookup with protection off)"
echo "hosts: $debian_order"
print_lookup_table debian-off debian-on
echo "hosts: $resolve_first"
print_lookup_table first-off first-on
echo "first lookup after the file changed (resolve first; 10 runs): after on $reread_on ms, after off $reread_off ms"
echo "systemd-resolved's resident memory: protection off $rss_off KiB, then on $rss_on KiB"
echo "listed name: $LISTED"
