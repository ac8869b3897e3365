#!/usr/bin/env bash
# The macOS profile end to end: a build with TARVO_PROFILE=macos, installed
# by its own install rules and run with the Mac's built-in paths, in a
# chroot onto an overlay of / laid out like a Mac: /private/etc/hosts,
# /Library (775 root:admin, as Apple's install hierarchy gives it),
# /Applications, a /dev/console whose owner each step sets, and fakes of
# /bin/launchctl, /usr/bin/dscacheutil and /usr/bin/killall that record how
# they were run (launchctl also ends the menu-bar agent's process group when
# it boots the agent out, as launchd does). Every write lands in the
# overlay's upper layer, in the sandbox's scratch directory; the machine's
# own root is only read.
# Checked: install (the program in /Library/PrivilegedHelperTools with a
# link in /usr/local/bin, refused when that directory or one above it may be
# changed by others; the launch daemon loaded again for a build with a list
# host of its own, its bootstrap tried again while launchd answers error 5,
# left unloaded for the placeholder host; a minute of its own for each
# install; the log's newsyslog entry), status as root and as an ordinary
# user, on, off, a line that keeps one name out of the block, a failing
# flush, /Library at 775 and 1775 root:admin, uninstall with the console
# owned by root and by a user (the log and its entry gone too, the
# daemon's override cleared), uninstall started by the agent, an
# application bundle that cannot be deleted, uninstall twice, and make
# uninstall.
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
HELPERS=/Library/PrivilegedHelperTools
PROGRAM=$HELPERS/tarvo-velmar    # what launchd runs
LINK=/usr/local/bin/tarvo-velmar  # what every user's PATH finds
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
  "$(m "/Library/Application Support")" "$(m /Applications)" "$(m /var/tmp)" "$(m /usr/local/bin)"
chmod 755 "$(m /private)" "$(m /private/etc)" "$(m "/Library/Application Support")"
# /Library as Apple's install hierarchy has it: root:admin (gid 80), 775.
chown 0:80 "$(m /Library)" && chmod 775 "$(m /Library)"
# /usr/local/bin as Homebrew leaves it on an Intel Mac: its user's.
chown 501:80 "$(m /usr/local/bin)" && chmod 775 "$(m /usr/local/bin)"
printf '%s' "$USER_HOSTS" > "$(m $HOSTS)" && chmod 644 "$(m $HOSTS)"

# fake program [extra shell lines]: records "$0 $*"; fails with status 1 if
# $CALLS.<name>.fails exists, and with status S the next N times it is run
# with the first argument A if $CALLS.<name>-A.fails holds "S N".
fake() {
  local name; name=$(basename "$1")
  rm -f "$(m "$1")"
  cat > "$(m "$1")" <<FAKE
#!/bin/sh
echo "\$0 \$*" >> $CALLS
${2:-}
if [ -e "$CALLS.$name-\$1.fails" ]; then
  read -r status times < "$CALLS.$name-\$1.fails"
  if [ "\$times" -gt 0 ]; then echo "\$status \$((times - 1))" > "$CALLS.$name-\$1.fails"; exit "\$status"; fi
fi
[ -e $CALLS.$name.fails ] && exit 1
exit 0
FAKE
  chmod 755 "$(m "$1")"
}
# launchd ends a job's process group when it boots the job out: the menu-bar
# agent's, whose process group the agent stand-in writes to $CALLS.agent.
fake /bin/launchctl \
  "case \"\$1 \$2\" in 'bootout gui/'*) [ -e $CALLS.agent ] && kill -s TERM -- \"-\$(cat $CALLS.agent)\";; esac"
fake /usr/bin/dscacheutil
fake /usr/bin/killall
fails() { touch "$(m "$CALLS.$1.fails")"; }      # program name
succeeds() { rm -f "$(m "$CALLS.$1.fails")"; }
fails_next() { echo "$3 $4" > "$(m "$CALLS.$1-$2.fails")"; }  # program first-argument status times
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

# mac [--user] action: runs the installed program in the Mac's root through
# the link in /usr/local/bin, as root or as uid/gid 65534 without groups;
# sets OUT, ERR, RC.
mac() {
  local as=()
  if [[ $1 == --user ]]; then as=(setpriv --reuid=65534 --regid=65534 --clear-groups); shift; fi
  capture chroot "$MAC" "${as[@]}" "$LINK" "$@"
}
in_mac() { chroot "$MAC" "$@"; }
mac_exists() { exists "$(m "$1")"; }
COUNT=$(builtin_count)

BOOTSTRAP="/bin/launchctl bootstrap system $DAEMON"
LOADED="/bin/launchctl bootout system/$LABEL"$'\n'"/bin/launchctl enable system/$LABEL"$'\n'"$BOOTSTRAP"
LEFT_OUT="/bin/launchctl bootout system/$LABEL"$'\n'"/bin/launchctl disable system/$LABEL"
# What uninstall asks launchctl: the daemon booted out by its target, the
# agent of user 501 when given, and the daemon's override cleared.
uninstall_calls() {
  printf '%s\n' "$FLUSHES" "/bin/launchctl bootout system/$LABEL"
  [[ -n ${1:-} ]] && printf '%s\n' "/bin/launchctl bootout gui/$1/com.halvren.tarvo-velmar.menubar"
  printf '%s' "/bin/launchctl enable system/$LABEL"
}

echo "make install as root"
forget_calls
in_mac env -u DESTDIR "$CMAKE" --install "$BUILD" --strip > "$S/install.log" 2>&1
expect_eq "cmake --install succeeds" 0 "$?"
expect_eq "the program, the manual page, the launch daemon and its log's newsyslog entry, with their modes" \
  "755 644 644 644" "$(stat -c %a "$(m $PROGRAM)" "$(m $MAN)" "$(m $DAEMON)" "$(m $NEWSYSLOG)" | paste -sd ' ')"
expect_eq "the program's directory is made root's alone" "755 0" "$(stat -c '%a %u' "$(m $HELPERS)")"
expect_eq "every user's PATH finds a link to it" "$PROGRAM" "$(readlink "$(m $LINK)")"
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

echo "launchd still tearing the old daemon down"
# The install rules that load the daemon: the build's own for a list host of
# its own, else those made for one above.
loading=(--install "$BUILD")
[[ $other == ON ]] && loading=(-P /var/tmp/other-install.cmake)
fails_next launchctl bootstrap 5 2
forget_calls
in_mac env -u DESTDIR "$CMAKE" "${loading[@]}" > "$S/install-retry.log" 2>&1
expect_eq "the install succeeds" 0 "$?"
expect_eq "the bootstrap is tried again while launchctl answers error 5" \
  "$LOADED"$'\n'"$BOOTSTRAP"$'\n'"$BOOTSTRAP" "$(calls)"
expect_true "and no warning is given" bash -c "! grep -q 'failed (' '$S/install-retry.log'"
fails_next launchctl bootstrap 1 1
forget_calls
in_mac env -u DESTDIR "$CMAKE" "${loading[@]}" > "$S/install-retry.log" 2>&1
expect_eq "another error is not tried again" "$LOADED" "$(calls)"
expect_true "it is reported" bash -c "tr -s ' \n' '  ' < '$S/install-retry.log' | grep -qF 'launchctl bootstrap system $DAEMON failed (1)'"

echo "install refuses a place for the program that others may change, as the program does"
# refused_install name why: the install fails, names why as the program would, installs nothing.
refused_install() {
  rm -f "$(m $PROGRAM)"
  in_mac env -u DESTDIR "$CMAKE" --install "$BUILD" > "$S/refused.log" 2>&1
  expect_eq "$1: the install fails" 1 "$?"
  expect_true "it says why" bash -c "tr -s ' \n' '  ' < '$S/refused.log' | grep -qF 'Not installed: $2.'"
  expect_true "and installs nothing" bash -c "! test -e '$(m $PROGRAM)'"
}
# dir owner:group mode reason: the refusal of an install with dir so.
while read -r dir owner mode why; do
  chown "$owner" "$(m "$dir")" && chmod "$mode" "$(m "$dir")"
  refused_install "$dir $owner $mode" "$why"
  chown 0:0 "$(m $HELPERS)" && chmod 755 "$(m $HELPERS)"
  chown 0:80 "$(m /Library)" && chmod 775 "$(m /Library)"
done <<REFUSED
$HELPERS 0:80 775 directorio escribible por terceros: $HELPERS
/Library 0:20 775 directorio escribible por terceros: /Library
/Library 0:80 777 directorio escribible por terceros: /Library
/Library 501:80 775 directorio no pertenece a root: /Library
REFUSED
# On Linux a named entry's write right shows in the mode's group bits.
if setfacl -m u:501:rwx "$(m $HELPERS)" 2> /dev/null; then
  refused_install "an access list that lets user 501 write" "directorio escribible por terceros: $HELPERS"
  setfacl -b "$(m $HELPERS)" && chmod 755 "$(m $HELPERS)"
fi
rm -rf "$(m $HELPERS)" && ln -s /var/tmp "$(m $HELPERS)"
refused_install "a symbolic link in its place" "directorio no seguro: $HELPERS"
rm "$(m $HELPERS)"
chmod 1775 "$(m /Library)"
in_mac sh -c 'umask 002 && exec env -u DESTDIR "$0" --install "$1"' "$CMAKE" "$BUILD" > /dev/null 2>&1
expect_eq "/Library at 1775 root:admin is accepted, and the missing directory made 755 whatever the mask" \
  "0 755" "$? $(stat -c %a "$(m $HELPERS)")"
chmod 775 "$(m /Library)"

echo "a staged install loads nothing, and each install draws its own minute"
forget_calls
minutes=()
for i in 1 2 3 4 5; do
  in_mac env DESTDIR=/var/tmp/stage$i "$CMAKE" --install "$BUILD" > "$S/stage$i.log" 2>&1 ||
    failed "cmake --install to DESTDIR $i"
  minutes+=("$(minute_of "$(m /var/tmp/stage$i$DAEMON)")")
done
expect_true "the daemon's file and the newsyslog entry are staged" \
  bash -c "test -f '$(m "/var/tmp/stage1$DAEMON")' -a -f '$(m "/var/tmp/stage1$NEWSYSLOG")'"
expect_eq "launchctl is not run" "" "$(calls)"
expect_true "and the install says why" \
  grep -qxF -- "-- Not loading the launch daemon: a staged install, into DESTDIR=/var/tmp/stage1" "$S/stage1.log"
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

echo "a line of the user's own keeps one name out of the block"
ALLOWED=$(sed -n 's/^0\.0\.0\.0 //p' "$SRC/data/hosts.txt" | head -n 1)
printf '%spermitir %s\n' "$USER_HOSTS" "$ALLOWED" > "$(m $HOSTS)"
mac on
expect_completed "on" on
expect_eq "the block leaves that name out, and only that one" "0 $((2 * COUNT - 2 + 2))" \
  "$(block_lines "$(m $HOSTS)" | grep -c " $ALLOWED\$") $(block_lines "$(m $HOSTS)" | wc -l)"
mac off
expect_true "off gives the user's lines back" file_is "$(m $HOSTS)" "${USER_HOSTS}permitir $ALLOWED"$'\n'
printf '%s' "$USER_HOSTS" > "$(m $HOSTS)"

echo "/Library as it is on some releases, and the tool's own directories"
chmod 1775 "$(m /Library)"
mac on
expect_completed "on with /Library at 1775 root:admin" on
mac off
expect_completed "off" off
chmod 775 "$(m /Library)"
chown 0:80 "$(m "$SUPPORT")" && chmod 775 "$(m "$SUPPORT")"
mac on
expect_run "the support directory may not be admin's" 1 "" \
  "Tarvo Velmar: directorio escribible por terceros: $SUPPORT"$'\n'
chown 0:0 "$(m "$SUPPORT")" && chmod 755 "$(m "$SUPPORT")"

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
expect_eq "the flush, the daemon booted out, no agent, the daemon's override cleared" \
  "$(uninstall_calls)" "$(calls)"
expect_true "the hosts file without the block" hosts_without_block "$(m $HOSTS)"
for item in "$DAEMON" "$AGENT" "$APP" "$SUPPORT" "${JOB_FILES[@]}"; do
  expect_true "gone: $item" bash -c "! test -e '$(m "$item")'"
done
expect_true "the rest of /Library stays" \
  test -d "$(m "/Library/Application Support")" -a -e "$(m /Library/LaunchDaemons/org.example.other.plist)"
expect_true "the program and its link stay" test -x "$(m $PROGRAM)" -a -L "$(m $LINK)"

echo "uninstall with user 501 at the console"
put_items
echo daemon > "$(m $DAEMON)"
mac on
console_owner 501
forget_calls
mac uninstall
expect_completed "uninstall" uninstall
expect_eq "the daemon, then the agent of user 501, booted out" "$(uninstall_calls 501)" "$(calls)"
for item in "$DAEMON" "$AGENT" "$APP" "$SUPPORT"; do
  expect_true "gone: $item" bash -c "! test -e '$(m "$item")'"
done

echo "uninstall again, launchctl failing"
fails launchctl
forget_calls
mac uninstall
expect_completed "the second uninstall succeeds" uninstall
expect_eq "launchctl was asked all the same" "$(uninstall_calls 501)" "$(calls)"
expect_true "the support directory the lock made is gone again" bash -c "! test -e '$(m "$SUPPORT")'"
succeeds launchctl

echo "uninstall started by the menu-bar agent, whose bootout ends the agent's process group"
put_items
mac on
forget_calls
# The agent: a process group's leader, which runs the program as its child.
setsid bash -c "echo \$\$ > '$(m $CALLS.agent)'; chroot '$MAC' '$LINK' uninstall > '$S/work/out' 2> '$S/work/err' &
  echo \$! > '$S/work/tool'; wait" &
wait $!
expect_eq "the agent is ended" 143 "$?"
for _ in $(seq 300); do kill -0 "$(cat "$S/work/tool")" 2> /dev/null || break; sleep 0.1; done
rm -f "$(m $CALLS.agent)"
expect_match "the program goes on to complete" "Tarvo Velmar: uninstall completado · $TIME_RE" "$(cat "$S/work/out")"
expect_eq "without a word on standard error" "" "$(cat "$S/work/err")"
expect_eq "after the agent's bootout" "$(uninstall_calls 501)" "$(calls)"
for item in "$AGENT" "$APP" "$SUPPORT"; do
  expect_true "gone: $item" bash -c "! test -e '$(m "$item")'"
done
console_owner 0

echo "an application bundle that the system will not let root delete"
put_items
if chattr +i "$(m "$APP/Contents/MacOS/Tarvo Velmar")" 2> /dev/null; then
  mac uninstall
  expect_run "uninstall fails with the system's words" 1 "" \
    "Tarvo Velmar: remove $APP/Contents/MacOS/Tarvo Velmar: operation not permitted"$'\n'
  expect_true "the support directory stays" test -d "$(m "$SUPPORT")"
  chattr -i "$(m "$APP/Contents/MacOS/Tarvo Velmar")"
  mac uninstall
  expect_completed "once the bundle may go, uninstall again completes" uninstall
  expect_true "and everything is gone" bash -c "! test -e '$(m "$APP")' && ! test -e '$(m "$SUPPORT")'"
else
  echo "  skip: the overlay keeps no immutable flag here"
  rm -rf "$(m "$APP")"
fi

echo "make uninstall"
in_mac env -u DESTDIR "$CMAKE" --install "$BUILD" > /dev/null 2>&1
echo log > "$(m $LOG)" && echo archive > "$(m $LOG.2.bz2)"
forget_calls
in_mac env -u DESTDIR "$CMAKE" -P "$BUILD/uninstall.cmake" > /dev/null 2>&1
expect_eq "cmake -P uninstall.cmake succeeds" 0 "$?"
expect_eq "the daemon is booted out first, its override cleared last" \
  "/bin/launchctl bootout system/$LABEL"$'\n'"/bin/launchctl enable system/$LABEL" "$(calls)"
for item in "$PROGRAM" "$LINK" "$MAN" "$DAEMON" "$NEWSYSLOG" "$LOG" "$LOG.2.bz2"; do
  expect_true "gone: $item" bash -c "! test -e '$(m "$item")'"
done

expect_eq "nothing was written to the machine's own root" "$own_before" "$(own_root)"
