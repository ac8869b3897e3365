#!/usr/bin/env bash
# Every action as a user meets it: wrong usage, the privilege rule, status,
# on and off, with their exact output, files and modes.
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

N=$(builtin_count)
DATA=/var/lib/tarvo-velmar/data

echo "usage and unknown words (exit 2, for any user)"
for args in "" "status on" "on on"; do
  run -- $args
  expect_run "usage for '$args'" 2 "" "Uso: tarvo-velmar status\|on\|off\|update\|scheduled\|uninstall"$'\n'
done
for word in ON Status "" "on " desinstalar; do
  run -- "$word"
  expect_run "unknown word '$word'" 2 "" $'Acción desconocida\n'
  run_as_nobody "$word"
  expect_run "unknown word '$word' as nobody" 2 "" $'Acción desconocida\n'
done

echo "help and version (exit 0, standard output, for any user)"
version=$(sed -n 's/^project(tarvo-velmar VERSION \([0-9.]*\) .*/\1/p' "$SRC/CMakeLists.txt")
[[ $LIST_HOST == "$PLACEHOLDER_HOST" ]] && version+="~nohost"
for word in --help -h help; do
  run_as_nobody "$word"
  expect_eq "$word as nobody: the usage line, a line for each action, the manual" \
    "0|Uso: tarvo-velmar status|on|off|update|scheduled|uninstall|status on off update scheduled uninstall|Manual: man 1 tarvo-velmar|" \
    "$RC|$(printf '%s' "$OUT" | sed -n 1p)|$(printf '%s' "$OUT" | sed -n '2,7p' | awk '{print $1}' | paste -sd ' ')|$(printf '%s' "$OUT" | sed -n '8,$p')|$ERR"
done
for word in --version -V version; do
  run_as_nobody "$word"
  expect_eq "$word as nobody: the build's version and its list's address" \
    "0:tarvo-velmar $version"$'\n'"https://$LIST_HOST/tarvo-velmar/hosts.txt"$'\n'":" "$RC:$OUT:$ERR"
done
expect_true "nothing created" bash -c '! test -e /var/lib/tarvo-velmar'

echo "an unprivileged user"
run_as_nobody status
expect_report "status as nobody: the report" off "$N" 0 "$NEVER_UPDATED"
for action in on off update scheduled uninstall; do
  run_as_nobody "$action"
  expect_run "$action as nobody is refused" 1 "" $'Esta acción requiere autorización de administrador.\n'
done
expect_true "no data directory after refused runs" bash -c '! test -e /var/lib/tarvo-velmar'
expect_true "hosts untouched after refused runs" hosts_without_block

echo "status before anything exists"
run -- status
expect_report "status: OFF, built-in list, never updated" off "$N" 0 "$NEVER_UPDATED"
expect_true "status creates no directory" bash -c '! test -e /var/lib/tarvo-velmar'

echo "on"
run TZ=UTC0 -- on
expect_run "on: completion line in UTC ends in Z" 0 "Tarvo Velmar: on completado · [0-9-]{10}T[0-9:]{8}Z"$'\n' ""
expect_eq "data directory modes" "755 755 600 600" \
  "$(mode_of /var/lib/tarvo-velmar) $(mode_of $DATA) $(mode_of $DATA/.lock) $(mode_of $DATA/hosts.before-tarvo)"
expect_true "backup holds the hosts file as it was" file_is $DATA/hosts.before-tarvo "$USER_HOSTS"
expect_eq "hosts keeps its mode" 644 "$(mode_of /etc/hosts)"
expect_true "hosts begins with the user's lines" hosts_begins_with_user_lines
expect_eq "block holds one IPv4 and one IPv6 line per domain" "$((2 * N + 2))" "$(block_lines | wc -l)"
expect_eq "hosts ends with the end marker" "# END TARVO VELMAR DNS v1" "$(tail -n 1 /etc/hosts)"
first=$(block_lines | sed -n '2s/^0\.0\.0\.0 //p')
expect_eq "the resolver answers 0.0.0.0 and :: for $first" "0.0.0.0 :: " "$(resolved "$first")"
# What those addresses reach: this machine, at the port asked for. A server
# on 127.0.0.1:8080 and one on [::1]:8081 answer for the blocked name.
if command -v curl > /dev/null && sandbox_certificates "$S/local-pki" "$first"; then
  mkdir -p "$S/local" && echo "servidor local" > "$S/local/pagina.txt"
  for at in 127.0.0.1:8080 "[::1]:8081"; do
    (cd "$S/local" && exec openssl s_server -WWW -accept "$at" -cert "$S/local-pki/server.pem" \
      -key "$S/local-pki/server.key") > "$S/local-$at.log" 2>&1 &
    DAEMON_PIDS+=($!)
    for _ in $(seq 100); do grep -q ACCEPT "$S/local-$at.log" && break; sleep 0.05; done
  done
  fetch() { curl -sS --max-time 5 --cacert "$S/local-pki/ca.pem" "$@" 2>&1; }
  expect_eq "a connection to $first reaches a local server on 127.0.0.1:8080" "servidor local" \
    "$(fetch -4 "https://$first:8080/pagina.txt")"
  expect_eq "and one on ::1, port 8081" "servidor local" "$(fetch -6 "https://$first:8081/pagina.txt")"
  expect_match "where nothing listens, it is refused at once" "curl: \(7\) .*" \
    "$(fetch -4 "https://$first:8082/pagina.txt")"
fi

run -- status
expect_report "status: ON with every domain active" on "$N" "$N" "$NEVER_UPDATED"
run_as_nobody status
expect_report "status as nobody sees the same" on "$N" "$N" "$NEVER_UPDATED"

echo "on again, then off"
before=$(sha256sum < /etc/hosts)
echo "# respaldo" >> $DATA/hosts.before-tarvo
run -- on
expect_completed "second on succeeds" on
expect_eq "second on writes the same hosts file" "$before" "$(sha256sum < /etc/hosts)"
expect_true "backup is never refreshed" grep -q '^# respaldo$' $DATA/hosts.before-tarvo

run TZ=XYZ-1 -- off
expect_run "off: completion line one hour east ends in +01:00" 0 \
  "Tarvo Velmar: off completado · [0-9-]{10}T[0-9:]{8}\+01:00"$'\n' ""
expect_true "off gives back the hosts file byte for byte" hosts_without_block
expect_eq "the resolver no longer knows $first" "" "$(resolved "$first")"
run -- off
expect_completed "off without a block still succeeds" off
run -- status
expect_report "status: OFF again" off "$N" 0 "$NEVER_UPDATED"

echo "standard output that cannot be written fails the run, and the change stands"
lost=$'Tarvo Velmar: no se pudo escribir la salida estándar: no space left on device\n'
for action in on status off --version; do
  "$BIN" "$action" > /dev/full 2> "$S/work/err"
  rc=$?
  : > "$S/work/out"
  captured $rc
  expect_run "$action > /dev/full" 1 "" "$lost"
  if [[ $action == on ]]; then
    expect_eq "on wrote its block all the same" "# END TARVO VELMAR DNS v1" "$(tail -n 1 /etc/hosts)"
  fi
done
expect_true "off gave the hosts file back all the same" hosts_without_block

echo "a hosts file with mode 600 keeps it"
chmod 600 /etc/hosts
run -- on
expect_eq "after on" "0 600" "$RC $(mode_of /etc/hosts)"
run -- off
expect_eq "after off" "0 600" "$RC $(mode_of /etc/hosts)"
chmod 644 /etc/hosts

echo "a stored list that fails validation is passed over silently"
echo "0.0.0.0 roto" > $DATA/hosts.txt
chmod 644 $DATA/hosts.txt
run -- on
expect_completed "on succeeds with the built-in list" on
run -- status
expect_report "status counts the built-in list" on "$N" "$N" "$NEVER_UPDATED"
run -- off
rm $DATA/hosts.txt

echo "hand-edited markers stop every action"
printf '%s# BEGIN TARVO VELMAR DNS v2\n' "$USER_HOSTS" > /etc/hosts
damaged=$(sha256sum < /etc/hosts)
for action in status on off; do
  run -- $action
  expect_run "$action refuses edited markers" 1 "" \
    $'Tarvo Velmar: marcadores Tarvo modificados: no se sobrescribe hosts\n'
done
expect_eq "the damaged hosts file is left alone" "$damaged" "$(sha256sum < /etc/hosts)"

echo "the manual's repairs of hand-edited markers"
sed -i '/^# BEGIN TARVO VELMAR/d' /etc/hosts
expect_true "a lone marker line deleted, the file is the user's again" hosts_without_block
run -- on
sed -i 's/ DNS v1$/ DNS v2/' /etc/hosts
run -- off
expect_eq "both markers edited, off refuses" 1 "$RC"
read -r begin end <<< "$(grep -n 'TARVO VELMAR' /etc/hosts | cut -d: -f1 | paste -sd ' ')"
sed -i "$((begin - 1)),${end}d" /etc/hosts
expect_true "the block deleted with the empty line before it, the file is as before the first on" \
  hosts_without_block
run -- on
sed -i '/^# END TARVO VELMAR/d' /etc/hosts
install -m 644 $DATA/hosts.before-tarvo /etc/hosts
expect_true "or the backup put back, the file is as the first on found it" cmp -s /etc/hosts $DATA/hosts.before-tarvo
run -- off
expect_completed "and every action works again" off
printf '%s' "$USER_HOSTS" > /etc/hosts

echo "an unsafe data directory"
printf '%s' "$USER_HOSTS" > /etc/hosts
chmod 775 /var/lib/tarvo-velmar
run -- on
expect_run "on refuses a group-writable support directory" 1 "" \
  $'Tarvo Velmar: directorio escribible por terceros: /var/lib/tarvo-velmar\n'
expect_true "nothing written" hosts_without_block
chmod 755 /var/lib/tarvo-velmar

echo "lines for the journal (JOURNAL_STREAM names the stream)"
stream() { stat -c %d:%i "$1"; }
: > "$S/work/out"
: > "$S/work/err"
run JOURNAL_STREAM="$(stream "$S/work/err")" -- ON
expect_run "an error line on the journal carries <3>" 2 "" $'<3>Acción desconocida\n'
run JOURNAL_STREAM="$(stream "$S/work/out")" -- ON
expect_run "not when the journal is the other stream" 2 "" $'Acción desconocida\n'
run JOURNAL_STREAM="$(stream "$S/work/out")" -- off
expect_run "a completion line on the journal carries <6>" 0 "<6>Tarvo Velmar: off completado · $TIME_RE"$'\n' ""
run JOURNAL_STREAM="$(stream "$S/work/err")x" -- ON
expect_run "a malformed JOURNAL_STREAM is no journal" 2 "" $'Acción desconocida\n'

echo "a .lock others could open is narrowed to 600"
chmod 644 $DATA/.lock
run -- off
expect_completed "off succeeds" off
expect_eq ".lock mode" 600 "$(mode_of $DATA/.lock)"
expect_true "an ordinary user can no longer open it to hold a lock" \
  bash -c "! setpriv --reuid=65534 --regid=65534 --clear-groups flock -n -s $DATA/.lock true 2>/dev/null"

echo "with root's umask at 077 an ordinary user's status equals root's"
rm -r /var/lib/tarvo-velmar
umask 077
run -- on
umask 022
expect_completed "on creates the directories" on
expect_eq "they are made 755 whatever the mask" "755 755" \
  "$(mode_of /var/lib/tarvo-velmar) $(mode_of $DATA)"
make_list "$S/stored.txt" 10007 guardada
install -m 644 "$S/stored.txt" $DATA/hosts.txt
printf '{"checked":"2025-03-14T09:26:53Z","domains":10007}' > $DATA/status.json
chmod 644 $DATA/status.json
shown=$(date -d 2025-03-14T09:26:53Z '+%d/%m/%Y %H:%M')
run -- status
expect_report "root sees the stored list and the update record" on 10007 "$N" "Última actualización: $shown"
run_as_nobody status
expect_report "so does an ordinary user" on 10007 "$N" "Última actualización: $shown"

echo "stored files someone else could have written are ignored"
run -- off
for how in "chmod 666" "chown 65534"; do
  $how $DATA/hosts.txt $DATA/status.json
  run -- on
  expect_completed "on ($how)" on
  expect_eq "the block is the built-in list's ($how)" "" "$(block_lines | grep guardada- | head -1)"
  run -- status
  expect_report "status shows the built-in list and no update ($how)" on "$N" "$N" "$NEVER_UPDATED"
  run -- off
  chmod 644 $DATA/hosts.txt $DATA/status.json
  chown 0 $DATA/hosts.txt $DATA/status.json
done

echo "a support directory that is a symbolic link"
rm -r /var/lib/tarvo-velmar
mkdir -m 755 /var/lib/elsewhere
ln -s /var/lib/elsewhere /var/lib/tarvo-velmar
run -- on
expect_run "on refuses it" 1 "" $'Tarvo Velmar: directorio no seguro: /var/lib/tarvo-velmar\n'
expect_eq "nothing was created in its target" "" "$(ls -A /var/lib/elsewhere)"
expect_true "nothing written" hosts_without_block
rm /var/lib/tarvo-velmar
rmdir /var/lib/elsewhere
