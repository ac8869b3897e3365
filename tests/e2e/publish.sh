#!/usr/bin/env bash
# The list publisher: from filter lists in the EasyList format it writes a
# list that the tool downloads and takes as it is, keeping only the rules
# that block a whole host; it writes nothing the tool would refuse.
# Arguments: the tarvo-velmar binary, the source directory, publish-list.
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
