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
# browser reaches no listed host either. While protection is on, a blocked
# name's connection to :: reaches the web server on this machine's own
# loopback address, which Chromium refuses for a public page yet keeps open
# and reuses for that site's pages after `off` (bench/browsers.sh measures
# it), so after `off` the test loads pages of other sites and new browsers;
# and one that has just started may resolve names over secure DNS before it
# has read the hosts file (README, "What a hosts file cannot do"): each new
# browser is waited for until it blocks.
# All of it in each resolver mode Chromium offers: its own DNS client, the
# system's resolver (getaddrinfo), and secure DNS forced by policy, over a
# stand-in DNS-over-HTTPS server.
# Arguments: the tarvo-velmar binary, the source directory.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/browser_lib.sh"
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
for host in "${LISTED[@]}" "$PROBE_LISTED"; do
  grep -qx "0.0.0.0 $host" "$SRC/data/hosts.txt" || { failed "$host is in the built-in list"; exit 1; }
done

browser_network || { failed "a private /run and the web server's address"; exit 1; }

mkdir -p "$S/pages"
cat > "$S/pages/page.html" <<PAGE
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

browser_dnsmasq
browser_servers "$PAGE_HOST" "$CONTROL_HOST" "${OTHER_HOSTS[@]}" "$PROBE_HOST" "${LISTED[@]}" "$PROBE_LISTED"

# Chromium trusts the test certificate authority through its own NSS
# database, in the home directory it runs with.
export HOME=$S/home
nss_trust "$HOME/.pki/nssdb" ||
  { failed "the test certificate authority in Chromium's certificate store"; exit 1; }
start_chromedriver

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
in_mode() {
  local running i
  echo "$1"
  chromium_policy "$2"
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
  "DnsOverHttpsTemplates": "'"$DOH_TEMPLATE"'{?dns}"}'
expect_true "the secure DNS server answered for the page's host" grep -qx "$PAGE_HOST" "$S/doh.log"
