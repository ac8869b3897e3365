#!/bin/bash
# What only a real Mac can show about tarvo-velmar, in one report: run it
# with sudo on a Mac where the program is built or installed, and send the
# report (see the README, "On a Mac").
#
#   sudo tests/macos/on-a-mac.sh [-y] [--allow-line] [PROGRAM] | tee on-a-mac.txt
#
# PROGRAM is the tarvo-velmar to use: by default the installed
# /Library/PrivilegedHelperTools/tarvo-velmar, else build/tarvo-velmar of this
# source tree. The report gives:
#   - macOS (sw_vers), the processor; the mode, owner, flags, access list and
#     extended attributes of /Library, /Library/Application Support, the
#     helper directory /Library/PrivilegedHelperTools and /Library/LaunchDaemons;
#   - the daily job: launchd's state of it, and Background Task Management's
#     record of it;
#   - the system's libcurl (the one the program loads), its TLS back ends,
#     and which of them verifies the download's server;
#   - that a copy of the program in a directory others may write refuses to
#     update ("ejecutable no fiable");
#   - how long after "completado" a blocked name resolves to 0.0.0.0, and
#     after off to its own address again;
#   - the hosts file's mode, flags, access list and extended attributes
#     before and after on;
#   - mDNSResponder's memory with protection off, on and off again, and its
#     log lines after each on and off;
#   - what a lookup costs with protection off and on: a listed name, a name
#     of the Internet, and a name that does not exist (each in a fresh
#     process, as a program's first lookup is);
#   - whether an HTTPS-record query (type 65, what Safari asks) for a blocked
#     name reaches the DNS servers (dns-sd -Q, with tcpdump on port 53);
#   - with --allow-line, whether a line "permitir <name>" keeps a listed name
#     out of the block while the rest stays blocked.
#
# What it changes: the hosts file, only through the program (on and off),
# and at the end it leaves protection as it found it; with --allow-line it
# also puts in place, by rename, a copy of the hosts file with two lines
# added, and at the end the copy it saved of the file as it was. If the
# program's support directory did not exist, it is removed at the end. Its
# own files are in a scratch directory that it removes. It says all this and
# waits 10 seconds before it starts (-y: at once).
# Written for the bash of macOS (3.2), with perl, curl, log, dns-sd, tcpdump,
# footprint, xattr, launchctl and sfltool, all part of macOS.
set -u

HOSTS=/private/etc/hosts
SUPPORT="/Library/Application Support/Tarvo Velmar"
LABEL=com.halvren.tarvo-velmar.update
HERE=$(cd "$(dirname "$0")" && pwd)

wait_first=1 allow_line=0 program=
for arg in "$@"; do
  case $arg in
    -y) wait_first=0 ;;
    --allow-line) allow_line=1 ;;
    -*) echo "usage: sudo $0 [-y] [--allow-line] [PROGRAM]" >&2; exit 2 ;;
    *) program=$arg ;;
  esac
done
if [ -z "$program" ]; then
  program=/Library/PrivilegedHelperTools/tarvo-velmar
  [ -x "$program" ] || program=$HERE/../../build/tarvo-velmar
fi
[ "$(uname -s)" = Darwin ] || { echo "This is for a Mac." >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "Run it with sudo: it turns protection on and off." >&2; exit 1; }
[ -x "$program" ] || { echo "No program at $program: build it (make) or give its path." >&2; exit 1; }

section() { printf '\n== %s\n' "$*"; }
line() { printf '%s\n' "$*"; }
tool() { "$program" "$@"; }
protection() { tool status 2>/dev/null | head -n 1 | cut -d ' ' -f 1; }  # ON, OFF, or nothing

# Name lookups through the system's resolver (getaddrinfo), each in a
# process of its own, since a process may keep what it has looked up.
#   resolve NAME            the addresses, one line
#   until NAME blocked|open SECONDS
#                           seconds until NAME resolves to 0.0.0.0 (or no
#                           longer does), "timeout" after SECONDS
#   cost COUNT NAME...      per name, the median milliseconds of COUNT lookups
lookup() {
  perl -e '
    use strict; use warnings;
    use Socket qw(getaddrinfo getnameinfo SOCK_STREAM NI_NUMERICHOST NIx_NOSERV);
    use Time::HiRes qw(time sleep);
    # The addresses of a name and the seconds the lookup took, from a child.
    sub look {
      my ($name) = @_;
      pipe(my $r, my $w) or die "pipe: $!\n";
      my $pid = fork() // die "fork: $!\n";
      if ($pid == 0) {
        close $r;
        my $t0 = time;
        my ($err, @res) = getaddrinfo($name, undef, {socktype => SOCK_STREAM});
        my $took = time - $t0;
        my %seen;
        my @a = $err ? () : grep { !$seen{$_}++ }
                map { (getnameinfo($_->{addr}, NI_NUMERICHOST, NIx_NOSERV))[1] } @res;
        print $w "$took @a\n";
        exit 0;
      }
      close $w;
      my $out = <$r> // "0";
      waitpid($pid, 0);
      chomp $out;
      my ($took, @a) = split / /, $out;
      return ($took, @a);
    }
    my ($mode, @args) = @ARGV;
    if ($mode eq "resolve") {
      my (undef, @a) = look($args[0]);
      print @a ? "@a\n" : "(no address)\n";
    } elsif ($mode eq "until") {
      my ($name, $want, $limit) = @args;
      my $t0 = time;
      while (time - $t0 < $limit) {
        my (undef, @a) = look($name);
        my $blocked = grep { $_ eq "0.0.0.0" || $_ eq "::" } @a;
        if (($want eq "blocked") == ($blocked > 0)) { printf "%.2f s\n", time - $t0; exit 0; }
        sleep 0.02;
      }
      print "timeout ($limit s)\n";
    } elsif ($mode eq "cost") {
      my ($count, @names) = @args;
      for my $name (@names) {
        my @t = sort { $a <=> $b } map { (look($name =~ s/RANDOM/int(rand(1e9))/er))[0] } 1 .. $count;
        printf "  %-45s %8.2f ms (median of %d; fastest %.2f, slowest %.2f)\n",
               $name, 1000 * $t[$#t / 2], $count, 1000 * $t[0], 1000 * $t[-1];
      }
    }
  ' "$@"
}

# mDNSResponder's memory: footprint's figure, else the resident size.
mdns_memory() {
  local pid; pid=$(pgrep -x mDNSResponder | head -n 1)
  [ -n "$pid" ] || { line "  mDNSResponder is not running"; return; }
  if command -v footprint > /dev/null 2>&1; then
    footprint -p "$pid" 2>/dev/null | grep -i -m 2 -e 'footprint' -e 'phys' | sed 's/^/  /'
  fi
  line "  resident: $(ps -o rss= -p "$pid" | tr -d ' ') KiB"
}

# mDNSResponder's log lines since START ("YYYY-MM-DD HH:MM:SS"): how many,
# and those that name the hosts file.
mdns_log() {
  local out; out=$(log show --style compact --info --debug --start "$1" \
                     --predicate 'process == "mDNSResponder"' 2>/dev/null | sed 1d)
  line "  $(printf '%s\n' "$out" | grep -c .) lines; those about the hosts file:"
  printf '%s\n' "$out" | grep -i 'hosts' | head -n 12 | sed 's/^/    /'
}

now() { date '+%Y-%m-%d %H:%M:%S'; }

# A file's or directory's mode, owner, flags (-O), access list (-e) and
# extended attributes (-@), and the attributes' values.
file_facts() {
  # shellcheck disable=SC2012 # ls shows the flags, the access list and the attributes
  ls -ldeO@ "$1" | sed 's/^/  /'
  xattr -l "$1" 2>&1 | sed 's/^/    xattr: /'
}

# ---- what it will do, and the state it must leave -------------------------

initial=$(protection)
case $initial in
  ON|OFF) ;;
  *) echo "$program status does not work here:" >&2; tool status >&2; exit 1 ;;
esac
support_existed=0
[ -e "$SUPPORT" ] && support_existed=1
hosts_replaced=0

cat >&2 <<NOTICE
This turns tarvo-velmar's protection on and off a few times with
  $program
which replaces $HOSTS each time, and leaves protection $initial at the end.
It reads the system's logs and watches DNS traffic on port 53 for a few seconds.
NOTICE
if [ $allow_line = 1 ]; then
  cat >&2 <<NOTICE
With --allow-line it also puts in place a copy of $HOSTS with two lines added,
and at the end the copy it saved of the file as it was.
NOTICE
fi
[ $support_existed = 0 ] && echo "The program will make $SUPPORT; it is removed at the end." >&2
if [ $wait_first = 1 ]; then
  echo "Starting in 10 seconds; Ctrl-C stops it." >&2
  sleep 10 || exit 1
fi
scratch=$(mktemp -d /private/tmp/tarvo-on-a-mac.XXXXXX) || exit 1

restore() {
  trap - EXIT INT TERM HUP
  tool off > /dev/null
  if [ $hosts_replaced = 1 ]; then mv -f "$scratch/hosts.saved" "$HOSTS" && hosts_replaced=0; fi
  [ "$initial" = ON ] && tool on > /dev/null
  if [ $support_existed = 0 ]; then rm -rf "$SUPPORT"; fi
  section "Left as found"
  line "  protection: $(protection) (was $initial)"
  if [ $hosts_replaced = 1 ]; then
    line "  the hosts file as it was is in $scratch/hosts.saved: put it back by hand"
  else
    rm -rf "$scratch"
  fi
}
trap restore EXIT
trap 'exit 1' INT TERM HUP

# ---- the report -------------------------------------------------------------

section "This Mac"
sw_vers | sed 's/^/  /'
line "  $(uname -m)"
line "  the program: $program"
line "  $(tool --version | head -n 1)"

section "/Library, /Library/Application Support, the helper directory and /Library/LaunchDaemons"
for dir in /Library "/Library/Application Support" /Library/PrivilegedHelperTools /Library/LaunchDaemons; do
  if [ ! -e "$dir" ]; then line "  $dir: missing"; continue; fi
  line "  $(stat -f '%Sp %Mp%Lp %Su(%u):%Sg(%g)' "$dir") $dir"
  file_facts "$dir"
done

section "The daily job, $LABEL"
if launchctl print "system/$LABEL" > "$scratch/launchctl.txt" 2>&1; then
  grep -E '^[[:space:]]*(state|path|program|arguments|last exit code|runs|pid|spawn type)[[:space:]]*=' \
    "$scratch/launchctl.txt" | sed 's/^[[:space:]]*/  launchd: /' > "$scratch/launchctl-keys.txt"
  # The whole record's head when its keys are not the ones looked for.
  if [ -s "$scratch/launchctl-keys.txt" ]; then cat "$scratch/launchctl-keys.txt"; else
    head -n 30 "$scratch/launchctl.txt" | sed 's/^/  launchd: /'; fi
else
  line "  launchd: $(head -n 2 "$scratch/launchctl.txt" | tr '\n' ' ')"
fi
disabled=$(launchctl print-disabled system 2> /dev/null | grep -F "\"$LABEL\"" | sed 's/^[[:space:]]*//')
line "  launchd's database of disabled jobs: ${disabled:-no entry}"
line "  Background Task Management (sfltool dumpbtm), its records that name tarvo-velmar:"
sfltool dumpbtm 2>&1 | grep -i -B 3 -A 16 tarvo | head -n 80 | sed 's/^/    /'

section "libcurl, which the program loads from /usr/lib/libcurl.4.dylib"
line "  $(curl -V | head -n 1)"
# libcurl takes this variable as it takes the program's curl_global_sslset
# call for Secure Transport, and then names the back end it uses first, the
# others in parentheses.
chosen=$(CURL_SSL_BACKEND=securetransport curl -V | head -n 1)
line "  with CURL_SSL_BACKEND=securetransport: $chosen"
case " $chosen " in
  *" SecureTransport "*) line "  the download's TLS back end: Secure Transport, the system's own trust" ;;
  *) line "  the download's TLS back end: the library's default, not Secure Transport (it keeps the bundle /etc/ssl/cert.pem)" ;;
esac
curl -V | sed -nE 's/^(Features|Protocols):/  \1:/p'

section "A copy of the program where others may write"
mkdir -p "$scratch/open" && chmod 1777 "$scratch/open" && cp "$program" "$scratch/open/tarvo-velmar"
line "  $scratch/open/tarvo-velmar update: $("$scratch/open/tarvo-velmar" update 2>&1 | head -n 1)"
line "  (the program refuses with \"ejecutable no fiable: directorio escribible por terceros: $scratch/open\")"

tool off > /dev/null || { echo "off failed" >&2; exit 1; }
probe=ad.doubleclick.net
allowed=pagead2.googlesyndication.com
section "With protection off"
line "  $probe: $(lookup resolve $probe)"
line "  the hosts file:"
file_facts "$HOSTS"
mdns_memory

section "on"
start=$(now)
tool on || exit 1
line "  $probe resolves to 0.0.0.0 after: $(lookup until $probe blocked 30)"
line "  $(awk '/^# BEGIN TARVO/,/^# END TARVO/' "$HOSTS" | grep -c '^0\.0\.0\.0 ') names in the block;" \
  "$(wc -c < "$HOSTS" | tr -d ' ') bytes in the hosts file"
grep -qx "0.0.0.0 $probe" "$HOSTS" || line "  ($probe is not in this list: the figures above say nothing)"
line "  the hosts file after on:"
file_facts "$HOSTS"
sleep 5
line "  mDNSResponder after on:"
mdns_memory
mdns_log "$start"

section "What a lookup costs"
names="$probe www.apple.com tarvo-RANDOM.example.com"
line "  protection on:"
# shellcheck disable=SC2086 # one word a name
lookup cost 21 $names
tool off > /dev/null
lookup until $probe open 30 > /dev/null
line "  protection off:"
# shellcheck disable=SC2086
lookup cost 21 $names

section "off"
tool on > /dev/null && lookup until $probe blocked 30 > /dev/null
start=$(now)
tool off || exit 1
line "  $probe resolves to its own address again after: $(lookup until $probe open 30)"
sleep 5
line "  mDNSResponder after off:"
mdns_memory
mdns_log "$start"

section "HTTPS records (type 65) for a blocked name"
tool on > /dev/null && lookup until $probe blocked 30 > /dev/null
for type in 65 A; do
  tcpdump -i any -n -l port 53 > "$scratch/dns-$type.txt" 2> "$scratch/tcpdump.txt" &
  dump=$!
  sleep 1
  if ! kill -0 "$dump" 2> /dev/null; then
    line "  tcpdump could not listen: $(head -n 2 "$scratch/tcpdump.txt")"
    break
  fi
  dns-sd -Q "$probe" "$type" > "$scratch/dns-sd-$type.txt" 2>&1 &
  query=$!
  sleep 3
  kill "$query" 2> /dev/null; wait "$query" 2> /dev/null
  sleep 1
  kill "$dump" 2> /dev/null; wait "$dump" 2> /dev/null
  line "  dns-sd -Q $probe $type:"
  sed -n '2,8s/^/    /p' "$scratch/dns-sd-$type.txt"
  line "  queries for $probe seen on port 53: $(grep -c -F "$probe" "$scratch/dns-$type.txt")"
  grep -F "$probe" "$scratch/dns-$type.txt" | head -n 4 | sed 's/^/    /'
done
tool off > /dev/null

section "A line that keeps one name out of the block"
if [ $allow_line = 0 ]; then
  line "  not checked: run again with --allow-line"
elif [ "$(stat -f %d "$scratch")" != "$(stat -f %d "$HOSTS")" ]; then
  line "  not checked: $scratch is not on the hosts file's volume, so the copy cannot be renamed into place"
else
  after=tarvo-after-allow.example
  cp -p "$HOSTS" "$scratch/hosts.saved" && cp -p "$HOSTS" "$scratch/hosts.allow" &&
    printf 'permitir %s\n203.0.113.77 %s\n' "$allowed" "$after" >> "$scratch/hosts.allow" &&
    mv -f "$scratch/hosts.allow" "$HOSTS" && hosts_replaced=1
  if [ $hosts_replaced = 1 ] && tool on > /dev/null; then
    lookup until $probe blocked 30 > /dev/null
    sleep 2
    line "  lines added: \"permitir $allowed\", \"203.0.113.77 $after\""
    line "  lines for $allowed in the block: $(grep -c -x "0.0.0.0 $allowed" "$HOSTS")"
    got=$(lookup resolve $allowed)
    case " $got " in
      *" 0.0.0.0 "*|*" :: "*) verdict="blocked: the line does not work" ;;
      " (no address) ") verdict="no address: is there a network?" ;;
      *) verdict="its own address: the line works" ;;
    esac
    line "  $allowed: $got ($verdict)"
    line "  $probe: $(lookup resolve $probe) (0.0.0.0 when the rest stays blocked)"
    line "  $after: $(lookup resolve $after) (203.0.113.77 when the lines after it are read)"
  else
    line "  not checked: the copy could not be put in place, or on failed"
  fi
fi
