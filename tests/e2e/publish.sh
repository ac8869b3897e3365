#!/usr/bin/env bash
# The list publisher: from filter lists in the EasyList format it writes a
# list that the tool downloads and takes as it is, keeping only the rules
# that block a whole host; it writes nothing the tool would refuse. Then
# docs/list-server.md from start to end: its command blocks run as written,
# in order, against stand-ins for EasyList and EasyPrivacy at their real
# addresses, with the real nginx serving the site the guide sets up; the
# tool updates from the list the guide publishes, and again from the one its
# daily refresh publishes.
# Arguments: the tarvo-velmar binary, the source directory, publish-list
# (in its build directory, whose install rules make install-publish-list runs).
source "$(dirname "$0")/lib.sh"
PUBLISH=$(realpath "${3:?usage: publish.sh tarvo-velmar SOURCE-DIR publish-list}")
sandbox_enter "$@"

DATA=/var/lib/tarvo-velmar/data

# Two filter lists: 11000 + 1500 whole-host rules (100 of them in both, one
# in capitals), one for third-party requests, an exception for one, and
# rules a hosts file cannot follow; the first names its home page and
# licence, the second only its title.
awk 'BEGIN {
  print "[Adblock Plus 2.0]"; print "! Title: Lista de prueba"
  print "! Homepage: https://listas.example/"; print "! Licence: https://listas.example/licencia"
  for (i = 0; i < 11000; i++) printf "||anuncio-%05d.example^\n", i
  print "||ANUNCIO-00007.EXAMPLE^"
  print "||terceros.example^$third-party"; print "||solo-imagenes.example^$image"
  print "||banner.example/ads/"; print "||*.comodin.example^"; print "example.com##.advert"
  print "||192.168.0.1^"
}' > "$S/easylist.txt"
awk 'BEGIN {
  print "! Title: Privacidad de prueba"
  for (i = 10900; i < 12400; i++) printf "||anuncio-%05d.example^\r\n", i
  print "@@||anuncio-00009.example^"
}' > "$S/easyprivacy.txt"

# publish-list adds the tracker hosts of data/vendor-hosts.txt, which these
# lists do not name, to every list.
VENDOR_HOSTS=$(grep -v '^#' "$SRC/data/vendor-hosts.txt" | grep . | sort -u | wc -l)
PUBLISHED=$((12400 + VENDOR_HOSTS))

echo "publishing"
out=$(cd "$S" && "$PUBLISH" -o "$S/hosts.txt" easylist.txt easyprivacy.txt 2>&1)
expect_eq "publish-list succeeds" 0 "$?"
expect_eq "it says what it wrote, kept and left out" \
  "$S/hosts.txt: $PUBLISHED domains, $(stat -c %s "$S/hosts.txt" 2>/dev/null) bytes
  kept:     12503 whole-host rules (||name^, alone or with \$third-party)
            0 rules of the ad-server and tracking-server sections for scripts and requests
            0 names below a kept name that other rules block
            $VENDOR_HOSTS names of hosts lists, the vendors' tracker hosts of data/vendor-hosts.txt included
  left out: 1 names under a whole-host exception (@@||name^, for the name or one above it)
            0 rules voided by \$badfilter
            0 names of hosts lists that the filter lists block only for some requests
            1 names that are not domain names or name the machine itself
            4 other rules (other options, paths, wildcards, element hiding)" \
  "$out"
expect_eq "the list's head credits each list as it names itself" \
  "# Tarvo Velmar DNS
# Domains: $PUBLISHED
# Source: Lista de prueba (https://listas.example/), licence: https://listas.example/licencia
# Source: Privacidad de prueba
# Source: Tracker hosts from their vendors' documentation, licence: MIT (the tarvo-velmar authors' compilation; see LICENSE)" \
  "$(sed -n '1p;3,6p' "$S/hosts.txt")"
expect_match "it records when it was made" \
  '# Generated UTC: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\+00:00' "$(sed -n 2p "$S/hosts.txt")"
expect_eq "the list is sorted" "" "$(tail -n +7 "$S/hosts.txt" | LC_ALL=C sort -c 2>&1)"
expect_eq "it holds the vendors' tracker hosts" "0.0.0.0 static.hotjar.com" \
  "$(grep -x '0.0.0.0 static.hotjar.com' "$S/hosts.txt")"
expect_eq "the exception is left out" "" "$(grep -x '0.0.0.0 anuncio-00009.example' "$S/hosts.txt")"
expect_eq "a host blocked for every third-party request is kept" "0.0.0.0 terceros.example" \
  "$(grep -x '0.0.0.0 terceros.example' "$S/hosts.txt")"
expect_eq "a host blocked only for images is not" "" "$(grep -x '0.0.0.0 solo-imagenes.example' "$S/hosts.txt")"
expect_eq "mode 644" 644 "$(mode_of "$S/hosts.txt")"

echo "a list to complement them, and a hosts list of the admin's choice"
printf '! Title: Complemento\n||complemento.example^\n||otro-sitio.example^$3p\n' > "$S/complemento.txt"
printf '# Title: Mis hosts\n0.0.0.0 propio.example\n127.0.0.1 solo-imagenes.example\nanuncio-00009.example\n' \
  > "$S/propios.txt"
"$PUBLISH" -o "$S/more.txt" "$S/easylist.txt" "$S/easyprivacy.txt" --complement "$S/complemento.txt" \
  --hosts "$S/propios.txt" > /dev/null 2>&1
expect_eq "publish-list succeeds" 0 "$?"
expect_eq "it credits them too" "# Source: Complemento|# Source: Mis hosts" \
  "$(grep -x '# Source: Complemento\|# Source: Mis hosts' "$S/more.txt" | paste -sd '|')"
expect_eq "it takes the unconditional rule and the admin's name, and nothing the filter lists let go" \
  "$((PUBLISHED + 2)) 0.0.0.0 complemento.example|0.0.0.0 propio.example" \
  "$(sed -n 's/^# Domains: //p' "$S/more.txt") $(grep -x '0.0.0.0 \(complemento\|propio\|otro-sitio\|solo-imagenes\|anuncio-00009\)\.example' "$S/more.txt" | paste -sd '|')"

echo "the tool takes it"
start_list_server
serve_body "$S/hosts.txt"
run -- update
expect_completed "update from the published list" update
expect_true "stored byte for byte" cmp -s "$S/hosts.txt" $DATA/hosts.txt
run -- on
run -- status
expect_eq "status counts the published list" "0 Lista Halvren: $PUBLISHED dominios|Entradas activas: $PUBLISHED" \
  "$RC $(printf '%s' "$OUT" | sed -n '3p;4p' | paste -sd '|')"

echo "a list the tool would refuse is not written"
head -n 500 "$S/easylist.txt" > "$S/short.txt"
before=$(sha256sum < "$S/hosts.txt")
out=$("$PUBLISH" -o "$S/hosts.txt" "$S/short.txt" 2>&1)
expect_eq "publish-list fails" 1 "$?"
expect_eq "and says why" \
  "publish-list: $S/hosts.txt not written: tarvo-velmar would refuse it: lista incompleta o contador incorrecto ($((496 + VENDOR_HOSTS)) domains; a list needs at least 10000 and at most 16777216 bytes)" \
  "$out"
expect_eq "the published list is untouched" "$before" "$(sha256sum < "$S/hosts.txt")"
expect_eq "no temporary file is left" "hosts.txt" "$(ls "$S" | grep hosts)"
out=$("$PUBLISH" -o "$S/other.txt" "$S/missing.txt" 2>&1)
expect_eq "an unreadable input" "1 publish-list: cannot read $S/missing.txt: No such file or directory" "$? $out"

echo "docs/list-server.md, start to end"
stop_list_server
NGINX=/usr/sbin/nginx
[[ -x $NGINX ]] || skip "nginx is not installed (as root: make daemon-deps)"
[[ -d /srv ]] || skip "no /srv here to lay the web root in"
# What the guide's list server has of its own: /usr/local, /srv, and where
# nginx keeps its pid, its logs and its state.
private_dir /usr/local && private_dir /srv && private_run &&
  mkdir -p "$S/overlay/log/upper" "$S/overlay/log/work" /var/lib/nginx &&
  mount -t overlay e2e-log -o "lowerdir=/var/log,upperdir=$S/overlay/log/upper,workdir=$S/overlay/log/work" /var/log ||
  { failed "a private /usr/local, /srv, /run and /var/log"; exit 1; }

# The guide's fenced blocks in order, one file each, and beside each what
# to do with it: run a `sh` block; save a block whose last line before it
# says to save it "as `PATH`:"; only show the others (samples of output and
# of lists).
mkdir -p "$S/guide"
awk -v dir="$S/guide" '
  /^```/ && !inside {
    inside = 1; file = sprintf("%s/%02d", dir, ++n); printf "" > file
    action = substr($0, 4) == "sh" ? "run" : "show"
    if (match(last, /as `[^`]+`:$/)) action = "save " substr(last, RSTART + 4, RLENGTH - 6)
    print action > (file ".do"); close(file ".do"); next
  }
  /^```/ { inside = 0; close(file); next }
  inside { print > file; next }
  NF { last = $0 }
' "$SRC/docs/list-server.md"
expect_eq "the guide runs eight blocks and saves the site and the script" \
  "run run save /etc/nginx/sites-available/tarvo-lists run run run run run save /usr/local/bin/refresh-tarvo-list run" \
  "$(cat "$S"/guide/*.do | grep -v '^show$' | paste -sd ' ')"

# The machine as the guide's own steps leave it, in the sandbox: EasyList
# and EasyPrivacy at their addresses, beside the list host and the guide's
# lists.example.org; one test certificate for them all, which the stand-in
# for certbot puts where Let's Encrypt's would go; nginx running with its
# packaged site, as installing it leaves it, and one more that serves the
# filter lists.
printf '127.0.0.1\teasylist.to\n127.0.0.1\tlists.example.org\n' >> /etc/hosts
mkdir -p "$S/site/easylist" && cp "$S/easylist.txt" "$S/easyprivacy.txt" "$S/site/easylist/" &&
  sandbox_certificates "$S/pki" lists.example.org "$LIST_HOST" easylist.to ||
  { failed "the filter lists' site and the certificate"; exit 1; }
cat > /etc/nginx/sites-enabled/zz-filter-lists <<SITE
server {
    listen 443 ssl;
    server_name easylist.to;
    ssl_certificate $S/pki/server.pem;
    ssl_certificate_key $S/pki/server.key;
    root $S/site;
}
SITE
"$NGINX" -g 'daemon off;' > "$S/nginx.log" 2>&1 &
DAEMON_PIDS+=("$!")
for _ in $(seq 100); do [[ -s /run/nginx.pid ]] && break; sleep 0.05; done
[[ -s /run/nginx.pid ]] || { failed "nginx started" "$(cat "$S/nginx.log")"; exit 1; }

# A clone of the source tree, as far as the blocks use one.
mkdir -p "$S/clone/build/tools" && ln -s "$PUBLISH" "$S/clone/build/tools/publish-list"
# What `make deb TARVO_LIST_HOST=...` writes: this release, for a list host.
export DEB=tarvo-velmar_$("$BIN" --version | sed -n '1s/^tarvo-velmar //; 1s/~nohost$//p')_amd64.deb
# guide_block file: the block as an administrator runs it, as root in the
# clone. The packages are installed already; certbot gives the test
# certificate; make runs the Makefile's rules for the steps that install,
# and leaves out the builds of step 3, whose program is this build's; the
# package's install checks only the file it is given; systemctl reloads the
# sandbox's nginx and returns once its old workers are gone.
guide_block() {
  (cd "$S/clone" && bash -c '
    apt-get() { :; }
    apt() { [[ $* == "install ./build/$DEB" ]] || { echo "apt $*: not ./build/$DEB" >&2; return 1; }; }
    certbot() {
      local live=/etc/letsencrypt/live/lists.example.org
      [[ $* == *" -d lists.example.org "* ]] && mkdir -p "$live" &&
        cp "$PKI/server.pem" "$live/fullchain.pem" && cp "$PKI/server.key" "$live/privkey.pem"
    }
    make() {
      case $* in
        publish-list | TARVO_LIST_HOST=lists.example.org | "deb TARVO_LIST_HOST=lists.example.org") ;;
        install-publish-list) "$CMAKE" --install "$BUILD" --component publish-list --strip ;;
        install) "$CMAKE" --install "$BUILD" --strip ;;
        *) echo "make $*: not one of the guide'\''s steps" >&2; return 1 ;;
      esac
    }
    systemctl() {
      [[ $* == "reload nginx" ]] || { echo "systemctl $*: not one of the guide'\''s steps" >&2; return 1; }
      local master old
      master=$(cat /run/nginx.pid) && old=$(pgrep -P "$master") && kill -HUP "$master" || return 1
      for _ in $(seq 100); do kill -0 $old 2> /dev/null || return 0; sleep 0.05; done
      return 1
    }
    set -e
    source "$1"
  ' guide "$1") > "$1.log" 2>&1
}
export CMAKE=${TARVO_CMAKE:-cmake} BUILD=$(dirname "$(dirname "$PUBLISH")") PKI=$S/pki

published=/srv/lists/tarvo-velmar/hosts.txt
for todo in "$S"/guide/*.do; do
  block=${todo%.do}
  read -r action target < "$todo"
  case $action in
    save) install -D -m 644 "$block" "$target" ;;
    run)
      guide_block "$block"
      rc=$?
      expect_eq "block $(basename "$block") runs: $(head -n 1 "$block")" 0 "$rc"
      (( rc == 0 )) || tail -n 5 "$block.log" | sed 's/^/       /'
      ;;
  esac
  case $(head -n 1 "$block") in
    "make publish-list"*)
      expect_eq "step 1 publishes the list in the web root, from both filter lists" "# Domains: $PUBLISHED" \
        "$(sed -n 3p $published 2> /dev/null)" ;;
    "curl -sS --http1.1"*)
      expect_eq "step 2 serves it: 200, no redirect" "HTTP/1.1 200 OK|" \
        "$(tr -d '\r' < "$block.log" | sed -n 1p)|$(grep -i '^location:' "$block.log")" ;;
    "make TARVO_LIST_HOST"*)
      expect_true "step 3 updates the tool from it" cmp -s $published $DATA/hosts.txt ;;
    "make install-publish-list"*)
      expect_eq "publish-list is installed where the script runs it" 755 "$(mode_of /usr/local/bin/publish-list)"
      expect_eq "the published directory is the publishing user's" "tarvo-lists 755" \
        "$(stat -c '%U %a' /srv/lists/tarvo-velmar)" ;;
  esac
done
expect_eq "the script is the one the guide names" \
  "# /usr/local/bin/refresh-tarvo-list: fetch the filter lists, rebuild the list," \
  "$(sed -n 2p /usr/local/bin/refresh-tarvo-list)"
expect_eq "the refreshed list is published, the publishing user's, mode 644" "tarvo-lists 644" \
  "$(stat -c '%U %a' $published)"
expect_true "its compressed copy is the same list" bash -c "gzip -dc $published.gz | cmp -s - $published"
expect_eq "cron runs the script as that user every day at 22:30" \
  "30 22 * * * tarvo-lists /usr/local/bin/refresh-tarvo-list" "$(cat /etc/cron.d/tarvo-velmar-list)"
run -- update
expect_completed "the tool updates from the refreshed list, gzip-encoded" update
expect_true "stored byte for byte" cmp -s $published $DATA/hosts.txt
expect_eq "nginx sent the compressed copy" "$(stat -c %s $published.gz)" \
  "$(grep 'GET /tarvo-velmar/hosts.txt ' /var/log/nginx/access.log | tail -n 1 | awk '{print $10}')"
