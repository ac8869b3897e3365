#!/usr/bin/env bash
# update and scheduled against a local HTTPS list server: the binary's own
# URL, resolver (the list host is a user line of the scratch hosts file) and
# trust store (a test CA added to the scratch CA bundle and directory).
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

DATA=/var/lib/tarvo-velmar/data
URL="https://$LIST_HOST/tarvo-velmar/hosts.txt"
N=$(builtin_count)

# expect_download_failure name action reason-regex
expect_download_failure() {
  expect_run "$1" 1 "" "$TIME_RE No se pudo descargar la lista: $3 · se conserva la lista válida anterior"$'\n'
  expect_true "$1: no data directory created" bash -c '! test -e /var/lib/tarvo-velmar'
  expect_true "$1: hosts untouched" hosts_without_block
}

echo "download failures: nothing locked, nothing written"
run -- update
expect_download_failure "no server listening" update "Get \"$URL\": .+"
# A program built with AddressSanitizer cannot start without /proc at all.
if ! sanitizer_build; then
  mount -t tmpfs -o mode=755 tarvo-no-proc /proc && run -- update
  umount /proc
  expect_download_failure "without /proc" update 'posix_spawn /proc/self/exe: no such file or directory'
fi

start_list_server
make_list "$S/list1.txt" 12000 uno
serve_body "$S/list1.txt"
for action in update scheduled; do
  run_as_nobody $action
  expect_run "$action as nobody is refused" 1 "" $'Esta acción requiere autorización de administrador.\n'
done
expect_requests "no request reaches the server without privileges" 0

serve_status "503 Service Unavailable"
run -- scheduled
expect_download_failure "an HTTP 503 answer" scheduled "HTTP 503"
expect_requests "one request, never retried" 1

serve_status "302 Found" "Location: https://otro.example/lista.txt"
run -- update
expect_download_failure "a redirect" update 'Get "https://otro\.example/lista\.txt": redirección no permitida'

echo "what a hostile server sends is escaped and cut before it is printed"
serve_status "302 Found" $'Location: /br\e[2J\e[31mFAKE\aX'
run -- update
expect_download_failure "escape sequences in a Location" update \
  'Get "/br\\x1b\[2J\\x1b\[31mFAKE\\aX": redirección no permitida'
# "gz", RIGHT-TO-LEFT OVERRIDE, "txt.exe": printed raw, it reads "gzexe.txt".
serve_status "302 Found" $'Location: /gz\xe2\x80\xaetxt.exe\xe2\x81\xa6\xe2\x80\xa8'
run -- update
expect_download_failure "a bidirectional override and a line separator in a Location" update \
  'Get "/gz\\u202etxt\.exe\\u2066\\u2028": redirección no permitida'
# Invisible characters hide or disguise text: a zero-width space, a tag
# character, a byte-order mark, a soft hyphen and a zero-width joiner.
serve_status "302 Found" $'Location: /gz\xe2\x80\x8bip\xf3\xa0\x80\x81\xef\xbb\xbf-\xc2\xad.txt\xe2\x80\x8d'
run -- update
expect_download_failure "invisible characters in a Location" update \
  'Get "/gz\\u200bip\\U000e0001\\ufeff-\\u00ad\.txt\\u200d": redirección no permitida'
serve_status "200 OK" "X-Relleno: $(head -c 307200 /dev/zero | tr '\0' v)"
run -- update
expect_download_failure "a header line of 300 KB" update "Get \"$URL\": cabecera de respuesta demasiado grande"
long=$(head -c 92160 /dev/zero | tr '\0' v)
serve_status "302 Found" "Location: https://otro.example/$long"$'\e[2J'
run -- update
expect_download_failure "a 90 KB Location" update 'Get "https://otro\.example/v+…": redirección no permitida'
expect_true "its line stays short" test "${#ERR}" -lt 500

make_list "$S/short.txt" 3 corta
serve_body "$S/short.txt"
run -- update
expect_download_failure "a list of three domains" update "lista incompleta o contador incorrecto"

printf '0.0.0.0 ads.example.com # nota\n' > "$S/bad.txt"
serve_body "$S/bad.txt"
run -- scheduled
expect_download_failure "a malformed list" scheduled "formato de lista inválido"

echo "a server whose certificate the system does not trust"
stop_list_server
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=$LIST_HOST" -addext "subjectAltName=DNS:$LIST_HOST" \
  -keyout "$S/pki/self.key" -out "$S/pki/self.pem" 2>/dev/null
sandbox_https_server "$S/www" "$S/pki/self.pem" "$S/pki/self.key" "$S/self.log" ||
  failed "the untrusted server started" "$(cat "$S/self.log")"
SERVER_PID=$SANDBOX_SERVER_PID
serve_body "$S/list1.txt"
run -- update
expect_download_failure "an untrusted certificate" update "Get \"$URL\": .+"
stop_list_server

# issued host start end: a certificate for the host, with those dates, that
# the trusted test CA signs (openssl ca, which takes dates), in
# $S/pki/issued.pem and .key.
issued() {
  local d=$S/pki/issuing
  mkdir -p "$d" && : > "$d/index.txt" && echo 01 > "$d/serial" && echo "subjectAltName=DNS:$1" > "$d/ext" &&
    printf '%s\n' '[ca]' 'default_ca = test' '[test]' "database = $d/index.txt" "new_certs_dir = $d" \
      "serial = $d/serial" 'default_md = sha256' 'policy = any' '[any]' 'commonName = supplied' > "$d/ca.cnf" &&
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
      -keyout "$S/pki/issued.key" -out "$d/csr" 2>/dev/null &&
    openssl ca -batch -notext -config "$d/ca.cnf" -cert "$S/pki/ca.pem" -keyfile "$S/pki/ca.key" -in "$d/csr" \
      -startdate "$2" -enddate "$3" -extfile "$d/ext" -out "$S/pki/issued.pem" 2>/dev/null
}
now=$(date -u +%Y%m%d%H%M%SZ) tomorrow=$(date -u -d tomorrow +%Y%m%d%H%M%SZ)
for c in "accepted|for the list host|$LIST_HOST|$now|$tomorrow" \
         "refused|for another host|otro.example|$now|$tomorrow" \
         "refused|expired|$LIST_HOST|20200101000000Z|20200102000000Z"; do
  IFS='|' read -r outcome what host start end <<< "$c"
  echo "a certificate from the trusted CA, $what: $outcome"
  issued "$host" "$start" "$end" || failed "$what: issued"
  sandbox_https_server "$S/www" "$S/pki/issued.pem" "$S/pki/issued.key" "$S/issued.log" ||
    failed "$what: the server started" "$(cat "$S/issued.log")"
  SERVER_PID=$SANDBOX_SERVER_PID
  serve_body "$S/list1.txt"
  run -- update
  if [[ $outcome == accepted ]]; then
    expect_completed "a certificate $what" update
    rm -rf /var/lib/tarvo-velmar
  else
    expect_download_failure "a certificate $what" update "Get \"$URL\": .+"
  fi
  stop_list_server
done
start_list_server

echo "a CA directory without hash links, as on other systems: the bundle is trusted"
mkdir -p "$S/work/links" && find /etc/ssl/certs -maxdepth 1 -name '????????.[0-9]' -exec mv {} "$S/work/links/" \;
serve_body "$S/list1.txt"
run -- update
expect_completed "update through the bundle" update
mv "$S/work/links/"* /etc/ssl/certs/ && rm -rf /var/lib/tarvo-velmar

echo "update with protection off"
serve_body "$S/list1.txt"
run -- update
expect_completed "update succeeds" update
expect_true "hosts not written while protection is off" hosts_without_block
expect_true "stored list is the body byte for byte" cmp -s "$S/list1.txt" $DATA/hosts.txt
expect_eq "stored list and record have mode 644" "644 644" "$(mode_of $DATA/hosts.txt) $(mode_of $DATA/status.json)"
record=$(cat $DATA/status.json)
expect_match "update record" '\{"checked":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]*[1-9])?Z","domains":12000\}' "$record"
checked=$(sed -n 's/.*"checked":"\([^".Z]*\).*/\1/p' $DATA/status.json)
shown=$(TZ=UTC0 date -d "${checked}Z" '+%d/%m/%Y %H:%M')
run TZ=UTC0 -- status
expect_report "status shows the new list and the update time" off 12000 0 "Última actualización: $shown"
shown=$(TZ=XYZ-1 date -d "${checked}Z" '+%d/%m/%Y %H:%M')
run TZ=XYZ-1 -- status
expect_report "the update time is shown in local time" off 12000 0 "Última actualización: $shown"

echo "on uses the stored list"
run -- on
expect_completed "on" on
run TZ=UTC0 -- status
expect_report "status: ON with the stored list" on 12000 12000 "Última actualización: $(TZ=UTC0 date -d "${checked}Z" '+%d/%m/%Y %H:%M')"
expect_eq "a stored domain is blocked" "0.0.0.0 :: " "$(resolved uno-00042.example)"

echo "scheduled while protection is on rebuilds the block"
make_list "$S/list2.txt" 15000 dos
serve_body "$S/list2.txt"
run -- scheduled
expect_completed "scheduled succeeds" scheduled
expect_true "stored list is the new body" cmp -s "$S/list2.txt" $DATA/hosts.txt
expect_match "record counts the new list" '\{"checked":"[^"]+","domains":15000\}' "$(cat $DATA/status.json)"
run -- status
expect_eq "status: ON with the new list" "0 ON · Protección del sistema activa|Lista Halvren: 15000 dominios|Entradas activas: 15000" \
  "$RC $(printf '%s' "$OUT" | sed -n '1p;3p;4p' | paste -sd '|')"
expect_eq "a new domain is blocked" "0.0.0.0 :: " "$(resolved dos-14999.example)"
expect_eq "an old domain no longer is" "" "$(resolved uno-00042.example)"
expect_true "the user's lines are still first" hosts_begins_with_user_lines

echo "an update refused after the lock"
cp /etc/hosts "$S/protected-hosts"
sed -i 's/^# END TARVO VELMAR DNS v1$/# END TARVO VELMAR DNS v2/' /etc/hosts
damaged=$(sha256sum < /etc/hosts)
record=$(cat $DATA/status.json)
make_list "$S/list3.txt" 11000 tres
serve_body "$S/list3.txt"
run -- update
expect_run "failure line and keep line" 1 "" \
  $'Tarvo Velmar: bloque Tarvo incompleto o duplicado\nSe conserva la protección y la última lista válida disponible.\n'
expect_eq "hosts untouched" "$damaged" "$(sha256sum < /etc/hosts)"
expect_true "stored list kept" cmp -s "$S/list2.txt" $DATA/hosts.txt
expect_eq "update record kept" "$record" "$(cat $DATA/status.json)"
cp "$S/protected-hosts" /etc/hosts

echo "a download failure keeps the stored list and the protection"
serve_status "404 Not Found"
run -- update
expect_run "HTTP 404" 1 "" "$TIME_RE No se pudo descargar la lista: HTTP 404 · se conserva la lista válida anterior"$'\n'
expect_true "stored list kept" cmp -s "$S/list2.txt" $DATA/hosts.txt
expect_true "hosts kept" cmp -s "$S/protected-hosts" /etc/hosts

echo "the download runs without root and ignores the environment"
# A configuration that, were OpenSSL to read it, would accept only RSA
# signatures from a server whose key is EC, and fail the handshake; a key log
# in a directory that the download, run as nobody, could write to; a proxy
# that does not exist.
cat > "$S/openssl.cnf" <<'CNF'
openssl_conf = tarvo_test_init
[tarvo_test_init]
ssl_conf = tarvo_test_ssl
[tarvo_test_ssl]
system_default = tarvo_test_tls
[tarvo_test_tls]
SignatureAlgorithms = RSA+SHA256
CNF
mkdir -p "$S/engines" "$S/modules"
install -d -m 1777 "$S/keylog"
make_list "$S/list4.txt" 13000 cuatro
serve_body "$S/list4.txt"
run OPENSSL_CONF="$S/openssl.cnf" SSLKEYLOGFILE="$S/keylog/keys.log" OPENSSL_ENGINES="$S/engines" \
    OPENSSL_MODULES="$S/modules" https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 -- update
expect_completed "update succeeds whatever the environment says" update
expect_true "stored list is the new body" cmp -s "$S/list4.txt" $DATA/hosts.txt
expect_true "no TLS key log written" bash -c "! test -e '$S/keylog/keys.log'"

echo "a cut body is never stored"
cp /etc/hosts "$S/protected-hosts"
make_list "$S/list5.txt" 14000 cinco
size=$(stat -c %s "$S/list5.txt")
# Short of its Content-Length: libcurl's read error.
{ printf 'HTTP/1.0 200 OK\r\nContent-Length: %s\r\n\r\n' "$size"; head -c $((size / 2)) "$S/list5.txt"; } \
  > "$S/www/tarvo-velmar/hosts.txt"
run -- update
expect_run "a body cut short of its Content-Length" 1 "" \
  "$TIME_RE No se pudo descargar la lista: transfer closed with [0-9]+ bytes remaining to read · se conserva la lista válida anterior"$'\n'
# A gzip stream cut short in a whole answer, which libcurl's decoder takes
# for whole: what it gives is no list.
gzip -c "$S/list5.txt" > "$S/list5.gz"
head -c $(($(stat -c %s "$S/list5.gz") / 2)) "$S/list5.gz" > "$S/cut.gz"
{ printf 'HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %s\r\n\r\n' "$(stat -c %s "$S/cut.gz")"
  cat "$S/cut.gz"; } > "$S/www/tarvo-velmar/hosts.txt"
run -- scheduled
expect_run "a gzip stream cut short" 1 "" \
  "$TIME_RE No se pudo descargar la lista: (lista incompleta o contador incorrecto|dominio inválido|formato de lista inválido) · se conserva la lista válida anterior"$'\n'
expect_true "stored list kept" cmp -s "$S/list4.txt" $DATA/hosts.txt
expect_true "hosts kept" cmp -s "$S/protected-hosts" /etc/hosts

