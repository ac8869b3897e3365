#!/usr/bin/env bash
# The list publisher: from filter lists in the EasyList format it writes a
# list that the tool downloads and takes as it is, keeping only the rules
# that block a whole host; it writes nothing the tool would refuse. Then the
# daily refresh on the list server exactly as docs/list-server.md sets it
# up: the command blocks of that section run as written, against stand-ins
# for EasyList and EasyPrivacy at their real addresses, and the tool updates
# from the directory they publish, served as a static site.
# Arguments: the tarvo-velmar binary, the source directory, publish-list
# (in its build directory, whose install rules make install-publish-list runs).
source "$(dirname "$0")/lib.sh"
PUBLISH=$(realpath "${3:?usage: publish.sh tarvo-velmar SOURCE-DIR publish-list}")
sandbox_enter "$@"

DATA=/var/lib/tarvo-velmar/data

# Two filter lists: 11000 + 1500 whole-host rules (100 of them in both, one
# in capitals), an exception for one, and rules a hosts file cannot follow;
# the first names its home page and licence, the second only its title.
awk 'BEGIN {
  print "[Adblock Plus 2.0]"; print "! Title: Lista de prueba"
  print "! Homepage: https://listas.example/"; print "! Licence: https://listas.example/licencia"
  for (i = 0; i < 11000; i++) printf "||anuncio-%05d.example^\n", i
  print "||ANUNCIO-00007.EXAMPLE^"
  print "||anuncio-00008.example^$third-party"
  print "||banner.example/ads/"; print "||*.comodin.example^"; print "example.com##.advert"
  print "||192.168.0.1^"
}' > "$S/easylist.txt"
awk 'BEGIN {
  print "! Title: Privacidad de prueba"
  for (i = 10900; i < 12400; i++) printf "||anuncio-%05d.example^\r\n", i
  print "@@||anuncio-00009.example^"
}' > "$S/easyprivacy.txt"

echo "publishing"
out=$(cd "$S" && "$PUBLISH" -o "$S/hosts.txt" easylist.txt easyprivacy.txt 2>&1)
expect_eq "publish-list succeeds" 0 "$?"
expect_eq "it says what it wrote, kept and left out" \
  "$S/hosts.txt: 12399 domains, $(stat -c %s "$S/hosts.txt" 2>/dev/null) bytes
  kept:     12502 whole-host rules (||name^)
  left out: 1 names with a whole-host exception (@@||name^), 1 names that are not domain names, 4 other rules (options, paths, wildcards, element hiding)" \
  "$out"
expect_eq "the list's head credits each filter list as it names itself" \
  "# Tarvo Velmar DNS
# Domains: 12399
# Source: Lista de prueba (https://listas.example/), licence: https://listas.example/licencia
# Source: Privacidad de prueba
0.0.0.0 anuncio-00000.example" \
  "$(sed -n '1p;3,6p' "$S/hosts.txt")"
expect_match "it records when it was made" \
  '# Generated UTC: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\+00:00' "$(sed -n 2p "$S/hosts.txt")"
expect_eq "the list is sorted" "" "$(tail -n +6 "$S/hosts.txt" | LC_ALL=C sort -c 2>&1)"
expect_eq "the exception is left out" "" "$(grep -x '0.0.0.0 anuncio-00009.example' "$S/hosts.txt")"
expect_eq "a rule with options alone does not block its host" "0.0.0.0 anuncio-00008.example" \
  "$(grep -x '0.0.0.0 anuncio-00008.example' "$S/hosts.txt")"
expect_eq "mode 644" 644 "$(mode_of "$S/hosts.txt")"

echo "the tool takes it"
start_list_server
serve_body "$S/hosts.txt"
run -- update
expect_completed "update from the published list" update
expect_true "stored byte for byte" cmp -s "$S/hosts.txt" $DATA/hosts.txt
run -- on
run -- status
expect_eq "status counts the published list" "0 Lista Halvren: 12399 dominios|Entradas activas: 12399" \
  "$RC $(printf '%s' "$OUT" | sed -n '3p;4p' | paste -sd '|')"

echo "a list the tool would refuse is not written"
head -n 500 "$S/easylist.txt" > "$S/short.txt"
before=$(sha256sum < "$S/hosts.txt")
out=$("$PUBLISH" -o "$S/hosts.txt" "$S/short.txt" 2>&1)
expect_eq "publish-list fails" 1 "$?"
expect_eq "and says why" \
  "publish-list: $S/hosts.txt not written: tarvo-velmar would refuse it: lista incompleta o contador incorrecto (496 domains; a list needs at least 10000 and at most 16777216 bytes)" \
  "$out"
expect_eq "the published list is untouched" "$before" "$(sha256sum < "$S/hosts.txt")"
expect_eq "no temporary file is left" "hosts.txt" "$(ls "$S" | grep hosts)"
out=$("$PUBLISH" -o "$S/other.txt" "$S/missing.txt" 2>&1)
expect_eq "an unreadable input" "1 publish-list: cannot read $S/missing.txt: No such file or directory" "$? $out"

echo "the daily refresh, as docs/list-server.md sets it up"
stop_list_server
[[ -d /srv ]] || skip "no /srv here to lay the web root in"
private_dir /usr/local && private_dir /srv ||
  { failed "a private /usr/local and /srv"; exit 1; }
# The fenced blocks of the guide's last section, one file each.
mkdir -p "$S/guide"
awk -v dir="$S/guide" '
  /^## / { daily = ($0 == "## Refreshing the list daily") }
  daily && /^```/ { if (inside) { inside = 0; close(file) } else { inside = 1; file = dir "/block" ++n }; next }
  inside { print > file }
' "$SRC/docs/list-server.md"
expect_eq "the section has its three blocks: the setup, the script, its first run and cron" \
  "block1 block2 block3" "$(ls "$S/guide" | paste -sd ' ')"
# A block as an administrator runs it, here as root: sudo runs the command,
# as the user that -u names; make install-publish-list is the install rule
# the Makefile runs for it, in the build publish-list came from.
guide_block() {
  bash -c '
    sudo() {
      if [[ $1 == -u ]]; then
        local user=$2; shift 2
        setpriv --reuid="$user" --regid="$user" --init-groups "$@"
      else
        "$@"
      fi
    }
    make() {
      [[ $* == install-publish-list ]] || { echo "make $*: not one of the guide'\''s steps" >&2; return 1; }
      "$CMAKE" --install "$BUILD" --component publish-list --strip
    }
    set -e
    source "$1"
  ' guide "$1" > "$1.log" 2>&1
}
export CMAKE=${TARVO_CMAKE:-cmake} BUILD=$(dirname "$(dirname "$PUBLISH")")

guide_block "$S/guide/block1"
expect_eq "the setup runs" 0 "$?"
expect_eq "publish-list is installed where the script runs it" 755 "$(mode_of /usr/local/bin/publish-list)"
expect_eq "the published directory is the publishing user's" "tarvo-lists 755" \
  "$(stat -c '%U %a' /srv/lists/tarvo-velmar)"
expect_eq "the script is the one the guide names" \
  "# /usr/local/bin/refresh-tarvo-list: fetch the filter lists, rebuild the list," "$(sed -n 2p "$S/guide/block2")"
cp "$S/guide/block2" /usr/local/bin/refresh-tarvo-list

# EasyList and EasyPrivacy at their addresses, beside the list host: one
# static site, whose tarvo-velmar directory is the published one.
printf '127.0.0.1\teasylist.to\n' >> /etc/hosts
mkdir -p "$S/site/easylist" && cp "$S/easylist.txt" "$S/easyprivacy.txt" "$S/site/easylist/" &&
  ln -s /srv/lists/tarvo-velmar "$S/site/tarvo-velmar" &&
  sandbox_certificates "$S/pki" "$LIST_HOST" easylist.to ||
  { failed "the site and its certificate"; exit 1; }
sandbox_https_server "$S/site" "$S/pki/server.pem" "$S/pki/server.key" "$S/site.log" -WWW ||
  { failed "the static site started" "$(cat "$S/site.log")"; exit 1; }
SERVER_PID=$SANDBOX_SERVER_PID

guide_block "$S/guide/block3"
expect_eq "the first run and cron's line succeed" 0 "$?"
published=/srv/lists/tarvo-velmar/hosts.txt
expect_eq "the list is published, the publishing user's, mode 644" "tarvo-lists 644" \
  "$(stat -c '%U %a' $published)"
expect_eq "from both filter lists" "# Domains: 12399" "$(sed -n 3p $published)"
expect_true "its compressed copy is the same list" bash -c "gzip -dc $published.gz | cmp -s - $published"
expect_eq "cron runs the script as that user every day at 22:30" \
  "30 22 * * * tarvo-lists /usr/local/bin/refresh-tarvo-list" "$(cat /etc/cron.d/tarvo-velmar-list)"
run -- update
expect_completed "the tool updates from the published list" update
expect_true "stored byte for byte" cmp -s $published $DATA/hosts.txt
