# Real browsers in the end-to-end sandbox, for tests/e2e/browser.sh and
# bench/browsers.sh: a script sources tests/e2e/lib.sh and then this file,
# enters the sandbox, and calls browser_network first. The stand-in servers
# (tests/e2e/browser_servers.py, run by Debian's /usr/bin/python3) answer
# every name with the address of a logging HTTPS web server, which no block
# leads to, and serve DNS over HTTPS on the address of DOH_HOST; one test
# authority signs a certificate for every host a browser meets (several
# tracker hosts are reached over HTTPS only), and each browser trusts it
# through an NSS database of its own.
CHROMIUM=/usr/lib/chromium/chromium  # the binary itself: the wrapper in /usr/bin adds flags
CHROMEDRIVER=/usr/bin/chromedriver
FIREFOX=/usr/lib/firefox-esr/firefox-esr
PYTHON=/usr/bin/python3
DNSMASQ=/usr/sbin/dnsmasq
CERTUTIL=/usr/bin/certutil
BROWSER_SERVERS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/browser_servers.py
WEB=192.0.2.80  # the web server's own address
DOH=127.0.0.2   # the DNS-over-HTTPS server's
DOH_HOST=doh.tarvo-prueba.example
DOH_TEMPLATE=https://$DOH_HOST/dns-query
# Chromium's managed policies, read when it starts.
POLICIES=/etc/chromium/policies/managed
# The flags every Chromium runs with: headless, and nothing of its own on
# the network (no QUIC, no background requests, updates or sync).
CHROMIUM_FLAGS=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
                --disable-component-update --disable-sync)
(( $(id -u) == 0 )) && CHROMIUM_FLAGS+=(--no-sandbox)  # Chromium's own sandbox refuses to run as root

# browser_network: a private /run, the web server's address on the loopback
# interface, and the stand-in DNS server at 127.0.0.1 as the system's only
# one, asked after the hosts file.
browser_network() {
  private_run && ip addr add "$WEB/32" dev lo || return 1
  rm -f /etc/resolv.conf && echo "nameserver 127.0.0.1" > /etc/resolv.conf
  sed -i 's/^hosts:.*/hosts: files dns/' /etc/nsswitch.conf
}

# ready file command...: starts a stand-in in the background; returns once
# it has written "ready" to the file.
ready() {
  local file=$1; shift
  "$@" > "$file" 2>&1 &
  DAEMON_PIDS+=($!)
  for _ in $(seq 200); do grep -q '^ready' "$file" 2>/dev/null && return 0; sleep 0.05; done
  failed "$* started" "$(head -c 500 "$file")"
  exit 1
}

# browser_dnsmasq: dnsmasq as the DNS server, ignoring the hosts file, every
# name the web server's address (with a time to live of 0).
browser_dnsmasq() {
  "$DNSMASQ" --keep-in-foreground --conf-file=/dev/null --no-hosts --no-resolv --log-facility=- \
    --listen-address=127.0.0.1 --bind-interfaces --port=53 \
    --address="/$DOH_HOST/$DOH" --address="/#/$WEB" > "$S/dnsmasq.log" 2>&1 &
  DAEMON_PIDS+=($!)
}
# browser_dns ttl: the same from browser_servers.py, with that time to live
# for every answer, logging each query with its time to $S/dns.log.
browser_dns() {
  ready "$S/dns.out" "$PYTHON" "$BROWSER_SERVERS" dns "$S/dns.log" 127.0.0.1 "$1" "$WEB" "$DOH_HOST=$DOH"
}

# browser_servers host...: the test authority and a certificate for these
# hosts and DOH_HOST, the web server for the pages of $S/pages on WEB and on
# the loopback addresses that 0.0.0.0 and :: lead to on Linux (::1 only
# where the namespace has IPv6), and on those of BROWSER_WEB_EXTRA
# (address/port), and the DNS-over-HTTPS server; then waits until the
# system's resolver answers for the first host.
browser_servers() {
  local loopbacks=(127.0.0.1)
  sandbox_certificates "$S/pki" "$@" "$DOH_HOST" || { failed "the test certificates"; exit 1; }
  ip -6 addr show dev lo 2>/dev/null | grep -q '::1/' && loopbacks+=(::1)
  ready "$S/web.out" "$PYTHON" "$BROWSER_SERVERS" web "$S/web.log" "$S/pages" \
    "$S/pki/server.pem" "$S/pki/server.key" "$WEB" "${loopbacks[@]}" ${BROWSER_WEB_EXTRA[@]+"${BROWSER_WEB_EXTRA[@]}"}
  ready "$S/doh.out" "$PYTHON" "$BROWSER_SERVERS" doh "$S/doh.log" "$S/pki/server.pem" \
    "$S/pki/server.key" "$DOH" 127.0.0.1
  for _ in $(seq 100); do [[ $(getent ahosts "$1" | awk '{print $1; exit}') == "$WEB" ]] && break; sleep 0.05; done
  expect_eq "the stand-in DNS server answers for $1" "$WEB" "$(getent ahosts "$1" | awk '{print $1; exit}')"
}

# nss_trust dir: an NSS certificate database in dir that trusts the test
# authority (Chromium's is $HOME/.pki/nssdb; Firefox's is its profile).
nss_trust() {
  mkdir -p "$1" &&
    $CERTUTIL -N -d "sql:$1" --empty-password &&
    $CERTUTIL -A -d "sql:$1" -n tarvo-e2e-ca -t C,, -i "$S/pki/ca.pem"
}

# chromium_policy json: the managed policy of every Chromium started next.
chromium_policy() { mkdir -p "$POLICIES" && printf '%s\n' "$1" > "$POLICIES/tarvo-prueba.json"; }

# ---- Chromium through chromedriver ----------------------------------------

DRIVER=http://127.0.0.1:9515
start_chromedriver() {
  "$CHROMEDRIVER" --port=9515 --log-path="$S/chromedriver.log" > /dev/null 2>&1 &
  CHROMEDRIVER_PID=$!
  DAEMON_PIDS+=($!)
  for _ in $(seq 200); do curl -fs "$DRIVER/status" > /dev/null && break; sleep 0.05; done
}
# webdriver METHOD PATH [JSON]: one WebDriver command; prints the answer.
webdriver() {
  curl -sS --max-time 60 -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$DRIVER$2"
}

# Where a new browser waits until it has read the hosts file, asking for a
# listed name that no page uses.
PROBE_HOST=sonda.cuarto-sitio.example
PROBE_LISTED=ad.doubleclick.net
PROFILES=0
# start_browser [nowait]: a new Chromium with a fresh profile, its own flags
# then those of CHROMIUM_EXTRA; sets SESSION and PROFILE. Unless told not to
# wait, it returns once the browser has read the hosts file: with protection
# on, once a request for a listed name fails (a Chromium that has just
# started may resolve its first names over secure DNS before it has read
# the file).
start_browser() {
  local args
  PROFILE=$S/profile-$((++PROFILES))
  mkdir -p "$PROFILE"
  args=$(printf '"%s",' "${CHROMIUM_FLAGS[@]}" ${CHROMIUM_EXTRA[@]+"${CHROMIUM_EXTRA[@]}"} \
    "--user-data-dir=$PROFILE")
  SESSION=$(webdriver POST /session "{\"capabilities\": {\"alwaysMatch\": {\"goog:chromeOptions\":
    {\"binary\": \"$CHROMIUM\", \"args\": [${args%,}]}}}}" | sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
  [[ -n $SESSION ]] || { failed "Chromium started" "$(tail -n 5 "$S/chromedriver.log")"; exit 1; }
  # Stopped at the end even where the session is not: chromedriver's
  # browsers outlive it.
  DAEMON_PIDS+=($(ps -o pid= --ppid "$CHROMEDRIVER_PID"))
  [[ ${1:-} != nowait && -n $(block_lines) ]] || return 0
  webdriver POST "/session/$SESSION/url" "{\"url\": \"https://$PROBE_HOST/\"}" > /dev/null
  for _ in $(seq 40); do
    webdriver POST "/session/$SESSION/execute/async" '{"script": "const done = arguments[0];
      fetch(\"https://'"$PROBE_LISTED"'/\", {mode: \"no-cors\"}).then(() => done(\"reached\"), () => done(\"refused\"));",
      "args": []}' | grep -q refused && return 0
    sleep 0.25
  done
  failed "the new browser blocks $PROBE_LISTED"
}
# navigate url: the session's current window loads url.
navigate() { webdriver POST "/session/$SESSION/url" "{\"url\": \"$1\"}" > /dev/null; }
