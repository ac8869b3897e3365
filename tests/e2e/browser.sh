#!/usr/bin/env bash
# What the block does in a real browser: Debian's Chromium, headless, driven
# by chromedriver, in the sandbox with a stand-in DNS server (dnsmasq, which
# answers every name with the address of a stand-in web server and ignores
# the hosts file) and that logging web server. A page loads a script, an
# image, an iframe and a fetch() from listed tracker hosts, and a script
# from a host of its site that the list does not hold. The web server's log
# is the proof: with protection on, no request for a listed host reaches it
# (nor the loopback addresses that 0.0.0.0 and :: lead to on Linux); with
# protection off, every one does; the page's own hosts always do. After
# `off` the same page is loaded again in a new browser, and a page of another
# site in the browser that is still running; after `on` again, that running
# browser reaches no listed host either. Chromium keeps the answers it had
# for the site of a page it loaded while protection was on, and serves them
# to that site's pages after `off`, and one that has just started may resolve
# names over secure DNS before it has read the hosts file (README, "What a
# hosts file cannot do"): each new browser is waited for until it blocks.
# All of it in each resolver mode Chromium offers: its own DNS client, the
# system's resolver (getaddrinfo), and secure DNS forced by policy, over a
# stand-in DNS-over-HTTPS server.
# Arguments: the tarvo-velmar binary, the source directory.
source "$(dirname "$0")/lib.sh"
CHROMIUM=/usr/lib/chromium/chromium
CHROMEDRIVER=/usr/bin/chromedriver
PYTHON=/usr/bin/python3
DNSMASQ=/usr/sbin/dnsmasq
CERTUTIL=/usr/bin/certutil
[[ -x $CHROMIUM && -x $CHROMEDRIVER ]] ||
  skip "Debian's chromium and chromium-driver are not installed (as root, make check-browser installs them)"
for tool in $PYTHON $DNSMASQ $CERTUTIL; do
  [[ -x $tool ]] || skip "$tool is not installed (as root, make check-browser installs it)"
done
sandbox_enter "$@"

# The hosts the page loads from: four of the list's tracker hosts, one for
# each kind of request, and two of its own.
SCRIPT_HOST=www.googletagmanager.com
IMAGE_HOST=bat.bing.com
FRAME_HOST=securepubads.g.doubleclick.net
FETCH_HOST=www.google-analytics.com
LISTED=("$SCRIPT_HOST" "$IMAGE_HOST" "$FRAME_HOST" "$FETCH_HOST")
PAGE_HOST=noticias.tarvo-prueba.example
CONTROL_HOST=cdn.tarvo-prueba.example
# Pages of other sites, which the browser has not loaded before.
OTHER_HOSTS=(portal.otro-sitio.example diario.tercer-sitio.example)
# Where a new browser waits until it has read the hosts file, asking for a
# listed name the page does not use.
PROBE_HOST=sonda.cuarto-sitio.example
PROBE_LISTED=ad.doubleclick.net
DOH_HOST=doh.tarvo-prueba.example
WEB=192.0.2.80  # the web server's own address, which no block leads to
DOH=127.0.0.2   # the DNS-over-HTTPS server's
for host in "${LISTED[@]}" "$PROBE_LISTED"; do
  grep -qx "0.0.0.0 $host" "$SRC/data/hosts.txt" || { failed "$host is in the built-in list"; exit 1; }
done

private_run && ip addr add "$WEB/32" dev lo || { failed "a private /run and the web server's address"; exit 1; }
rm -f /etc/resolv.conf && echo "nameserver 127.0.0.1" > /etc/resolv.conf
sed -i 's/^hosts:.*/hosts: files dns/' /etc/nsswitch.conf

cat > "$S/page.html" <<PAGE
<!doctype html>
<title>Noticias</title>
<script src="https://$SCRIPT_HOST/gtag/js?id=G-PRUEBA"></script>
<img src="https://$IMAGE_HOST/action/0?ti=1" alt="">
<iframe src="https://$FRAME_HOST/gampad/ads?iu=/1/prueba"></iframe>
<script src="https://$CONTROL_HOST/app.js"></script>
<script>
  window.sent = fetch("https://$FETCH_HOST/g/collect?v=2&en=page_view", {mode: "no-cors"})
    .then(() => "reached", () => "refused");
</script>
PAGE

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
"$DNSMASQ" --keep-in-foreground --conf-file=/dev/null --no-hosts --no-resolv --log-facility=- \
  --listen-address=127.0.0.1 --bind-interfaces --port=53 \
  --address="/$DOH_HOST/$DOH" --address="/#/$WEB" > "$S/dnsmasq.log" 2>&1 &
DAEMON_PIDS+=($!)
# One certificate for every host the browser meets, from a test authority:
# several of them are on Chromium's list of hosts reached over HTTPS only.
sandbox_certificates "$S/pki" "$PAGE_HOST" "$CONTROL_HOST" "${OTHER_HOSTS[@]}" "$PROBE_HOST" "${LISTED[@]}" \
  "$PROBE_LISTED" "$DOH_HOST" ||
  { failed "the test certificates"; exit 1; }
# Where 0.0.0.0 and :: lead on Linux: ::1 only where the namespace has IPv6.
LOOPBACKS=(127.0.0.1)
ip -6 addr show dev lo 2>/dev/null | grep -q '::1/' && LOOPBACKS+=(::1)
ready "$S/web.out" $PYTHON "$SRC/tests/e2e/browser_servers.py" web "$S/web.log" "$S/page.html" \
  "$S/pki/server.pem" "$S/pki/server.key" "$WEB" "${LOOPBACKS[@]}"
ready "$S/doh.out" $PYTHON "$SRC/tests/e2e/browser_servers.py" doh "$S/doh.log" "$S/pki/server.pem" \
  "$S/pki/server.key" "$DOH" 127.0.0.1
for _ in $(seq 100); do [[ $(getent ahosts "$PAGE_HOST" | awk '{print $1; exit}') == "$WEB" ]] && break; sleep 0.05; done
expect_eq "the stand-in DNS server answers for the page's host" "$WEB" \
  "$(getent ahosts "$PAGE_HOST" | awk '{print $1; exit}')"

# Chromium trusts the test certificate authority through its own NSS
# database, in the home directory it runs with.
export HOME=$S/home
mkdir -p "$HOME/.pki/nssdb" &&
  $CERTUTIL -N -d "sql:$HOME/.pki/nssdb" --empty-password &&
  $CERTUTIL -A -d "sql:$HOME/.pki/nssdb" -n tarvo-e2e-ca -t C,, -i "$S/pki/ca.pem" ||
  { failed "the test certificate authority in Chromium's certificate store"; exit 1; }

DRIVER=http://127.0.0.1:9515
"$CHROMEDRIVER" --port=9515 --log-path="$S/chromedriver.log" > /dev/null 2>&1 &
DAEMON_PIDS+=($!)
for _ in $(seq 200); do curl -fs "$DRIVER/status" > /dev/null && break; sleep 0.05; done
# webdriver METHOD PATH [JSON]: one WebDriver command; prints the answer.
webdriver() {
  curl -sS --max-time 60 -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$DRIVER$2"
}

FLAGS=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync)
(( $(id -u) == 0 )) && FLAGS+=(--no-sandbox)  # Chromium's own sandbox refuses to run as root
PROFILES=0
# start_browser: a new Chromium with a fresh profile; sets SESSION. It
# returns once the browser has read the hosts file: with protection on, once
# a request for a listed name fails (a Chromium that has just started may
# resolve its first names over secure DNS before it has read the file).
start_browser() {
  local dir=$S/profile-$((++PROFILES)) args
  mkdir -p "$dir"
  args=$(printf '"%s",' "${FLAGS[@]}" "--user-data-dir=$dir")
  SESSION=$(webdriver POST /session "{\"capabilities\": {\"alwaysMatch\": {\"goog:chromeOptions\":
    {\"binary\": \"$CHROMIUM\", \"args\": [${args%,}]}}}}" | sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
  [[ -n $SESSION ]] || { failed "Chromium started" "$(tail -n 5 "$S/chromedriver.log")"; exit 1; }
  [[ -n $(block_lines) ]] || return 0
  webdriver POST "/session/$SESSION/url" "{\"url\": \"https://$PROBE_HOST/\"}" > /dev/null
  for _ in $(seq 40); do
    webdriver POST "/session/$SESSION/execute/async" '{"script": "const done = arguments[0];
      fetch(\"https://'"$PROBE_LISTED"'/\", {mode: \"no-cors\"}).then(() => done(\"reached\"), () => done(\"refused\"));",
      "args": []}' | grep -q refused && return 0
    sleep 0.25
  done
  failed "the new browser blocks $PROBE_LISTED"
}
# visit [page-host]: loads the page, from its own host or another one, and
# waits for its fetch() to settle; sets SEEN to the hosts whose requests
# reached the web server meanwhile, and LOOPBACK to the requests that reached
# it on a loopback address.
visit() {
  VISITED=${1:-$PAGE_HOST}
  : > "$S/web.log"
  webdriver POST "/session/$SESSION/url" "{\"url\": \"https://$VISITED/page.html\"}" > "$S/work/visit"
  webdriver POST "/session/$SESSION/execute/async" \
    '{"script": "const done = arguments[0]; window.sent.then(done, done);", "args": []}' >> "$S/work/visit"
  SEEN=$(awk '{print $1}' "$S/web.log" | sort -u | paste -sd ' ')
  LOOPBACK=$(awk '$3 != "'"$WEB"'"' "$S/web.log")
}
reached() { [[ " $SEEN " == *" $1 "* ]]; }
# through: the listed hosts the last visit reached, and any request that
# reached a loopback address.
through() {
  local host
  for host in "${LISTED[@]}"; do reached "$host" && printf '%s ' "$host"; done
  [[ -z $LOOPBACK ]] || printf 'on a loopback address: %s' "$LOOPBACK"
}
# expect_visit name on|off: the last visit's requests, as the block decides.
expect_visit() {
  local host missing=() leaked
  for host in "$VISITED" "$CONTROL_HOST"; do reached "$host" || missing+=("$host"); done
  if [[ $2 == off ]]; then
    for host in "${LISTED[@]}"; do reached "$host" || missing+=("$host"); done
  fi
  if [[ $2 == on ]]; then leaked=$(through); else leaked=${LOOPBACK:+on a loopback address: $LOOPBACK}; fi
  if (( ${#missing[@]} == 0 )) && [[ -z $leaked ]]; then pass "$1"; else
    failed "$1" "did not reach the web server: ${missing[*]:-none}" "reached it: ${leaked:-none}" \
      "requests: $SEEN" "$(head -c 300 "$S/work/visit")"
  fi
}
# in_mode name policy-json: browsers started under that policy, through on,
# off and on again.
POLICIES=/etc/chromium/policies/managed
in_mode() {
  local running i
  echo "$1"
  mkdir -p "$POLICIES" && printf '%s\n' "$2" > "$POLICIES/tarvo-prueba.json"
  run -- on
  start_browser
  running=$SESSION
  visit
  expect_visit "protection on: no listed host is reached, the page's own hosts are" on
  run -- off
  expect_completed "off" off
  start_browser
  visit
  expect_visit "after off, the same page in a new browser reaches every host" off
  webdriver DELETE "/session/$SESSION" > /dev/null
  SESSION=$running
  visit "${OTHER_HOSTS[0]}"
  expect_visit "after off, the running browser reaches every host from a page of another site" off
  run -- on
  expect_completed "on" on
  # The browser reads the hosts file again when it sees it change, within
  # a few seconds.
  for i in $(seq 20); do
    visit "${OTHER_HOSTS[1]}"
    [[ -n $(through) ]] || break
    sleep 1
  done
  expect_visit "on again: the running browser reaches no listed host" on
  webdriver DELETE "/session/$SESSION" > /dev/null
}

in_mode "Chromium's own DNS client" '{"HttpsUpgradesEnabled": false, "BuiltInDnsClientEnabled": true}'
in_mode "the system's resolver" '{"HttpsUpgradesEnabled": false, "BuiltInDnsClientEnabled": false}'
in_mode "secure DNS forced by policy" '{"HttpsUpgradesEnabled": false, "DnsOverHttpsMode": "secure",
  "DnsOverHttpsTemplates": "https://'"$DOH_HOST"'/dns-query{?dns}"}'
expect_true "the secure DNS server answered for the page's host" grep -qx "$PAGE_HOST" "$S/doh.log"
