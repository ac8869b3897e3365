# Shared harness of the end-to-end scenarios. A scenario script sources this
# file and calls `sandbox_enter "$@"` first: that re-runs the script as root
# inside a private mount, network and PID namespace in which
#   - /etc is a scratch copy (so the tool's rename into /etc stays private),
#   - /var/lib is an empty root-owned tmpfs (the data directory's ancestors
#     pass the ownership walk),
#   - only the loopback interface exists, and it is up.
# The binary runs with its real built-in paths (/etc/hosts,
# /var/lib/tarvo-velmar/data) and its real list URL. After the namespace has
# ended, the machine's own /etc/hosts is checked to be byte for byte as before.
# The script is also the first process of a PID namespace of its own, with
# its own /proc: a signal that a run sends to every process of a user (the
# end of a download as its own account, kill -1) reaches only the scenario's
# processes, however many scenarios give an account of theirs the same uid,
# and whatever runs on the machine as that uid.
#
# Arguments of every scenario: the tarvo-velmar binary, the source directory.

source "$(dirname "${BASH_SOURCE[0]}")/../sandbox.sh"

readonly E2E_SKIP=77
# The host the program was built to fetch its list from (ctest passes it),
# by default the placeholder host, where no list is published.
readonly PLACEHOLDER_HOST=listas.tarvo-velmar.example
readonly LIST_HOST=${TARVO_LIST_HOST:-$PLACEHOLDER_HOST}
# What uninstall asks systemctl after its reload: to forget the product's
# units that failed.
readonly RESET_FAILED="reset-failed tarvo-velmar-update.timer tarvo-velmar-update.service tarvo-velmar-dnsmasq.path tarvo-velmar-dnsmasq.service"
readonly TIME_RE='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})'
readonly USER_HOSTS=$'127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.0.1\t'"$LIST_HOST"$'\n'

E2E_NAME=$(basename "$0" .sh)
E2E_FAILURES=0
DAEMON_PIDS=()  # started in the namespace by a scenario; stopped at its end

sandbox_enter() {
  BIN=$(realpath "$1")
  SRC=$(realpath "$2")
  export BIN SRC
  if [[ -n "${TARVO_E2E_OUTER_NS:-}" ]]; then
    # Set by the outer run below; refuse to build the sandbox in the
    # machine's own namespaces should it ever leak into another caller.
    if [[ "$(readlink /proc/self/ns/mnt)" == "$TARVO_E2E_OUTER_NS" ]]; then
      echo "FAIL: $E2E_NAME: not inside a private mount namespace"; exit 1
    fi
    sandbox_setup
    return
  fi
  if [[ $(id -u) != 0 ]]; then
    echo "SKIP: $E2E_NAME needs root (a private mount and network namespace)"
    exit $E2E_SKIP
  fi
  if ! unshare -m -n -p -f --mount-proc true 2>/dev/null; then
    echo "SKIP: $E2E_NAME: unshare -m -n -p is not permitted here"
    exit $E2E_SKIP
  fi
  local before after lib_before lib_after rc
  before=$(sha256sum /etc/hosts)
  lib_before=$(ls -d /var/lib/tarvo-velmar 2>/dev/null)
  E2E_SCRATCH=$(mktemp -d /tmp/tarvo-e2e-XXXXXX)
  export E2E_SCRATCH
  TARVO_E2E_OUTER_NS=$(readlink /proc/self/ns/mnt) unshare -m -n -p -f --mount-proc bash "$0" "$@"
  rc=$?
  rmdir "$E2E_SCRATCH" 2>/dev/null || rm -rf "$E2E_SCRATCH"
  after=$(sha256sum /etc/hosts)
  lib_after=$(ls -d /var/lib/tarvo-velmar 2>/dev/null)
  if [[ "$before" != "$after" || "$lib_before" != "$lib_after" ]]; then
    echo "FAIL: $E2E_NAME changed the machine's own /etc/hosts or /var/lib"
    exit 1
  fi
  exit $rc
}

sandbox_setup() {
  set -u
  S=$E2E_SCRATCH
  # Nothing below may run unless the sandbox stands: it writes to /etc.
  mount_sandbox "$S" "$USER_HOSTS" ||
    { echo "FAIL: $E2E_NAME: the sandbox could not be built"; exit 1; }
  mkdir -p "$S/work"
  # A copy that the unprivileged user can surely reach and run.
  install -m 755 "$BIN" "$S/tarvo-velmar"
  trap sandbox_teardown EXIT
}

# Stops what the scenario started inside the namespace; the mounts go with it.
sandbox_teardown() {
  local rc=$?
  if [[ -n "${SERVER_PID:-}" ]]; then kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null; fi
  local pid
  for pid in "${DAEMON_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  scenario_verdict "$rc"
}

# scenario_verdict status: the scenario's last line, and its exit, from the
# status it stopped with and its failed checks.
scenario_verdict() {
  local rc=$1
  if (( rc == E2E_SKIP )); then exit "$rc"; fi  # skip() has said why
  if (( E2E_FAILURES > 0 )); then
    echo "FAIL: $E2E_NAME ($E2E_FAILURES failed checks)"
    exit 1
  fi
  if (( rc != 0 )); then
    echo "FAIL: $E2E_NAME (the scenario stopped with status $rc)"
    exit "$rc"
  fi
  echo "PASS: $E2E_NAME"
}

skip() { echo "SKIP: $E2E_NAME: $*"; exit $E2E_SKIP; }

# ---- daemons in the sandbox ----------------------------------------------

# private_run: gives the scenario and the daemons it starts their own /run
# (which /var/run names too) and, where it exists, their own
# /var/cache/nscd, so that what they put there (sockets, pid files, caches)
# never meets the machine's: a client in the sandbox reaches only the
# sandbox's daemon, and the other way round. The other scenarios keep seeing
# the machine's /run, all but its nscd (mount_sandbox).
private_run() {
  mount -t tmpfs -o mode=755 e2e-run /run && mountpoint -q /run || return 1
  [[ /var/run -ef /run ]] || mount --bind /run /var/run || return 1
  if [[ -d /var/cache/nscd ]]; then
    mount -t tmpfs -o mode=755 e2e-nscd /var/cache/nscd && mountpoint -q /var/cache/nscd || return 1
  fi
}

# start_nscd: starts nscd in the foreground with /etc/nscd.conf (after
# private_run, which gives it a /run and a cache directory of its own); sets
# NSCD_PID. Fails, saying why in $S/nscd.log, when its socket does not come.
start_nscd() {
  mkdir -p -m 755 /run/nscd  # what the package's tmpfiles rule makes at boot
  /usr/sbin/nscd --foreground > "$S/nscd.log" 2>&1 &
  NSCD_PID=$!
  DAEMON_PIDS+=("$NSCD_PID")
  for _ in $(seq 100); do [[ -S /run/nscd/socket ]] && return 0; sleep 0.05; done
  return 1
}
# stop_nscd: stops it, and forgets what it kept on disk.
stop_nscd() {
  kill "$NSCD_PID" 2>/dev/null; wait "$NSCD_PID" 2>/dev/null
  rm -f /run/nscd/socket /var/cache/nscd/*
}
# The hosts-only configuration that the README and the manual page give:
# Debian's /etc/nscd.conf with every cache but the hosts one turned off, by
# the same command.
nscd_hosts_only() {
  sed -i -E 's/^(\s*enable-cache\s+(passwd|group|services|netgroup)\s+)yes/\1no/' /etc/nscd.conf
}

# private_dir dir: an empty root-owned tmpfs over dir (/usr/local, /srv), as
# on a fresh machine. The source and build trees the scenario runs from stay
# in view at their own paths when they lie below it.
private_dir() {
  local dir=$1 tree i=0 trees=()
  for tree in $(outermost "$SRC" "$(dirname "$BIN")"); do
    [[ $tree == "$dir"/* ]] || continue
    i=$((i + 1))
    mkdir -p "$S/held/$i" && mount --bind "$tree" "$S/held/$i" || return 1
    trees+=("$tree")
  done
  mount -t tmpfs -o mode=755 "e2e${dir//\//-}" "$dir" && mountpoint -q "$dir" || return 1
  for i in "${!trees[@]}"; do
    mkdir -p "${trees[$i]}" && mount --move "$S/held/$((i + 1))" "${trees[$i]}" || return 1
  done
}

# outermost dir...: the directories given, without those that lie inside
# another of them.
outermost() {
  local dir other
  for dir in "$@"; do
    for other in "$@"; do [[ $dir == "$other"/* ]] && continue 2; done
    echo "$dir"
  done | sort -u
}

# ---- running the tool ----------------------------------------------------

# Whether the program was built with AddressSanitizer, which reserves
# terabytes of address space and makes system calls and mappings of its own.
sanitizer_build() { nm -D "$BIN" 2>/dev/null | grep -q __asan_init; }

# capture command...: runs the command with its output in $S/work; sets RC
# to its status and OUT and ERR to its whole output, final line feeds and all.
capture() {
  "$@" > "$S/work/out" 2> "$S/work/err"
  captured $?
}
# captured status: the same for a command that wrote $S/work/out and
# $S/work/err by itself and ended with that status.
captured() {
  RC=$1
  OUT=$(cat "$S/work/out"; echo x); OUT=${OUT%x}
  ERR=$(cat "$S/work/err"; echo x); ERR=${ERR%x}
}

# run [env assignments...] -- action...: runs the tool as root; sets OUT, ERR, RC.
run() {
  local envs=()
  while [[ $# -gt 0 && "$1" != "--" ]]; do envs+=("$1"); shift; done
  [[ "${1:-}" == "--" ]] && shift
  capture env "${envs[@]}" "$BIN" "$@"
}

# run_as_nobody action...: the same, as uid/gid 65534 without groups.
run_as_nobody() {
  capture setpriv --reuid=65534 --regid=65534 --clear-groups "$S/tarvo-velmar" "$@"
}

# run_many dir count odd-action even-action [pause]: starts `count` runs as
# root in the background, the odd ones with the first action and the even
# ones with the second, `pause` seconds apart, and waits for them all. Run i
# leaves run<i>.out, run<i>.err and run<i>.rc in dir.
run_many() {
  local dir=$1 count=$2 odd=$3 even=$4 pause=${5:-0} i action pids=()
  for i in $(seq "$count"); do
    action=$odd; (( i % 2 == 0 )) && action=$even
    ("$BIN" "$action" > "$dir/run$i.out" 2> "$dir/run$i.err"; echo $? > "$dir/run$i.rc") &
    pids+=($!)
    sleep "$pause"
  done
  wait "${pids[@]}"
}

# ---- checks --------------------------------------------------------------

pass() { echo "  ok   $1"; }
failed() {
  echo "  FAIL $1"
  shift
  local line
  for line in "$@"; do printf '       %s\n' "$line"; done
  E2E_FAILURES=$((E2E_FAILURES + 1))
}

expect_eq() {  # name expected actual
  if [[ "$2" == "$3" ]]; then pass "$1"; else
    failed "$1" "expected: $(printf '%q' "$2")" "actual:   $(printf '%q' "$3")"
  fi
}

expect_match() {  # name regex actual (the whole actual text must match)
  if [[ "$3" =~ ^$2$ ]]; then pass "$1"; else
    failed "$1" "expected to match: $2" "actual: $(printf '%q' "$3")"
  fi
}

expect_true() {  # name command...
  local name=$1; shift
  if "$@"; then pass "$name"; else failed "$name" "not true: $*"; fi
}

# expect_run name rc out_regex err_regex: checks the last run whole.
expect_run() {
  local name=$1 rc=$2 out=$3 err=$4 problems=()
  [[ "$RC" == "$rc" ]] || problems+=("exit status $RC, expected $rc")
  [[ "$OUT" =~ ^$out$ ]] || problems+=("stdout $(printf '%q' "$OUT") does not match $out")
  [[ "$ERR" =~ ^$err$ ]] || problems+=("stderr $(printf '%q' "$ERR") does not match $err")
  if (( ${#problems[@]} == 0 )); then pass "$name"; else failed "$name" "${problems[@]}"; fi
}

# The regex of a completion line for `action`, line feed included.
completed() { printf 'Tarvo Velmar: %s completado · %s\n' "$1" "$TIME_RE"; printf x; }
expect_completed() {  # name action: the last run succeeded with its completion line only
  local line; line=$(completed "$2"); expect_run "$1" 0 "${line%x}" ""
}

# expect_many_completed name dir count odd-action even-action: every run of
# run_many succeeded with its completion line alone.
expect_many_completed() {
  local name=$1 dir=$2 count=$3 odd=$4 even=$5 i action ok=0
  for i in $(seq "$count"); do
    action=$odd; (( i % 2 == 0 )) && action=$even
    if [[ "$(cat "$dir/run$i.rc")" == 0 && ! -s "$dir/run$i.err" ]] &&
       [[ "$(cat "$dir/run$i.out")" =~ ^Tarvo\ Velmar:\ $action\ completado\ ·\ $TIME_RE$ ]]; then
      ok=$((ok + 1))
    else
      failed "run $i ($action)" "rc=$(cat "$dir/run$i.rc")" "$(cat "$dir/run$i.out" "$dir/run$i.err")"
    fi
  done
  expect_eq "$name" "$count" "$ok"
}

# The expected status report, as a literal text, with its line feed.
report() {  # on|off domains active update-line
  local state='OFF · Protección desactivada'
  [[ $1 == on ]] && state='ON · Protección del sistema activa'
  printf '%s\n\nLista Halvren: %s dominios\nEntradas activas: %s\n%s\n\nEl bloqueo continúa aunque cierres esta ventana.\n' \
    "$state" "$2" "$3" "$4"
}
# expect_report name on|off domains active update-line: the last run printed
# exactly that report and succeeded.
expect_report() {
  local name=$1; shift
  expect_eq "$name" "0:$(report "$@")"$'\n'":" "$RC:$OUT:$ERR"
}
readonly NEVER_UPDATED='Incluida en el instalador · sin comprobar en línea'

# ---- facts about the files ---------------------------------------------

mode_of() { stat -c %a "$1"; }
exists() { [[ -e "$1" || -L "$1" ]]; }
builtin_count() { sed -n 's/^# Domains: *\([0-9]*\).*/\1/p' "$SRC/data/hosts.txt"; }
file_is() { [[ "$(cat "$1"; echo x)" == "${2}x" ]]; }  # path text: exactly that content
# These three take a hosts file, /etc/hosts by default.
hosts_without_block() { file_is "${1:-/etc/hosts}" "$USER_HOSTS"; }
hosts_begins_with_user_lines() { [[ "$(head -c ${#USER_HOSTS} "${1:-/etc/hosts}"; echo x)" == "${USER_HOSTS}x" ]]; }
block_lines() { sed -n '/^# BEGIN TARVO VELMAR DNS v1$/,/^# END TARVO VELMAR DNS v1$/p' "${1:-/etc/hosts}"; }
# The distinct addresses the resolver gives for a name, one line.
resolved() { getent ahosts "$1" | awk '{print $1}' | sort -u | tr '\n' ' '; }

# ---- the download's account ------------------------------------------------

# The system account the list download runs as, which the package and make
# install make, and the comments by which each knows its own.
readonly ACCOUNT=_tarvo-velmar
readonly BY_PACKAGE='tarvo-velmar list download (package)'
readonly BY_INSTALL='tarvo-velmar list download (make install)'

# account_traces: every line of the user and group databases that names the
# account, in a fixed order.
account_traces() { grep -h "^$ACCOUNT:" /etc/passwd /etc/group /etc/shadow /etc/gshadow 2>/dev/null; }

# account_shape [command...]: the account as a line of facts, to compare
# with made_account: its comment; a system uid; a group of its own name and
# no member besides; no home directory; a shell that refuses a login. The
# command (in_container) runs each look, where one is given.
account_shape() {
  local name uid gid gecos home shell group members
  IFS=: read -r name _ uid gid gecos home shell <<< "$("$@" getent passwd "$ACCOUNT")"
  IFS=: read -r group _ _ members <<< "$("$@" getent group "$gid")"
  printf '%s|%s|%s|%s|%s|%s' "${gecos%%,*}" "$( ((uid > 0 && uid < 1000)) && echo system || echo "uid $uid")" \
    "$group:$members" "$home$("$@" test -e "$home" && echo ' exists')" "$shell" \
    "$("$@" "$shell" < /dev/null > /dev/null 2>&1; echo $?)"
}
# made_account comment: the shape account_shape gives for an account made
# with that comment.
made_account() { printf '%s|system|%s:|/nonexistent|/usr/sbin/nologin|1' "$1" "$ACCOUNT"; }

# ---- the list server -----------------------------------------------------

# Makes a test CA, trusts it in the scratch CA bundle, and issues the list
# server's certificate from it.
make_certificates() { sandbox_certificates "$S/pki" "$LIST_HOST"; }

# Starts an HTTPS server on 127.0.0.1:443 that answers every request for
# /tarvo-velmar/hosts.txt with the whole response in $S/www/tarvo-velmar/hosts.txt
# (status line and header included), which serve_* below replace.
start_list_server() {
  make_certificates || { failed "test certificates could be made"; exit 1; }
  mkdir -p "$S/www/tarvo-velmar"
  serve_status "503 Service Unavailable"
  if ! sandbox_https_server "$S/www" "$S/pki/server.pem" "$S/pki/server.key" "$S/server.log"; then
    SERVER_PID=$SANDBOX_SERVER_PID
    failed "list server started" "$(cat "$S/server.log")"
    exit 1
  fi
  SERVER_PID=$SANDBOX_SERVER_PID
}

# The number of requests the list server has answered so far.
requests() { grep -c '^FILE:' "$S/server.log" 2>/dev/null; }
# expect_requests name count: waits briefly for the server's log to catch up.
expect_requests() {
  local i
  for i in $(seq 20); do [[ "$(requests)" == "$2" ]] && break; sleep 0.05; done
  expect_eq "$1" "$2" "$(requests)"
}

stop_list_server() {
  kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null; SERVER_PID=
}

serve_body() { sandbox_serve_list "$S/www" "$1"; }  # file: a 200 answer with that body

serve_status() {  # "code reason" [extra header line]
  { printf 'HTTP/1.0 %s\r\nContent-Type: text/plain\r\n' "$1"
    [[ -n "${2:-}" ]] && printf '%s\r\n' "$2"
    printf 'Content-Length: 0\r\n\r\n'; } > "$S/www/tarvo-velmar/hosts.txt.new"
  mv "$S/www/tarvo-velmar/hosts.txt.new" "$S/www/tarvo-velmar/hosts.txt"
}

# make_list file count name-stem: a valid list of `count` domains.
make_list() {
  awk -v n="$2" -v stem="$3" 'BEGIN {
    print "# Lista de prueba"; print "# Domains: " n
    for (i = 0; i < n; i++) printf "0.0.0.0 %s-%05d.example\n", stem, i
  }' > "$1"
}
