#!/usr/bin/env bash
# make install as the Makefile runs it (cmake --install <build> --prefix P,
# DESTDIR honoured), into a private /usr/local and the scratch /etc: the
# files land where the service manager and uninstall expect them, the timer
# is enabled only on a real install on a running systemd, and the installed
# program works and uninstalls what was installed.
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

BUILD=$(dirname "$BIN")
CMAKE=${TARVO_CMAKE:-cmake}
UNITS=/etc/systemd/system
LOG=$S/systemctl.log

# The service manager as install and uninstall see it: a fake systemctl that
# records its arguments, and a /run/systemd/system that says systemd runs.
mount -t tmpfs -o mode=755 e2e-usrlocal /usr/local && mount -t tmpfs -o mode=755 e2e-run /run &&
  mountpoint -q /usr/local && mountpoint -q /run && mkdir /run/systemd ||
  { failed "private /usr/local and /run"; exit 1; }
printf '#!/bin/sh\necho "$*" >> %s\n' "$LOG" > "$S/systemctl"
chmod 755 "$S/systemctl"
fakes=0
for p in /usr/bin/systemctl /bin/systemctl; do
  [[ -e $p ]] && mount --bind "$S/systemctl" "$p" && fakes=$((fakes + 1))
done
if (( fakes == 0 )); then
  echo "  (no systemctl on this machine to stand in for: the enabling is not exercised)"
else
  mkdir /run/systemd/system
fi

echo "install as root on a running systemd"
"$CMAKE" --install "$BUILD" --prefix /usr/local > "$S/install.log" 2>&1
expect_eq "cmake --install succeeds" 0 "$?"
expect_eq "program, manual page and units with their modes" \
  "755 644 644 644" \
  "$(stat -c %a /usr/local/sbin/tarvo-velmar /usr/local/share/man/man8/tarvo-velmar.8 \
       $UNITS/tarvo-velmar-update.service $UNITS/tarvo-velmar-update.timer | paste -sd ' ')"
expect_eq "the service runs the installed program" \
  "ExecStart=/usr/local/sbin/tarvo-velmar scheduled" "$(grep ^ExecStart= $UNITS/tarvo-velmar-update.service)"
expect_eq "the timer fires daily, spread over an hour, catching up" \
  "OnCalendar=daily RandomizedDelaySec=1h Persistent=true" \
  "$(grep -E '^(OnCalendar|RandomizedDelaySec|Persistent)=' $UNITS/tarvo-velmar-update.timer | paste -sd ' ')"
if (( fakes > 0 )); then
  expect_eq "the timer is enabled and started" $'daemon-reload\nenable --now tarvo-velmar-update.timer' \
    "$(cat "$LOG" 2>/dev/null)"
fi
expect_true "the manual page renders" bash -c 'man -l /usr/local/share/man/man8/tarvo-velmar.8 >/dev/null 2>&1 ||
  ! command -v man >/dev/null'

echo "the installed program"
BIN=/usr/local/sbin/tarvo-velmar
run -- on
expect_completed "on" on
rm -f "$LOG"
run -- uninstall
expect_completed "uninstall" uninstall
expect_true "uninstall removes the units that install put there" \
  bash -c "! test -e $UNITS/tarvo-velmar-update.service -o -e $UNITS/tarvo-velmar-update.timer"
expect_true "hosts without the block" hosts_without_block
if (( fakes > 0 )); then
  expect_eq "uninstall stops the timer install enabled, then reloads systemd" \
    "disable --now tarvo-velmar-update.timer"$'\n'"daemon-reload" "$(cat "$LOG" 2>/dev/null)"
fi

echo "a staged install (DESTDIR) touches nothing outside it"
rm -f "$LOG"
DESTDIR=$S/stage "$CMAKE" --install "$BUILD" --prefix /usr > "$S/stage.log" 2>&1
expect_eq "staged install succeeds" 0 "$?"
expect_eq "everything lands under DESTDIR" \
  "$S/stage/etc/systemd/system/tarvo-velmar-update.service $S/stage/etc/systemd/system/tarvo-velmar-update.timer $S/stage/usr/sbin/tarvo-velmar $S/stage/usr/share/man/man8/tarvo-velmar.8" \
  "$(find "$S/stage" -type f | sort | paste -sd ' ')"
expect_eq "with the staged prefix in the service" "ExecStart=/usr/sbin/tarvo-velmar scheduled" \
  "$(grep ^ExecStart= "$S/stage/etc/systemd/system/tarvo-velmar-update.service")"
expect_true "no unit written to the live system" bash -c "! test -e $UNITS/tarvo-velmar-update.timer"
expect_eq "systemctl not called" "" "$(cat "$LOG" 2>/dev/null)"

echo "without a running systemd the timer is left for the administrator"
rmdir /run/systemd/system 2>/dev/null
"$CMAKE" --install "$BUILD" --prefix /usr/local > "$S/install2.log" 2>&1
expect_eq "install succeeds" 0 "$?"
expect_eq "systemctl not called" "" "$(cat "$LOG" 2>/dev/null)"
expect_true "the units are in place" test -e $UNITS/tarvo-velmar-update.timer
