#!/usr/bin/env bash
# The macOS profile end to end: a build with TARVO_PROFILE=macos, installed
# by its own install rules and run with the Mac's built-in paths, in a
# chroot onto an overlay of / laid out like a Mac: /private/etc/hosts,
# /Library, /Applications, a /dev/console whose owner each step sets, and
# fakes of /bin/launchctl, /usr/bin/dscacheutil and /usr/bin/killall that
# record how they were run. Every write lands in the overlay's upper layer,
# in the sandbox's scratch directory; the machine's own root is only read.
# Checked: install (the launch daemon loaded again for a build with a list
# host of its own, left unloaded for the placeholder host; a minute of its
# own for each install; the log's newsyslog entry), status as root and as an
# ordinary user, on, off, a failing flush, uninstall with the console owned
# by root and by a user (the log and its entry gone too), uninstall twice,
# and make uninstall.
#   tests/e2e/macos.sh <macOS-profile build>/tarvo-velmar <source dir>
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

BUILD=$(dirname "$BIN")
CMAKE=$(command -v "${TARVO_CMAKE:-cmake}")
MAC=$S/mac  # the root the program sees

HOSTS=/private/etc/hosts
SUPPORT="/Library/Application Support/Tarvo Velmar"
DATA="$SUPPORT/Data"
DAEMON=/Library/LaunchDaemons/com.halvren.tarvo-velmar.update.plist
AGENT=/Library/LaunchAgents/com.halvren.tarvo-velmar.menubar.plist
APP="/Applications/Tarvo Velmar.app"
PROGRAM=/usr/local/bin/tarvo-velmar
MAN=/usr/local/share/man/man1/tarvo-velmar.1
LABEL=com.halvren.tarvo-velmar.update
LOG=/private/var/log/tarvo-velmar.log
NEWSYSLOG=/private/etc/newsyslog.d/tarvo-velmar.conf
CALLS=/var/tmp/tarvo-calls  # inside the root: one line per fake's run
FLUSHES="/usr/bin/dscacheutil -flushcache"$'\n'"/usr/bin/killall -HUP mDNSResponder"

# Nothing may appear on the machine's own root.
own_root() { ls -d /private /Library /Applications 2>/dev/null; }
own_before=$(own_root)

# ---- the Mac's root ----------------------------------------------------
mkdir -p "$S/upper" "$S/overlay-work" "$MAC"
mount -t overlay tarvo-mac -o "lowerdir=/,upperdir=$S/upper,workdir=$S/overlay-work" "$MAC" 2>/dev/null ||
  skip "no overlay file system here"
# A /dev of its own, so that the console's owner can be set; /proc for cmake.
mount -t tmpfs -o mode=755 tarvo-mac-dev "$MAC/dev" && mknod -m 666 "$MAC/dev/null" c 1 3 &&
  mknod -m 666 "$MAC/dev/urandom" c 1 9 && mknod -m 600 "$MAC/dev/console" c 5 1 &&
  mount -t proc proc "$MAC/proc" || { failed "the Mac's /dev and /proc"; exit 1; }
# The build and the source, where the build's install rules look for them.
mkdir -p "$MAC$SRC" && mount --bind "$SRC" "$MAC$SRC" || { failed "the source in the root"; exit 1; }
if [[ ! -d "$MAC$BUILD/CMakeFiles" ]]; then
  mkdir -p "$MAC$BUILD" && mount --bind "$BUILD" "$MAC$BUILD" || { failed "the build in the root"; exit 1; }
fi

m() { printf '%s' "$MAC$1"; }  # a path of the Mac's root, seen from outside
mkdir -p "$(m /private/etc)" "$(m /Library/LaunchDaemons)" "$(m /Library/LaunchAgents)" \
  "$(m "/Library/Application Support")" "$(m /Applications)" "$(m /var/tmp)"
chmod 755 "$(m /private)" "$(m /private/etc)" "$(m /Library)" "$(m "/Library/Application Support")"
printf '%s' "$USER_HOSTS" > "$(m $HOSTS)" && chmod 644 "$(m $HOSTS)"

# fake program: records "$0 $*", then fails if $CALLS.<name>.fails exists.
fake() {
  local name; name=$(basename "$1")
  rm -f "$(m "$1")"
  printf '#!/bin/sh\necho "$0 $*" >> %s\n[ -e %s.%s.fails ] && exit 1\nexit 0\n' "$CALLS" "$CALLS" "$name" \
    > "$(m "$1")"
  chmod 755 "$(m "$1")"
}
fake /bin/launchctl
fake /usr/bin/dscacheutil
fake /usr/bin/killall
fails() { touch "$(m "$CALLS.$1.fails")"; }      # program name
succeeds() { rm -f "$(m "$CALLS.$1.fails")"; }
calls() { cat "$(m $CALLS)" 2>/dev/null; }
forget_calls() { rm -f "$(m $CALLS)"; }
console_owner() { chown "$1" "$(m /dev/console)"; }

# The product's other items, as its installer leaves them, and the daily
# job's log as launchd and newsyslog leave it.
put_items() {
  mkdir -p "$(m "$APP/Contents/MacOS")" && echo app > "$(m "$APP/Contents/MacOS/Tarvo Velmar")"
  echo agent > "$(m $AGENT)"
  mkdir -p "$(m "$(dirname $LOG)")" "$(m "$(dirname $NEWSYSLOG)")"
  echo log > "$(m $LOG)" && echo archive > "$(m $LOG.0.bz2)" && echo entry > "$(m $NEWSYSLOG)"
}
JOB_FILES=("$LOG" "$LOG.0.bz2" "$NEWSYSLOG")
# minute_of plist: the minute of the daemon's StartCalendarInterval.
minute_of() { sed -n '/<key>Minute<\/key>/{n;s/.*<integer>\([0-9]*\)<\/integer>.*/\1/p}' "$1"; }
hour_of() { sed -n '/<key>Hour<\/key>/{n;s/.*<integer>\([0-9]*\)<\/integer>.*/\1/p}' "$1"; }

# mac [--user] action: runs the installed program in the Mac's root, as root
# or as uid/gid 65534 without groups; sets OUT, ERR, RC.
mac() {
  local as=()
  if [[ $1 == --user ]]; then as=(setpriv --reuid=65534 --regid=65534 --clear-groups); shift; fi
  capture chroot "$MAC" "${as[@]}" "$PROGRAM" "$@"
}
in_mac() { chroot "$MAC" "$@"; }
mac_exists() { exists "$(m "$1")"; }
COUNT=$(builtin_count)

LOADED="/bin/launchctl bootout system $DAEMON"$'\n'"/bin/launchctl enable system/$LABEL"$'\n'"/bin/launchctl bootstrap system $DAEMON"
LEFT_OUT="/bin/launchctl bootout system $DAEMON"$'\n'"/bin/launchctl disable system/$LABEL"

echo "make install as root"
forget_calls
in_mac env -u DESTDIR "$CMAKE" --install "$BUILD" --strip > "$S/install.log" 2>&1
expect_eq "cmake --install succeeds" 0 "$?"
expect_eq "the program, the manual page, the launch daemon and its log's newsyslog entry, with their modes" \
  "755 644 644 644" "$(stat -c %a "$(m $PROGRAM)" "$(m $MAN)" "$(m $DAEMON)" "$(m $NEWSYSLOG)" | paste -sd ' ')"
expect_eq "the daemon runs the installed program's scheduled" "$PROGRAM scheduled" \
  "$(sed -n '/<key>ProgramArguments<\/key>/,/<\/array>/s/.*<string>\(.*\)<\/string>.*/\1/p' "$(m $DAEMON)" | paste -sd ' ')"
expect_eq "its output goes to the log" "$LOG $LOG" \
  "$(sed -n '/<key>Standard\(Out\|Error\)Path<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$(m $DAEMON)" | paste -sd ' ')"
expect_match "it runs in the hour after 04:00, at a minute of this install's" '4:([0-9]|[1-5][0-9])' \
  "$(hour_of "$(m $DAEMON)"):$(minute_of "$(m $DAEMON)")"
expect_eq "newsyslog rotates that log at 1000 kB, keeping 3 archives, with no process to signal" \
  "$LOG root:wheel 644 3 1000 * JN" "$(grep -v '^#' "$(m $NEWSYSLOG)" | xargs)"
if [[ $LIST_HOST == "$PLACEHOLDER_HOST" ]]; then
  expect_eq "with the placeholder host the daemon is booted out and disabled, not loaded" "$LEFT_OUT" "$(calls)"
  expect_true "install says why" grep -q "installed but NOT loaded" "$S/install.log"
else
  expect_eq "the daemon is booted out, enabled, then bootstrapped" "$LOADED" "$(calls)"
fi

# The same install rules as a build for the other kind of host fills them in.
other=ON other_calls=$LOADED
[[ $LIST_HOST == "$PLACEHOLDER_HOST" ]] || other=OFF other_calls=$LEFT_OUT
sed "s/set(TARVO_LIST_HOST_IS_SET O[NF]*)/set(TARVO_LIST_HOST_IS_SET $other)/" "$BUILD/dist/cmake_install.cmake" \
  > "$(m /var/tmp/other-install.cmake)"
forget_calls
in_mac env -u DESTDIR "$CMAKE" -P /var/tmp/other-install.cmake > "$S/install-other.log" 2>&1
expect_eq "the install rules as a build for the other kind of host has them succeed" 0 "$?"
if [[ $other == ON ]]; then
  expect_eq "with a list host of its own the daemon is enabled and loaded" "$LOADED" "$(calls)"
  expect_true "without the placeholder's note" bash -c "! grep -q 'NOT loaded' '$S/install-other.log'"
else
  expect_eq "with the placeholder host the daemon is left out" "$LEFT_OUT" "$(calls)"
fi

echo "a staged install loads nothing, and each install draws its own minute"
forget_calls
minutes=()
for i in 1 2 3 4 5; do
  in_mac env DESTDIR=/var/tmp/stage$i "$CMAKE" --install "$BUILD" > /dev/null 2>&1 ||
    failed "cmake --install to DESTDIR $i"
  minutes+=("$(minute_of "$(m /var/tmp/stage$i$DAEMON)")")
done
expect_true "the daemon's file and the newsyslog entry are staged" \
  bash -c "test -f '$(m "/var/tmp/stage1$DAEMON")' -a -f '$(m "/var/tmp/stage1$NEWSYSLOG")'"
expect_eq "launchctl is not run" "" "$(calls)"
expect_match "five installs, five minutes of the hour" '([0-9]|[1-5][0-9])( ([0-9]|[1-5][0-9])){4}' "${minutes[*]}"
expect_true "not all the same: ${minutes[*]}" \
  test "$(printf '%s\n' "${minutes[@]}" | sort -u | wc -l)" -gt 1

echo "status before anything, as an ordinary user"
mac --user status
expect_report "status as an ordinary user" off "$COUNT" 0 "$NEVER_UPDATED"
expect_true "status created nothing" bash -c "! test -e '$(m "$SUPPORT")'"

echo "on"
forget_calls
mac on
expect_completed "on" on
expect_true "the Mac's hosts file begins with the user's lines" hosts_begins_with_user_lines "$(m $HOSTS)"
expect_eq "the block is in the Mac's hosts file" "$((2 * COUNT + 2))" "$(block_lines "$(m $HOSTS)" | wc -l)"
expect_eq "the hosts file keeps its mode" 644 "$(mode_of "$(m $HOSTS)")"
expect_eq "the flush: dscacheutil, then killall, each with its arguments" "$FLUSHES" "$(calls)"
expect_eq "the data directory and the lock, with their modes" "755 755 600" \
  "$(stat -c %a "$(m "$SUPPORT")" "$(m "$DATA")" "$(m "$DATA/.lock")" | paste -sd ' ')"
expect_true "the backup is the hosts file as it was" file_is "$(m "$DATA/hosts.before-tarvo")" "$USER_HOSTS"
expect_true "nothing at the Linux paths" \
  bash -c "! test -e '$S/upper/etc/hosts' && ! test -e '$S/upper/var/lib/tarvo-velmar'"

echo "status when on"
mac status
expect_report "status as root" on "$COUNT" "$COUNT" "$NEVER_UPDATED"
mac --user status
expect_report "status as an ordinary user" on "$COUNT" "$COUNT" "$NEVER_UPDATED"

echo "off"
forget_calls
mac off
expect_completed "off" off
expect_true "the hosts file is the user's again" hosts_without_block "$(m $HOSTS)"
expect_eq "the flush again" "$FLUSHES" "$(calls)"

echo "no /dev/urandom, where libc++ on Linux draws its random numbers"
rm "$(m /dev/urandom)"
mac on
expect_completed "on draws its temporary names otherwise" on
mac off
expect_completed "off too" off
mknod -m 666 "$(m /dev/urandom)" c 1 9

echo "no mDNSResponder to signal"
fails killall
mac on
expect_run "on reports the failed flush" 1 "" \
  $'Tarvo Velmar: hosts aplicado; no se pudo vaciar la caché DNS: exit status 1\n'
expect_eq "the block was written all the same" "$((2 * COUNT + 2))" "$(block_lines "$(m $HOSTS)" | wc -l)"
succeeds killall

echo "update loads the Mac's libcurl"
mac update
expect_run "update fails on the missing /usr/lib/libcurl.4.dylib" 1 "" \
  "$TIME_RE No se pudo descargar la lista: libcurl no disponible: /usr/lib/libcurl\\.4\\.dylib: .* · se conserva la lista válida anterior"$'\n'

echo "uninstall with nobody at the console"
put_items
echo other > "$(m /Library/LaunchDaemons/org.example.other.plist)"
console_owner 0
forget_calls
mac uninstall
expect_completed "uninstall" uninstall
expect_eq "the flush, then the daemon booted out; no agent" \
  "$FLUSHES"$'\n'"/bin/launchctl bootout system $DAEMON" "$(calls)"
expect_true "the hosts file without the block" hosts_without_block "$(m $HOSTS)"
for item in "$DAEMON" "$AGENT" "$APP" "$SUPPORT" "${JOB_FILES[@]}"; do
  expect_true "gone: $item" bash -c "! test -e '$(m "$item")'"
done
expect_true "the rest of /Library stays" \
  test -d "$(m "/Library/Application Support")" -a -e "$(m /Library/LaunchDaemons/org.example.other.plist)"
expect_true "the program stays" test -x "$(m $PROGRAM)"

echo "uninstall with user 501 at the console"
put_items
echo daemon > "$(m $DAEMON)"
mac on
console_owner 501
forget_calls
mac uninstall
expect_completed "uninstall" uninstall
expect_eq "the daemon, then the agent of user 501, booted out" \
  "$FLUSHES"$'\n'"/bin/launchctl bootout system $DAEMON"$'\n'"/bin/launchctl bootout gui/501/com.halvren.tarvo-velmar.menubar" \
  "$(calls)"
for item in "$DAEMON" "$AGENT" "$APP" "$SUPPORT"; do
  expect_true "gone: $item" bash -c "! test -e '$(m "$item")'"
done

echo "uninstall again, launchctl failing"
fails launchctl
forget_calls
mac uninstall
expect_completed "the second uninstall succeeds" uninstall
expect_eq "launchctl was asked all the same" \
  "$FLUSHES"$'\n'"/bin/launchctl bootout system $DAEMON"$'\n'"/bin/launchctl bootout gui/501/com.halvren.tarvo-velmar.menubar" \
  "$(calls)"
expect_true "the support directory the lock made is gone again" bash -c "! test -e '$(m "$SUPPORT")'"
succeeds launchctl
console_owner 0

echo "make uninstall"
in_mac env -u DESTDIR "$CMAKE" --install "$BUILD" > /dev/null 2>&1
echo log > "$(m $LOG)" && echo archive > "$(m $LOG.2.bz2)"
forget_calls
in_mac env -u DESTDIR "$CMAKE" -P "$BUILD/uninstall.cmake" > /dev/null 2>&1
expect_eq "cmake -P uninstall.cmake succeeds" 0 "$?"
expect_eq "the daemon is booted out first" "/bin/launchctl bootout system $DAEMON" "$(calls)"
for item in "$PROGRAM" "$MAN" "$DAEMON" "$NEWSYSLOG" "$LOG" "$LOG.2.bz2"; do
  expect_true "gone: $item" bash -c "! test -e '$(m "$item")'"
done

expect_eq "nothing was written to the machine's own root" "$own_before" "$(own_root)"
