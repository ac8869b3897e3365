#!/usr/bin/env bash
# The daily job under its real hardening: `systemctl start
# tarvo-velmar-update.service` in the container, with the package installed,
# a list server on the container's own loopback and a test CA that the
# container trusts. The job downloads, stores and applies the list with
# protection on, also when the hosts file belongs to another user, which
# keeps its owner and mode; it downloads as the download's own account and
# ends every process of it, but none of nobody's or root's; a job that cannot
# download fails and keeps everything as it was.
#   tests/systemd/update.sh PACKAGE SOURCE-DIR
source "$(dirname "$0")/lib.sh"
export CONTAINER_SHARE=$(realpath "$2")
container_enter "$@"

PKG=$(realpath "$1")
SRC=$(realpath "$2")
BIN=$(package_path "$PKG" tarvo-velmar)
DATA=/var/lib/tarvo-velmar/data
WWW=/root/www

install_package "$PKG"
expect_eq "the package installs" 0 "$RC"

# The list server, in the container: the list host is a line of its hosts
# file (USER_HOSTS), the test CA joins its CA bundle.
in_container bash -c 'source "$1/tests/sandbox.sh" && sandbox_certificates /root/pki "$2"' _ "$SRC" "$LIST_HOST" ||
  { failed "test certificates in the container"; exit 1; }
in_container mkdir -p "$WWW/tarvo-velmar"
in_container_bg "$S/server.log" bash -c 'cd "$1" && exec openssl s_server -HTTP -accept 127.0.0.1:443 -cert /root/pki/server.pem -key /root/pki/server.key' _ "$WWW"
for _ in $(seq 100); do grep -q ACCEPT "$S/server.log" && break; sleep 0.05; done
grep -q ACCEPT "$S/server.log" || { failed "the list server started" "$(cat "$S/server.log")"; exit 1; }
# serve file: the server answers 200 with that body.
serve() {
  mkdir -p "$S/www"
  sandbox_serve_list "$S/www" "$1"
  copy_in "$S/www/tarvo-velmar/hosts.txt" "$WWW/tarvo-velmar/hosts.txt"
}
# run_job: the daily job, as its timer starts it; sets RC and LOG (its
# lines in the journal since the last run).
run_job() {
  local since; since=$(in_container date '+%Y-%m-%d %H:%M:%S.%N')
  in_container systemctl start "$SERVICE" > /dev/null 2>&1
  RC=$?
  sleep 0.2
  LOG=$(in_container journalctl --no-pager -o cat -u "$SERVICE" --since "$since" | grep '^Tarvo Velmar\|^Se conserva\|^[0-9]')
}
# The last name of the list that a block for it holds, as the resolver sees it.
resolves_blocked() { [[ "$(in_container getent ahosts "$1" | awk '{print $1}' | sort -u | paste -sd ' ')" == "0.0.0.0 ::" ]]; }

echo "the job with protection on"
tool on
expect_completed "on" on
make_list "$S/list1.txt" 12000 diario
serve "$S/list1.txt"
run_job
expect_eq "the job succeeds" "0 inactive success" "$RC $(unit_prop "$SERVICE" ActiveState) $(unit_prop "$SERVICE" Result)"
expect_match "and says so in the journal" "Tarvo Velmar: scheduled completado · $TIME_RE" "$LOG"
expect_eq "the stored list is the body" "$(sha256sum < "$S/list1.txt")" "$(in_container cat $DATA/hosts.txt | sha256sum)"
expect_true "the block holds the new list" resolves_blocked diario-11999.example
expect_eq "the hosts file keeps owner and mode" "root:root 644" "$(in_container stat -c '%U:%G %a' /etc/hosts)"

echo "a hosts file that belongs to another user"
in_container chown 1000:1000 /etc/hosts
in_container chmod 664 /etc/hosts
make_list "$S/list2.txt" 13000 ajeno
serve "$S/list2.txt"
run_job
expect_eq "the job succeeds" "0 inactive success" "$RC $(unit_prop "$SERVICE" ActiveState) $(unit_prop "$SERVICE" Result)"
[[ $RC == 0 ]] || echo "       journal: $LOG"
expect_eq "the hosts file keeps its owner and mode" "1000:1000 664" "$(in_container stat -c '%u:%g %a' /etc/hosts)"
expect_true "the block holds the new list" resolves_blocked ajeno-12999.example
expect_eq "the stored list is the body" "$(sha256sum < "$S/list2.txt")" "$(in_container cat $DATA/hosts.txt | sha256sum)"
in_container chown 0:0 /etc/hosts
in_container chmod 644 /etc/hosts
in_container systemctl reset-failed "$SERVICE" 2>/dev/null

echo "the job ends every process of its account, and no other"
# Programs of nobody's and of root's, and one of the account that an earlier
# run might have left, each a sleep with its own length to be found by.
in_container_bg "$S/sleep-nobody.log" setpriv --reuid=65534 --regid=65534 --clear-groups sleep 601
in_container_bg "$S/sleep-root.log" sleep 602
in_container_bg "$S/sleep-left.log" setpriv --reuid="$ACCOUNT" --regid="$ACCOUNT" --clear-groups sleep 603
running() { in_container pgrep -u "$1" -fx "sleep $2" > /dev/null; }
for _ in $(seq 50); do running "$ACCOUNT" 603 && break; sleep 0.1; done
expect_true "the account's program runs before the job" running "$ACCOUNT" 603
run_job
expect_eq "the job succeeds" "0 inactive success" "$RC $(unit_prop "$SERVICE" ActiveState) $(unit_prop "$SERVICE" Result)"
expect_eq "the account's program is gone" "" "$(in_container pgrep -u "$ACCOUNT" -fx 'sleep 603')"
expect_true "nobody's program runs on" running nobody 601
expect_true "and root's" running root 602

echo "a job that cannot download"
serve_failure() {
  printf 'HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n' > "$S/503"
  copy_in "$S/503" "$WWW/tarvo-velmar/hosts.txt"
}
serve_failure
before=$(container_hosts | sha256sum)
run_job
expect_eq "the job fails" "failed" "$(unit_prop "$SERVICE" ActiveState)"
expect_match "and says why in the journal" "$TIME_RE No se pudo descargar la lista: HTTP 503 · se conserva la lista válida anterior" "$LOG"
expect_eq "the hosts file is untouched" "$before" "$(container_hosts | sha256sum)"
expect_eq "the stored list is kept" "$(sha256sum < "$S/list2.txt")" "$(in_container cat $DATA/hosts.txt | sha256sum)"
