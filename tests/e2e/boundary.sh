#!/usr/bin/env bash
# The download process's boundary, through the real binary. Code that a flaw
# in libcurl would let a server run in the download process is stood in for
# by a libcurl of the tests' own, bound over the system's inside the
# sandbox: there it finds no terminal and a session that is not root's, what
# it leaves behind neither holds the run up nor outlives it, and an error
# without a text gets a reason. It runs as the download's own account where
# that exists (else as nobody, and never as an account of root's or one that
# shares its uid), so that an attack from it reaches no program of nobody's
# nor of root's, and whatever it leaves, in a session or a process group of
# its own, is gone when the run ends and stops no later update; one that
# keeps stopping the account's processes holds no run up. The download
# process's entry, started by hand under its name, writes nothing unless
# descriptor 3 is a pipe.
#   boundary.sh BINARY SOURCE-DIR SESSION-CURL LINGERING-CURL EMPTY-CURL IDS-CURL ATTACK-CURL ESCAPING-CURL
#               STOPPING-CURL
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

# Stand-ins that nobody can map, and the file the system's libcurl.so.4 is.
install -m 644 "$3" "$S/curl-session.so"
install -m 644 "$4" "$S/curl-lingering.so"
install -m 644 "$5" "$S/curl-empty.so"
install -m 644 "$6" "$S/curl-ids.so"
install -m 644 "$7" "$S/curl-attack.so"
install -m 644 "$8" "$S/curl-escaping.so"
install -m 644 "$9" "$S/curl-stopping.so"
SYSTEM_CURL=$(ldconfig -p | sed -n 's/^[[:space:]]*libcurl\.so\.4 (.*) => //p' | head -n 1)
[[ -n $SYSTEM_CURL ]] || { failed "the system's libcurl.so.4 is found"; exit 1; }

# with_curl stand-in command...: runs the command with the stand-in in the
# place of the system's libcurl.
with_curl() {
  local stand_in=$1 rc
  shift
  mount --bind "$stand_in" "$SYSTEM_CURL" || { failed "the stand-in is bound over $SYSTEM_CURL"; return 1; }
  "$@"
  rc=$?
  # Lazily: a process the stand-in left may still map it.
  umount -l "$SYSTEM_CURL"
  return $rc
}

# expect_download_failure name reason-regex: the last run printed the
# download-failure line with that reason, and nothing else.
expect_download_failure() {
  expect_run "$1" 1 "" "$TIME_RE No se pudo descargar la lista: $2 · se conserva la lista válida anterior"$'\n'
}

echo "a terminal and a session"
if command -v script > /dev/null; then
  # update run from a terminal of its own, as from an administrator's shell.
  in_terminal() { script -qec "$*" /dev/null < /dev/null > "$S/work/terminal" 2>&1; }
  in_terminal "exec 3< /dev/tty && echo 'tty opened'"
  expect_eq "the run has a terminal to open" "tty opened" "$(tr -d '\r' < "$S/work/terminal")"
  with_curl "$S/curl-session.so" in_terminal "$BIN" update
  expect_match "the download process opens no terminal and has a session of its own" \
    "$TIME_RE No se pudo descargar la lista: tty:no session:own · se conserva la lista válida anterior" \
    "$(tr -d '\r' < "$S/work/terminal")"
else
  failed "script (util-linux) is installed"
fi

echo "what the download process leaves behind"
# Two processes that keep the report pipe open, one stopped, and the
# download process's report of them. Were the run to wait for the pipe's
# end, it would wait for its deadline of a minute.
capture with_curl "$S/curl-lingering.so" timeout 30 "$BIN" update
expect_download_failure "the run ends on the report, not on the pipe's end" "lingering [0-9]+ [0-9]+"
gone() {  # pid: the process no longer runs (ended, or ended and reaped)
  local i
  for i in $(seq 100); do
    alive "$1" || return 0
    sleep 0.05
  done
  return 1
}
alive() {  # pid: the process runs (a zombie has ended)
  local state; state=$(ps -o stat= -p "$1")
  [[ -n $state && $state != Z* ]]
}
# expect_left_gone word first-name second-name: the two processes whose ids
# follow the word in the last run's error line are gone.
expect_left_gone() {
  local first second
  read -r _ first second <<< "$(grep -oE "$1 [0-9]+ [0-9]+" <<< "$ERR")"
  if [[ -z ${second:-} ]]; then failed "the report names the processes left behind"; return; fi
  expect_true "$2" gone "$first"
  expect_true "$3" gone "$second"
}
expect_left_gone lingering "the process it left running is gone" "the process it left stopped is gone"

echo "the account the download runs as"
capture with_curl "$S/curl-ids.so" "$BIN" update
expect_download_failure "without an account of its own, nobody" "uid 65534 gid 65534"
useradd --system --user-group --no-create-home --no-log-init --home-dir /nonexistent \
  --shell /usr/sbin/nologin --comment "$BY_INSTALL" "$ACCOUNT" ||
  { failed "the download's account is made in the sandbox"; exit 1; }
uid=$(id -u "$ACCOUNT") gid=$(id -g "$ACCOUNT")
capture with_curl "$S/curl-ids.so" "$BIN" update
expect_download_failure "with one, that account and its group" "uid $uid gid $gid"
# Accounts it must not run as, each an edit of the user database.
cp /etc/passwd "$S/passwd"
own_line=$(grep "^$ACCOUNT:" /etc/passwd)
while IFS='|' read -r what edit reason; do
  sed -i "$edit" /etc/passwd
  capture with_curl "$S/curl-ids.so" "$BIN" update
  expect_download_failure "an account $what: refused" "el usuario $ACCOUNT $reason"
  cp "$S/passwd" /etc/passwd
done <<ACCOUNTS
of uid 0|s/^$ACCOUNT:x:$uid:/$ACCOUNT:x:0:/|tiene privilegios de root
in group 0|s/^$ACCOUNT:x:$uid:$gid:/$ACCOUNT:x:$uid:0:/|tiene privilegios de root
with nobody's uid|s/^$ACCOUNT:x:$uid:/$ACCOUNT:x:65534:/|comparte su uid con otro usuario
whose uid an earlier entry has|1i otra:x:$uid:$gid::/nonexistent:/usr/sbin/nologin|comparte su uid con otro usuario
ACCOUNTS
expect_eq "the user database is as it was" "$own_line" "$(grep "^$ACCOUNT:" /etc/passwd)"

echo "an attack from the download reaches only the account's own processes"
# Bystanders: a program of nobody's, one of root's, and one of the account
# that an earlier run might have left.
setpriv --reuid=65534 --regid=65534 --clear-groups sleep 600 &
nobody_pid=$!
sleep 600 &
root_pid=$!
setpriv --reuid="$uid" --regid="$gid" --clear-groups sleep 600 &
own_pid=$!
DAEMON_PIDS+=("$nobody_pid" "$root_pid" "$own_pid")
capture with_curl "$S/curl-attack.so" "$BIN" update
expect_download_failure "the attack, a signal to every process it may, runs as the account" \
  "attack uid $uid: sent"
expect_true "a program of nobody's survives it" alive "$nobody_pid"
expect_true "a program of root's survives it and the end of the run" alive "$root_pid"
expect_true "the account's own process is gone" gone "$own_pid"

echo "processes that left the download's process group end with the run"
capture with_curl "$S/curl-escaping.so" "$BIN" update
expect_download_failure "the download process left two" "escaping [0-9]+ [0-9]+"
expect_left_gone escaping "the one in a session of its own is gone" \
  "the one in a process group of its own is gone"
# Left running, the one in a session of its own would stop every later
# download process.
start_list_server
make_list "$S/list.txt" 12000 despues
serve_body "$S/list.txt"
capture timeout 100 "$BIN" update
expect_completed "a later update is not stopped by what the earlier run left" update
stop_list_server
expect_true "and the bystanders of nobody's and root's are still there" \
  bash -c "kill -0 $nobody_pid && kill -0 $root_pid"

echo "a process that stops the account's processes again and again holds no run up"
# It may stop the process that ends them before its kill: that one is ended
# in its turn, and the run fails with a reason rather than wait for it.
capture with_curl "$S/curl-stopping.so" timeout 60 "$BIN" update
expect_download_failure "the run ends, with a reason" "(kill -1: stopped|stopping [0-9]+)"
for pid in $(ps -o pid= -u "$ACCOUNT"); do kill -KILL "$pid"; done

echo "an error without a text"
capture with_curl "$S/curl-empty.so" "$BIN" update
expect_download_failure "it gets a reason" "el proceso de descarga falló sin dar motivo"

echo "the download process's entry, by hand"
# As a link of that name in the path, typed as a command: argument zero is the name alone.
mkdir "$S/links" && ln -s "$BIN" "$S/links/tarvo-velmar-descarga"
by_hand() { PATH="$S/links:$PATH" tarvo-velmar-descarga "$@"; }
ARGS=(url=https://$LIST_HOST/tarvo-velmar/hosts.txt connect-ms=12000 handshake-ms=12000 header-ms=15000
      overall-ms=50000 max-body=16777217 ca-file= curl=libcurl.so.4 drop=1
      uid=65534 gid=65534)
for args in "status" "${ARGS[*]}"; do
  : > "$S/work/descriptor3"
  # shellcheck disable=SC2086
  by_hand $args 3> "$S/work/descriptor3"
  rc=$?
  expect_eq "descriptor 3 on a file, arguments '${args:0:20}…': status not 0, nothing written" \
    "failed 0" "$( ((rc != 0)) && echo failed || echo "status $rc") $(stat -c %s "$S/work/descriptor3")"
done
by_hand status 3>&-
expect_true "descriptor 3 closed: status not 0" test $? -ne 0
expect_eq "descriptor 3 a pipe: the refusal of those arguments comes through it" 54 \
  "$(by_hand status 3>&1 > /dev/null | wc -c)"
