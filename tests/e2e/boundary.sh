#!/usr/bin/env bash
# The download process's boundary, through the real binary. Code that a flaw
# in libcurl would let a server run in the download process is stood in for
# by a libcurl of the tests' own, bound over the system's inside the
# sandbox: there it finds no terminal and a session that is not root's, what
# it leaves behind neither holds the run up nor outlives it, and an error
# without a text gets a reason. The download process's entry, started by
# hand under its name, writes nothing unless descriptor 3 is a pipe.
#   boundary.sh BINARY SOURCE-DIR SESSION-CURL LINGERING-CURL EMPTY-CURL
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

# Stand-ins that nobody can map, and the file the system's libcurl.so.4 is.
install -m 644 "$3" "$S/curl-session.so"
install -m 644 "$4" "$S/curl-lingering.so"
install -m 644 "$5" "$S/curl-empty.so"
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
  umount "$SYSTEM_CURL"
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
  local i state
  for i in $(seq 100); do
    state=$(ps -o stat= -p "$1")
    [[ -z $state || $state == Z* ]] && return 0
    sleep 0.05
  done
  return 1
}
read -r _ first second <<< "$(grep -oE 'lingering [0-9]+ [0-9]+' <<< "$ERR")"
if [[ -n ${second:-} ]]; then
  expect_true "the process it left running is gone" gone "$first"
  expect_true "the process it left stopped is gone" gone "$second"
else
  failed "the report names the processes left behind"
fi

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
