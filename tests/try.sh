#!/usr/bin/env bash
# make try: watch tarvo-velmar work, safely. The real program runs with its
# real paths, but inside a private sandbox (a mount and network namespace)
# where /etc is a throwaway copy and /var/lib is empty; the machine's own
# hosts file is never touched, and the script proves it at the end. With the
# list publisher and the list host the program was built for, it also
# publishes a list inside the sandbox and updates from it.
#   tests/try.sh path/to/tarvo-velmar [path/to/publish-list list-host]
set -u
usage="usage: tests/try.sh path/to/tarvo-velmar [path/to/publish-list list-host]"
BIN=$(realpath "${1:?$usage}")
PUBLISH=${2:+$(realpath "$2")}
HOST=${3:-}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/sandbox.sh"

if [[ -t 1 ]]; then
  say() { printf '\n\033[1m%s\033[0m\n' "$*"; }
else
  say() { printf '\n%s\n' "$*"; }
fi
# show "shown command" command...: prints the command as typed, then its output.
show() { printf '\n  $ %s\n' "$1"; shift; "$@" 2>&1 | sed 's/^/    /'; return "${PIPESTATUS[0]}"; }
tool() { show "tarvo-velmar $1" "$BIN" "$1"; }

if [[ -z "${TARVO_TRY_OUTER_NS:-}" ]]; then
  if [[ $(id -u) != 0 ]]; then
    echo "make try needs root: it builds a private sandbox (unshare -m -n) in which"
    echo "tarvo-velmar can change a copy of /etc/hosts. Run it again as root."
    exit 1
  fi
  cat <<'INTRO'
tarvo-velmar blocks advertising and tracking domains for the whole machine by
adding one managed block of entries to the hosts file: every listed domain is
sent to 0.0.0.0 (IPv4) and :: (IPv6), so programs on this machine never reach
its servers (a connection to those addresses reaches this machine itself).

This demo runs the real program in a private sandbox: it sees a throwaway copy
of /etc and an empty /var/lib, and has no network. Your real /etc/hosts is
never touched; its checksum is compared before and after.
INTRO
  before=$(sha256sum /etc/hosts | cut -d' ' -f1)
  say "Your real /etc/hosts now: sha256 $before"
  scratch=$(mktemp -d /tmp/tarvo-try-XXXXXX)
  TARVO_TRY_OUTER_NS=$(readlink /proc/self/ns/mnt) TARVO_TRY_SCRATCH=$scratch \
    unshare -m -n bash "$0" "$@"
  rc=$?
  rmdir "$scratch" 2>/dev/null
  after=$(sha256sum /etc/hosts | cut -d' ' -f1)
  say "Back outside the sandbox. Your real /etc/hosts: sha256 $after"
  if [[ "$before" == "$after" ]]; then
    echo "Identical to before: the demo never touched it."
  else
    echo "IT CHANGED. This should never happen; please report it."
    rc=1
  fi
  exit "$rc"
fi

# ---- inside the sandbox ----
if [[ "$(readlink /proc/self/ns/mnt)" == "$TARVO_TRY_OUTER_NS" ]]; then
  echo "not inside a private mount namespace: stopping"; exit 1
fi
mount_sandbox "$TARVO_TRY_SCRATCH" $'127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' ||
  { echo "could not build the sandbox"; exit 1; }

say "1. Inside the sandbox, the hosts file holds only the usual lines:"
show "cat /etc/hosts" cat /etc/hosts

say "2. Ask for the status. Anyone may; it changes nothing."
tool status || exit 1

say "3. Turn protection on (this needs root, as every action but status does)."
tool on || exit 1

domain=ad.doubleclick.net
grep -qx "0.0.0.0 $domain" /etc/hosts || domain=$(sed -n '/^# BEGIN TARVO/{n;s/^0\.0\.0\.0 //p;q}' /etc/hosts)
lines=$(wc -l < /etc/hosts)
say "4. The hosts file now ends with the managed block ($lines lines). Its start:"
show "grep -A4 '^# BEGIN TARVO' /etc/hosts" grep -m1 -A4 '^# BEGIN TARVO VELMAR DNS v1$' /etc/hosts
say "   Ask the system resolver for $domain:"
show "getent ahosts $domain" getent ahosts "$domain"
echo "    -> it answers 0.0.0.0 and ::, addresses that lead nowhere."

say "5. The status now says ON, with one active entry per blocked domain."
tool status || exit 1

say "6. Turn protection off: the block goes, your own lines stay byte for byte."
tool off || exit 1
show "cat /etc/hosts" cat /etc/hosts
printf '\n  $ getent ahosts %s\n' "$domain"
if getent ahosts "$domain" > /dev/null; then
  echo "    still answers (unexpected)"; exit 1
fi
echo "    (no answer: blocked no more, and the sandbox has no network to ask)"

if [[ -n $PUBLISH && -n $HOST ]]; then
  S=$TARVO_TRY_SCRATCH
  mkdir -p "$S/lists" "$S/www"
  # A filter list in the EasyList format, as easylist.to publishes them:
  # whole-host rules (here the built-in list's hosts), an exception, and
  # rules that a hosts file cannot follow.
  { echo "[Adblock Plus 2.0]"; echo "! Title: A filter list for the demo"
    sed -n 's/^0\.0\.0\.0 \(.*\)/||\1^/p' "$HERE/../data/hosts.txt"
    echo "@@||$domain^"
    echo "||ads.example.com^\$script"; echo "||example.com/banner/*"; echo "example.com##.advert"
  } > "$S/lists/easylist.txt"

  say "7. Publish a list, as a list server does (see docs/list-server.md). publish-list"
  echo "   keeps the filter rules that block a whole host, checks the result with the"
  echo "   program's own reader, and writes the list the program downloads:"
  (cd "$S/lists" && show "publish-list -o hosts.txt easylist.txt" "$PUBLISH" -o hosts.txt easylist.txt) || exit 1
  show "head -n 5 hosts.txt" head -n 5 "$S/lists/hosts.txt"

  say "8. Serve it at https://$HOST/tarvo-velmar/hosts.txt, where this build looks."
  echo "   In the sandbox that is a local HTTPS server, a throwaway certificate"
  echo "   authority trusted by the sandbox only, and a line for $HOST in its hosts file."
  if [[ $("$BIN" --version | head -n 1) == *~nohost ]]; then
    echo "   Only here: $HOST is a placeholder that serves nothing, so this build's real update always fails."
  else
    echo "   Only here: outside the sandbox, this build updates from the real $HOST."
  fi
  printf '127.0.0.1\t%s\n' "$HOST" >> /etc/hosts
  sandbox_certificates "$S/pki" "$HOST" && sandbox_serve_list "$S/www" "$S/lists/hosts.txt" &&
    sandbox_https_server "$S/www" "$S/pki/server.pem" "$S/pki/server.key" "$S/server.log" ||
    { echo "the list server could not start"; cat "$S/server.log" 2>/dev/null; exit 1; }
  trap 'kill $SANDBOX_SERVER_PID 2>/dev/null' EXIT

  say "9. Update: download, validate whole, store. Then turn protection on with the new list."
  tool update || exit 1
  tool on || exit 1
  tool status || exit 1
  echo "    -> the published list: one domain fewer (the exception), updated just now."
  printf '\n  $ getent ahosts %s\n' "$domain"
  if getent ahosts "$domain" > /dev/null; then
    echo "    still blocked (unexpected)"; exit 1
  fi
  echo "    (no answer: the list's exception keeps it out of the block)"
  "$BIN" off > /dev/null || exit 1
fi

say "Other actions: scheduled (what the daily job runs), uninstall; --help, --version."
echo "See the manual page: man -l build/dist/tarvo-velmar.1 (after make install: man tarvo-velmar)"
