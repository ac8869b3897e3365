#!/usr/bin/env bash
# What the block does in the browsers people run, and what it costs them,
# measured in Debian's Chromium and Firefox ESR, headless, in the sandbox of
# the browser scenario (tests/e2e/browser_lib.sh): a stand-in DNS server that
# answers every name with the web server's address and a time to live of
# 300 s, as trackers' own servers answer, a stand-in DNS-over-HTTPS server,
# and the logging web server. Its log is the proof of what reached a host.
#
# Most of it uses one page, poll.html, whose own script asks two listed
# tracker hosts every second: one over a new connection each time (the
# server closes each), one over a connection the browser keeps open
# (HTTP/1.1 keep-alive); it logs what it saw to its own site, and goes where
# the server tells it to. It asks each host on two ports: FREE_PORT, where
# nothing listens on the machine itself, as on most machines, and 443, where
# the stand-in server also listens on the loopback addresses, as a web server
# of a developer's own would: there a blocked name's connection to 0.0.0.0
# or :: reaches this machine, which Chromium then refuses for the page
# (Local Network Access) but keeps open and reuses. Parts:
#   secure   with protection on, secure DNS forced in Chromium by policy, and
#            Firefox's resolver modes (its own resolver; DNS over HTTPS first,
#            TRR mode 2; only, mode 3; mode 3 with network.trr.exclude-etc-hosts
#            false): which listed hosts a page reaches, and which names the
#            DNS-over-HTTPS server was asked;
#   start    Chromium's own cost of the block at start, with its own DNS client
#            and with the system's resolver: time from start to its first
#            lookup and to the page's first request, memory, CPU;
#   size     the hosts file grown until Chromium gives up its own resolver,
#            and what it does then (its net log says which resolver ran);
#   timing   browsers polling through `on` and `off`: how long after `on`
#            running browsers keep reaching the hosts, over new connections and
#            over a connection kept open, and how long after `off` pages reach
#            them again; new browsers started after each; Chromium's
#            chrome://net-internals "Clear host cache"; Firefox with its DNS
#            cache shortened.
#   bench/browsers.sh BINARY [PARTS]
# PARTS, by default all four, names some of them (secure,start,size,timing).
# BROWSER_STARTS (default 10) is the number of starts per case of `start`;
# BROWSER_ON_WATCH and BROWSER_OFF_WATCH (default 400 and 600) how many
# seconds `timing` watches after `on` and after `off`. BROWSER_LOGS, if set,
# is a directory the stand-ins' logs are copied to at the end.
source "$(dirname "$0")/../tests/e2e/lib.sh"
source "$(dirname "$0")/../tests/e2e/browser_lib.sh"
for tool in $CHROMIUM $CHROMEDRIVER $FIREFOX $PYTHON $CERTUTIL; do
  [[ -x $tool ]] || { echo "bench/browsers.sh needs $tool (make bench-browsers installs it)"; exit 1; }
done
export BROWSER_PARTS=${BROWSER_PARTS:-${2:-secure,start,size,timing}}
export BROWSER_STARTS=${BROWSER_STARTS:-10} BROWSER_ON_WATCH=${BROWSER_ON_WATCH:-400}
export BROWSER_OFF_WATCH=${BROWSER_OFF_WATCH:-600} BROWSER_LOGS=${BROWSER_LOGS:-}
# Read here: the sandbox's /var/lib has no dpkg database, nor the tree its
# git directory.
if [[ -z ${TARVO_E2E_OUTER_NS:-} ]]; then
  TARVO_BENCH_COMMIT=$(git -C "$(dirname "$0")/.." rev-parse --short HEAD 2>/dev/null)
  TARVO_BENCH_VERSIONS="Chromium $(dpkg-query -W -f='${Version}' chromium 2>/dev/null), Firefox ESR $(dpkg-query -W -f='${Version}' firefox-esr 2>/dev/null)"
  export TARVO_BENCH_COMMIT TARVO_BENCH_VERSIONS
fi
sandbox_enter "$1" "$(dirname "$0")/.."

T=$S/tarvo-velmar
CLOSE_HOST=www.googletagmanager.com  # asked over a new connection each time
KEEP_HOST=bat.bing.com               # asked over a connection kept open
SITE_A=noticias.tarvo-prueba.example
SITE_B=portal.otro-sitio.example
SITE_C=diario.tercer-sitio.example
FREE_PORT=8443
BROWSER_WEB_EXTRA=("$WEB/$FREE_PORT")
for host in "$CLOSE_HOST" "$KEEP_HOST"; do
  grep -qx "0.0.0.0 $host" "$SRC/data/hosts.txt" || { failed "$host is in the built-in list"; exit 1; }
done
part() { [[ ,$BROWSER_PARTS, == *,$1,* ]]; }
LOAD_BEGIN=$(cut -d' ' -f1-3 /proc/loadavg)
BEGAN=$(date -u '+%Y-%m-%d %H:%M')

browser_network || { failed "a private /run and the web server's address"; exit 1; }
mkdir -p "$S/pages"
cat > "$S/pages/poll.html" <<'PAGE'
<!doctype html>
<title>Sondeo</title>
<script>
  const query = new URLSearchParams(location.search), id = query.get("id");
  let count = 0;
  async function poll() {
    const n = ++count, asked = [];
    for (const port of (query.get("ports") || "443").split(","))
      for (const [path, host] of [["poll", query.get("close")], ["keep/poll", query.get("keep")]]) {
        const origin = `https://${host}${port == "443" ? "" : ":" + port}`;
        if (host) asked.push(fetch(`${origin}/${path}?id=${id}&n=${n}`, {mode: "no-cors", cache: "no-store"})
          .then(() => `${origin}:reached`, () => `${origin}:refused`));
      }
    const seen = await Promise.all(asked);
    const next = await (await fetch(`/log?id=${id}&n=${n}&seen=${seen.join(",")}`, {cache: "no-store"})).text();
    if (next.startsWith("https://")) location.href = next;
  }
  setInterval(poll, 1000);
  poll();
</script>
PAGE
browser_dns 300
browser_servers "$SITE_A" "$SITE_B" "$SITE_C" "$PROBE_HOST" "$CLOSE_HOST" "$KEEP_HOST" "$PROBE_LISTED"
export HOME=$S/home
nss_trust "$HOME/.pki/nssdb" || { failed "the test authority in Chromium's certificate store"; exit 1; }
: > "$S/web.log"
start_chromedriver
"$T" off > /dev/null || { failed "the binary runs in the sandbox"; exit 1; }
HOSTS_BYTES_OFF=$(stat -c %s /etc/hosts)
"$T" on > /dev/null
HOSTS_BYTES_ON=$(stat -c %s /etc/hosts) HOSTS_LINES_ON=$(wc -l < /etc/hosts)
"$T" off > /dev/null

now() { date +%s.%N; }
# poll_url site id [close-host [keep-host]]: the polling page of that site.
poll_url() { echo "https://$1/poll.html?id=$2&close=${3:-}&keep=${4:-}&ports=$FREE_PORT,443"; }
# reach_times id close|keep [port]: when the polls of that page on that port
# (FREE_PORT by default) reached their host's own address.
reach_times() {
  local prefix=/poll
  [[ $2 == keep ]] && prefix=/keep/poll
  awk -v p="$prefix?id=$1&" -v port="${3:-$FREE_PORT}" -v web="$WEB" 'index($2, p) == 1 && $3 == web &&
    (port == 443 ? $1 !~ /:/ : $1 ~ ":" port "$") { print $4 }' "$S/web.log"
}
# local_times id: when that page's polls reached this machine's own server
# instead (on a loopback address).
local_times() {
  awk -v id="id=$1&" -v web="$WEB" '$2 ~ /^\/(keep\/)?poll\?/ && index($2, id) && $3 != web { print $4 }' "$S/web.log"
}
# page_times id: when that page logged a poll to its own site.
page_times() { awk -v p="/log?id=$1&" 'index($2, p) == 1 { print $4 }' "$S/web.log"; }
# last_after t [u] / first_after t: seconds from t to the last (up to u) /
# first of the times read after t, to 0.1 s; nothing if there is none.
last_after() { awk -v t="$1" -v u="${2:-9e99}" '$1 > t && $1 <= u { last = $1 } END { if (last) printf "%.1f", last - t }'; }
first_after() { awk -v t="$1" '$1 > t && !first { first = $1 } END { if (first) printf "%.1f", first - t }'; }
count_after() { awk -v t="$1" -v u="${2:-9e99}" '$1 > t && $1 <= u { n++ } END { print n + 0 }'; }
# wait_polls id count [seconds]: until the page has logged that many polls.
wait_polls() {
  local i
  for ((i = 0; i < ${3:-30} * 10; i++)); do
    (( $(page_times "$1" | wc -l) >= $2 )) && return 0
    sleep 0.1
  done
  failed "the page $1 polled $2 times"
  return 1
}

TABLE=()
row() { TABLE+=("$(printf '| %s | %s |' "$1" "$2")"); }
section() { TABLE+=("$(printf '| **%s** | |' "$1")"); }

# ---- Firefox --------------------------------------------------------------

FIREFOX_PIDS=()
# start_firefox name url [pref=value...]: a new Firefox ESR, headless, with a
# profile of its own that trusts the test authority, loading url. Most of its
# own requests to Mozilla's services and its speculative connections are turned
# off; prefs given are set on top (network.trr.* for its resolver modes).
start_firefox() {
  local name=$1 url=$2 profile=$S/firefox-$1 pref
  shift 2
  nss_trust "$profile" || { failed "the test authority in Firefox's profile"; exit 1; }
  for pref in browser.shell.checkDefaultBrowser=false browser.aboutwelcome.enabled=false \
      browser.startup.homepage_override.mstone='"ignore"' browser.newtabpage.enabled=false \
      browser.newtabpage.activity-stream.feeds.topsites=false browser.urlbar.speculativeConnect.enabled=false \
      browser.places.speculativeConnect.enabled=false network.predictor.enabled=false \
      network.captive-portal-service.enabled=false network.connectivity-service.enabled=false \
      datareporting.policy.dataSubmissionEnabled=false datareporting.healthreport.uploadEnabled=false \
      toolkit.telemetry.enabled=false app.normandy.enabled=false app.update.auto=false \
      browser.safebrowsing.malware.enabled=false browser.safebrowsing.phishing.enabled=false \
      browser.safebrowsing.downloads.enabled=false privacy.trackingprotection.enabled=false \
      extensions.update.enabled=false dom.push.connection.enabled=false "$@"; do
    printf 'user_pref("%s", %s);\n' "${pref%%=*}" "${pref#*=}"
  done > "$profile/user.js"
  "$FIREFOX" --headless --no-remote --profile "$profile" "$url" > "$profile.log" 2>&1 &
  FIREFOX_PIDS+=($!)
  DAEMON_PIDS+=($!)
}
stop_firefoxes() {
  local pid
  for pid in "${FIREFOX_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  FIREFOX_PIDS=()
}
# DNS over HTTPS from the stand-in server, DNS over HTTPS first (mode 2) or
# only (3). Its confirmation query, for which the stand-in has no answer, is
# skipped; everything else keeps Firefox's defaults.
trr() { echo network.trr.mode="$1" network.trr.uri="\"$DOH_TEMPLATE\"" network.trr.confirmationNS='"skip"'; }

# ---- Chromium started by itself ---------------------------------------------

# tree pid: the process and all its descendants.
tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '{ parent[$1] = $2 }
    END { for (p in parent) { q = p; while (q in parent && q != root && q > 1) q = parent[q]; if (q == root) print p } }'
}
# stop_tree pid: ends the process and what it started.
stop_tree() {
  local pids; pids=$(tree "$1")
  kill "$1" 2>/dev/null; wait "$1" 2>/dev/null
  # shellcheck disable=SC2086
  [[ -z $pids ]] || kill $pids 2>/dev/null
}
# usage pid: the proportional set size of the tree (MiB), the resident size
# of its network service process (MiB), and the tree's CPU time so far (s).
usage() {
  local pid pss=0 net=0 ticks=0 kb stat
  for pid in $(tree "$1"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null) && pss=$((pss + ${kb:-0}))
    if tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q 'network.mojom.NetworkService'; then
      net=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
    fi
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    set -- ${stat##*) }
    ticks=$((ticks + ${12} + ${13} + ${14} + ${15}))
  done
  awk -v p="$pss" -v n="$net" -v t="$ticks" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f %.1f %.2f\n", p / 1024, n / 1024, t / hz }'
}
# launch_chromium name url [flag...]: Chromium with a fresh profile, loading
# url; sets CHROMIUM_PID and LAUNCHED (the time it was started).
launch_chromium() {
  local name=$1 url=$2
  shift 2
  mkdir -p "$S/chromium-$name"
  LAUNCHED=$(now)
  "$CHROMIUM" "${CHROMIUM_FLAGS[@]}" --user-data-dir="$S/chromium-$name" "$@" "$url" > "$S/chromium-$name.log" 2>&1 &
  CHROMIUM_PID=$!
}
# first_query name t: ms from t to the stand-in DNS server's first query for name.
first_query() { awk -v n="$1" -v t="$2" '$2 == n && $1 > t { printf "%.0f", ($1 - t) * 1000; exit }' "$S/dns.log"; }
# first_request host t: ms from t to the web server's first request for host.
first_request() { awk -v h="$1" -v t="$2" '$1 == h && $4 > t { printf "%.0f", ($4 - t) * 1000; exit }' "$S/web.log"; }
# netlog_resolver log host: sets OWN_TASKS and SYSTEM_TASKS (the jobs for
# host that ran each resolver), READY (ms from LAUNCHED to the moment
# Chromium's own DNS client had read the hosts file, or nothing) and
# HOSTS_READ (the entries it took from it).
netlog_resolver() {
  local ready
  read -r _ OWN_TASKS _ SYSTEM_TASKS _ ready _ HOSTS_READ <<< "$("$PYTHON" "$SRC/bench/chromium_netlog.py" "$1" "$2")"
  READY=
  [[ $ready == - ]] || READY=$(awk -v r="$ready" -v t="$LAUNCHED" 'BEGIN { printf "%.0f", (r - t) * 1000 }')
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
spread() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR) printf "%s–%s", lo, hi }'; }

# ---- secure DNS: which names a browser still takes from the hosts file ---------

# doh_asked host...: how many of these names the DNS-over-HTTPS server was asked.
doh_asked() { local host n=0; for host in "$@"; do grep -qx "$host" "$S/doh.log" && n=$((n + 1)); done; echo "$n"; }
# secure_row label id: what the page id reached in the seconds since t0, and
# which names went over DNS over HTTPS.
secure_row() {
  local reached=0 kind port
  for kind in close keep; do
    for port in "$FREE_PORT" 443; do (( $(reach_times "$2" $kind $port | wc -l) > 0 )) && reached=$((reached + 1)); done
  done
  row "$1" "listed hosts reached on 0 of 4 host-ports; asked over DNS over HTTPS: listed $(doh_asked "$CLOSE_HOST" "$KEEP_HOST") of 2, the page's host $(doh_asked "$SITE_A") of 1; this machine's own server reached $(local_times "$2" | wc -l) times"
  TABLE[-1]=${TABLE[-1]/on 0 of 4/on $reached of 4}
}
if part secure; then
  echo "secure DNS"
  section "Secure DNS, protection on: a page asks two listed hosts every second for 8 s"
  "$T" on > /dev/null
  chromium_policy '{"HttpsUpgradesEnabled": false, "DnsOverHttpsMode": "secure",
    "DnsOverHttpsTemplates": "'"$DOH_TEMPLATE"'{?dns}"}'
  : > "$S/doh.log"
  start_browser
  navigate "$(poll_url "$SITE_A" sec-chromium "$CLOSE_HOST" "$KEEP_HOST")"
  sleep 8
  webdriver DELETE "/session/$SESSION" > /dev/null
  secure_row "Chromium, secure DNS forced by policy (DnsOverHttpsMode secure)" sec-chromium
  for mode in native:5 trr2:2 trr3:3 trr3-hosts:3; do
    name=${mode%:*} prefs=()
    [[ $name == native ]] && prefs=(network.trr.mode=5)
    [[ $name == trr* ]] && read -ra prefs <<< "$(trr "${mode#*:}")"
    [[ $name == trr3-hosts ]] && prefs+=(network.trr.exclude-etc-hosts=false)
    : > "$S/doh.log"
    start_firefox "sec-$name" "$(poll_url "$SITE_A" "sec-$name" "$CLOSE_HOST" "$KEEP_HOST")" "${prefs[@]}"
    wait_polls "sec-$name" 8 60
    stop_firefoxes
    case $name in
      native) label="Firefox, its own resolver (TRR off, mode 5)" ;;
      trr2) label="Firefox, TRR mode 2 (DNS over HTTPS first), default settings" ;;
      trr3) label="Firefox, TRR mode 3 (DNS over HTTPS only), default settings" ;;
      trr3-hosts) label="Firefox, TRR mode 3, network.trr.exclude-etc-hosts false" ;;
    esac
    secure_row "$label" "sec-$name"
  done
  "$T" off > /dev/null
fi

# ---- Chromium's own cost of the block at start ---------------------------------

# start_once state mode i: one start of Chromium with protection as given,
# loading a page of SITE_A; appends "lookup-ms request-ms pss net-rss cpu" to
# $S/start-<mode>-<state>. The figures are taken 2 s after the page's first
# poll, the browser still running.
start_once() {
  local id=start-$2-$1-$3 figures
  launch_chromium "$id" "$(poll_url "$SITE_A" "$id")"
  if wait_polls "$id" 1 30; then
    sleep 2
    figures=$(usage "$CHROMIUM_PID")
    echo "$(first_query "$SITE_A" "$LAUNCHED") $(first_request "$SITE_A" "$LAUNCHED") $figures" >> "$S/start-$2-$1"
  fi
  stop_tree "$CHROMIUM_PID"
  rm -rf "$S/chromium-$id"
}
# start_column file field: the median of that field, and its spread.
start_column() { local values; values=$(awk -v f="$2" '{ print $f }' "$1"); echo "$(median <<< "$values") ($(spread <<< "$values"))"; }
if part start; then
  echo "start"
  section "Chromium at start: medians of $BROWSER_STARTS starts each (spread), fresh profile, protection off → on"
  for mode in own system; do
    builtin=true; [[ $mode == system ]] && builtin=false
    chromium_policy '{"HttpsUpgradesEnabled": false, "BuiltInDnsClientEnabled": '"$builtin"'}'
    for ((i = 1; i <= BROWSER_STARTS; i++)); do
      for state in off on; do "$T" "$state" > /dev/null; start_once "$state" "$mode" "$i"; done
    done
    label="own DNS client"; [[ $mode == system ]] && label="system resolver (BuiltInDnsClientEnabled false)"
    if [[ $mode == own ]]; then
      # When its own DNS client is ready, from the net log, in starts of their own.
      for ((i = 1; i <= BROWSER_STARTS; i++)); do
        for state in off on; do
          "$T" "$state" > /dev/null
          id=ready-$state-$i
          launch_chromium "$id" "$(poll_url "$SITE_A" "$id")" --log-net-log="$S/netlog-$id.json"
          wait_polls "$id" 2 30
          stop_tree "$CHROMIUM_PID"
          netlog_resolver "$S/netlog-$id.json" "$SITE_A"
          echo "${READY:-0} $SYSTEM_TASKS" >> "$S/ready-$state"
          rm -rf "$S/chromium-$id" "$S/netlog-$id.json"
        done
      done
      row "Chromium, own DNS client: time from start until it has read the hosts file and resolves with its own client, ms (net log)" \
        "$(start_column "$S/ready-off" 1) → $(start_column "$S/ready-on" 1)"
      row "Chromium, own DNS client: lookups of the page's host through the system's resolver before that" \
        "$(start_column "$S/ready-off" 2) → $(start_column "$S/ready-on" 2)"
    fi
    for field in 1:"time from start to its first lookup, ms" 2:"time from start to the page's first request, ms" \
        3:"memory of all its processes (PSS), MiB" 4:"resident memory of its network service, MiB" \
        5:"CPU time from start to 2 s after the page loaded, s"; do
      row "Chromium, $label: ${field#*:}" \
        "$(start_column "$S/start-$mode-off" "${field%%:*}") → $(start_column "$S/start-$mode-on" "${field%%:*}")"
    done
  done
  "$T" off > /dev/null
fi

# ---- the hosts file's size past which Chromium gives up its own resolver ---------

# size_probe mib: protection on and the hosts file grown to that many MiB
# with lines of other names after the block; Chromium with its own DNS client
# (the default) loads a page asking CLOSE_HOST, with a net log. Sets
# SIZE_RESOLVER (own once its own client has read the file, else system),
# SIZE_ROW (what it did) and SIZE_REACHED (how many polls reached the listed
# host).
size_probe() {
  local id=size$((++SIZE_PROBES))
  local log=$S/netlog-$id.json
  printf '%s' "$USER_HOSTS" > /etc/hosts && "$T" on > /dev/null
  awk -v want=$(($1 * 1048576)) -v have="$(stat -c %s /etc/hosts)" \
    'BEGIN { for (i = 0; have < want; i++) { line = sprintf("0.0.0.0 relleno-%09d.example", i); print line; have += length(line) + 1 } }' \
    >> /etc/hosts
  launch_chromium "$id" "$(poll_url "$SITE_A" "$id" "$CLOSE_HOST")" --log-net-log="$log"
  wait_polls "$id" 6 60
  stop_tree "$CHROMIUM_PID"
  rm -rf "$S/chromium-$id"
  netlog_resolver "$log" "$SITE_A"
  rm -f "$log"
  SIZE_REACHED=$(reach_times "$id" close | wc -l)
  if [[ -n $READY ]]; then
    SIZE_RESOLVER=own
    SIZE_ROW="own DNS client ready $READY ms after start, $HOSTS_READ entries read"
  else
    SIZE_RESOLVER=system
    SIZE_ROW="own DNS client never ready: every lookup through the system's resolver"
  fi
  SIZE_ROW+=" (page's host: $OWN_TASKS lookups by its own client, $SYSTEM_TASKS by the system's); listed host reached $SIZE_REACHED times in 6 polls"
  echo "  $1 MiB: $SIZE_ROW"
}
if part size; then
  echo "size"
  section "Chromium, its own DNS client, the hosts file grown with lines after the block"
  chromium_policy '{"HttpsUpgradesEnabled": false}'
  SIZE_PROBES=0
  size_probe 5
  below=5 below_row=$SIZE_ROW above=
  for mib in 8 16 32 64 128; do
    size_probe "$mib"
    if [[ $SIZE_RESOLVER == own ]]; then below=$mib below_row=$SIZE_ROW; else above=$mib above_row=$SIZE_ROW; break; fi
  done
  if [[ -n $above ]]; then
    while (( above - below > 1 )); do
      mid=$(((above + below) / 2))
      size_probe "$mid"
      if [[ $SIZE_RESOLVER == own ]]; then below=$mid below_row=$SIZE_ROW; else above=$mid above_row=$SIZE_ROW; fi
    done
    row "hosts file of $below MiB" "$below_row"
    row "hosts file of $above MiB" "$above_row"
  else
    row "hosts file of $below MiB" "$below_row"
  fi
  printf '%s' "$USER_HOSTS" > /etc/hosts && "$T" off > /dev/null
fi

# ---- on and off in running browsers ---------------------------------------------

# new_window: the session's next commands go to a new window of its browser.
new_window() {
  local handle
  handle=$(webdriver POST "/session/$SESSION/window/new" '{"type": "window"}' |
    sed -n 's/.*"handle":"\([^"]*\)".*/\1/p')
  webdriver POST "/session/$SESSION/window" "{\"handle\": \"$handle\"}" > /dev/null
}
# clear_host_cache: what a user can do in a running Chromium: the button
# "Clear host cache" of chrome://net-internals/#dns, in a window of its own.
clear_host_cache() {
  new_window
  navigate "chrome://net-internals/#dns"
  webdriver POST "/session/$SESSION/execute/sync" \
    '{"script": "document.querySelector(\"#dns-view-clear-cache\").click(); return \"cleared\";", "args": []}' |
    grep -q cleared || failed "chrome://net-internals cleared the host cache"
}
# plus t seconds: t + seconds, to the millisecond.
plus() { awk -v t="$1" -v s="$2" 'BEGIN { printf "%.3f", t + s }'; }
sleep_until() { sleep "$(awk -v t="$1" -v n="$(now)" 'BEGIN { d = t - n; print (d > 0 ? d : 0) }')"; }
# on_cells id port: how long after `on` the page's polls kept reaching each
# host on that port.
on_cells() {
  local kind seconds cells=()
  for kind in close keep; do
    seconds=$(reach_times "$1" $kind "$2" | last_after "$T_ON" "$T_OFF")
    if [[ -z $seconds ]]; then cells+=("none after on (blocked from the next poll)")
    elif awk -v s="$seconds" -v w="$BROWSER_ON_WATCH" 'BEGIN { exit !(s > w - 1.5) }'; then
      cells+=("still at the end of the $BROWSER_ON_WATCH s watched")
    else cells+=("last at +$seconds s"); fi
  done
  echo "new connections: ${cells[0]}; connection kept open: ${cells[1]}"
}
# after_on id: the same on both ports, the polls the page made, and the
# requests that reached this machine's own server.
after_on() {
  echo "$(on_cells "$1" "$FREE_PORT") — port 443, a server on this machine: $(on_cells "$1" 443);" \
    "$(local_times "$1" | count_after "$T_ON" "$T_OFF") requests reached this machine's server; $(page_times "$1" | count_after "$T_ON" "$T_OFF") polls"
}
# off_cells id port since: how soon after since the page's polls reached
# each host on that port again.
off_cells() {
  local kind seconds cells=()
  for kind in close keep; do
    seconds=$(reach_times "$1" $kind "$2" | first_after "$3")
    if [[ -n $seconds ]]; then cells+=("+$seconds s")
    else cells+=("not within $(awk -v e="$T_END" -v s="$3" 'BEGIN { printf "%.0f", e - s }') s"); fi
  done
  echo "new connections: ${cells[0]}; connection kept open: ${cells[1]}"
}
# after_off id [since]: the same after `off` (or since), on both ports.
after_off() {
  local since=${2:-$T_OFF}
  echo "$(off_cells "$1" "$FREE_PORT" "$since") — port 443, a server on this machine: $(off_cells "$1" 443 "$since");" \
    "$(page_times "$1" | count_after "$since") polls"
}
# never_reached id: polls of a page started with protection on that reached a listed host.
never_reached() {
  local reached=0 kind port
  for kind in close keep; do
    for port in "$FREE_PORT" 443; do reached=$((reached + $(reach_times "$1" $kind $port | count_after 0 "$T_OFF"))); done
  done
  echo "listed hosts reached $reached times in $(page_times "$1" | count_after 0 "$T_OFF") polls before off"
}
# all_back id...: whether each page has reached both hosts since `off`.
all_back() {
  local id kind port
  for id in "$@"; do
    for kind in close keep; do
      for port in "$FREE_PORT" 443; do
        [[ -n $(reach_times "$id" $kind $port | first_after "$T_OFF") ]] || return 1
      done
    done
  done
}
if part timing; then
  echo "timing: $BROWSER_ON_WATCH s after on, up to $BROWSER_OFF_WATCH s after off"
  chromium_policy '{"HttpsUpgradesEnabled": false}'
  # timing_browser: a new Chromium whose pages keep polling every second in
  # windows that are not in front, with a net log in BROWSER_LOGS if set.
  timing_browser() {
    CHROMIUM_EXTRA=(--disable-background-timer-throttling --disable-renderer-backgrounding
                    --disable-backgrounding-occluded-windows
                    ${BROWSER_LOGS:+--log-net-log=$BROWSER_LOGS/chromium-$((PROFILES + 1)).json})
    start_browser nowait
  }
  "$T" off > /dev/null
  timing_browser; CA=$SESSION; navigate "$(poll_url "$SITE_A" tca "$CLOSE_HOST" "$KEEP_HOST")"
  timing_browser; CK=$SESSION; navigate "$(poll_url "$SITE_A" tck "$CLOSE_HOST" "$KEEP_HOST")"
  start_firefox tfa "$(poll_url "$SITE_A" tfa "$CLOSE_HOST" "$KEEP_HOST")"
  start_firefox tfa0 "$(poll_url "$SITE_A" tfa0 "$CLOSE_HOST" "$KEEP_HOST")" network.dnsCacheExpiration=0
  start_firefox tfag "$(poll_url "$SITE_A" tfag "$CLOSE_HOST" "$KEEP_HOST")" network.dnsCacheExpiration=0 \
    network.dnsCacheExpirationGracePeriod=0
  start_firefox tft2 "$(poll_url "$SITE_A" tft2 "$CLOSE_HOST" "$KEEP_HOST")" $(trr 2)
  start_firefox tft3 "$(poll_url "$SITE_A" tft3 "$CLOSE_HOST" "$KEEP_HOST")" $(trr 3)
  for id in tca tck tfa tfa0 tfag tft2 tft3; do wait_polls "$id" 5 60; done
  sleep 5
  T_ON=$(now); "$T" on > /dev/null
  # New browsers, on a site of their own: what a restart does.
  sleep_until "$(plus "$T_ON" 10)"
  timing_browser; CB=$SESSION; navigate "$(poll_url "$SITE_B" tcb "$CLOSE_HOST" "$KEEP_HOST")"
  timing_browser; CB2=$SESSION; navigate "$(poll_url "$SITE_B" tcbx "$CLOSE_HOST" "$KEEP_HOST")"
  timing_browser; CB3=$SESSION; navigate "$(poll_url "$SITE_B" tcbr "$CLOSE_HOST" "$KEEP_HOST")"
  start_firefox tfb "$(poll_url "$SITE_B" tfb "$CLOSE_HOST" "$KEEP_HOST")"
  start_firefox tfbc "$(poll_url "$SITE_B" tfbc "$CLOSE_HOST" "$KEEP_HOST")"
  sleep_until "$(plus "$T_ON" 20)"
  SESSION=$CK; clear_host_cache
  sleep_until "$(plus "$T_ON" "$BROWSER_ON_WATCH")"
  T_OFF=$(now); "$T" off > /dev/null
  sleep_until "$(plus "$T_OFF" 5)"
  # Another site in browsers that loaded SITE_B while protection was on.
  SESSION=$CB; new_window; T_OTHER=$(now); navigate "$(poll_url "$SITE_C" tcbo "$CLOSE_HOST" "$KEEP_HOST")"
  poll_url "$SITE_C" tfbo "$CLOSE_HOST" "$KEEP_HOST" > "$S/pages/go-tfbc"
  # New browsers again, on the site loaded while protection was on.
  T_NEW_CHROMIUM=$(now); timing_browser; CC=$SESSION
  navigate "$(poll_url "$SITE_B" tcc "$CLOSE_HOST" "$KEEP_HOST")"
  T_NEW_FIREFOX=$(now); start_firefox tfc "$(poll_url "$SITE_B" tfc "$CLOSE_HOST" "$KEEP_HOST")"
  sleep_until "$(plus "$T_OFF" 20)"
  SESSION=$CB2; clear_host_cache
  # The page loaded again in its window.
  SESSION=$CB3; T_RELOAD=$(now); navigate "$(poll_url "$SITE_B" tcbs "$CLOSE_HOST" "$KEEP_HOST")"
  until all_back tca tck tcb tcbx tcbs tcbo tcc tfa tfa0 tfag tft2 tft3 tfb tfbo tfc ||
      awk -v t="$T_OFF" -v w="$BROWSER_OFF_WATCH" -v n="$(now)" 'BEGIN { exit !(n > t + w) }'; do
    sleep 5
  done
  T_END=$(now)
  for SESSION in "$CA" "$CK" "$CB" "$CB2" "$CB3" "$CC"; do webdriver DELETE "/session/$SESSION" > /dev/null; done
  stop_firefoxes

  section "After on, in browsers running since before it (a page asking two listed hosts every second)"
  row "Chromium, own DNS client" "$(after_on tca)"
  row "Chromium, chrome://net-internals \"Clear host cache\" at +20 s" "$(after_on tck)"
  row "Firefox, its own resolver, default settings" "$(after_on tfa)"
  row "Firefox, its own resolver, network.dnsCacheExpiration 0" "$(after_on tfa0)"
  row "Firefox, its own resolver, network.dnsCacheExpiration and network.dnsCacheExpirationGracePeriod 0" "$(after_on tfag)"
  row "Firefox, TRR mode 2, default settings" "$(after_on tft2)"
  row "Firefox, TRR mode 3, default settings" "$(after_on tft3)"
  section "Browsers started 10 s after on (a restart)"
  row "Chromium" "$(never_reached tcb); second: $(never_reached tcbx); third: $(never_reached tcbr)"
  row "Firefox, its own resolver" "$(never_reached tfb); second browser: $(never_reached tfbc)"
  section "After off, how soon a page reaches the hosts again"
  row "Chromium, page of a site loaded before on (polling throughout)" "$(after_off tca)"
  row "Chromium, the same, host cache cleared at on +20 s" "$(after_off tck)"
  row "Chromium, page of a site loaded while on" "$(after_off tcb)"
  row "Chromium, the same, chrome://net-internals \"Clear host cache\" at off +20 s" "$(after_off tcbx)"
  row "Chromium, the same, the page loaded again in its window at off +20 s (since then)" "$(after_off tcbs "$T_RELOAD")"
  row "Chromium, a page of another site opened in that browser at off +5 s (since then)" "$(after_off tcbo "$T_OTHER")"
  row "Chromium, a new browser started at off +5 s, the site loaded while on (since its start)" "$(after_off tcc "$T_NEW_CHROMIUM")"
  row "Firefox, own resolver, page loaded before on" "$(after_off tfa)"
  row "Firefox, own resolver, network.dnsCacheExpiration 0" "$(after_off tfa0)"
  row "Firefox, own resolver, network.dnsCacheExpiration and …GracePeriod 0" "$(after_off tfag)"
  row "Firefox, TRR mode 2, page loaded before on" "$(after_off tft2)"
  row "Firefox, TRR mode 3, page loaded before on" "$(after_off tft3)"
  row "Firefox, own resolver, page of a site loaded while on" "$(after_off tfb)"
  row "Firefox, that browser's page going to another site at off +5 s (since then)" "$(after_off tfbo "$T_OTHER")"
  row "Firefox, a new browser started at off +5 s, the site loaded while on (since its start)" "$(after_off tfc "$T_NEW_FIREFOX")"
fi

# ---- the table ---------------------------------------------------------------------

[[ -z ${BROWSER_LOGS:-} ]] || cp "$S/web.log" "$S/dns.log" "$S/doh.log" "$BROWSER_LOGS/"

echo
echo "Browsers and the block: $BEGAN UTC, commit ${TARVO_BENCH_COMMIT:-unknown}; $TARVO_BENCH_VERSIONS"
echo "Machine: $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r); load average $LOAD_BEGIN at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "Hosts file: $HOSTS_BYTES_OFF bytes off, $HOSTS_BYTES_ON bytes ($HOSTS_LINES_ON lines) on; DNS answers' time to live 300 s"
echo
echo "| Case | Measured |"
echo "|---|---|"
printf '%s\n' "${TABLE[@]}"
