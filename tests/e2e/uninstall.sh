#!/usr/bin/env bash
# uninstall with the Linux items: protection off, the daily timer stopped
# through systemctl (a fake bound over /usr/bin/systemctl that records its
# arguments), the unit files removed and systemd reloaded, the support
# directory removed; twice in a row; the failures that stop it; a file system
# mounted in the data directory, or on the support directory itself; and runs
# that queue behind an uninstall.
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

UNITS=/etc/systemd/system
SUPPORT=/var/lib/tarvo-velmar
LOG=$S/systemctl.log

fake_systemctl() {  # exit status of the fake
  printf '#!/bin/sh\necho "$*" >> %s\nexit %s\n' "$LOG" "$1" > "$S/systemctl"
  chmod 755 "$S/systemctl"
}
checks_systemctl=
if [[ -e /usr/bin/systemctl ]]; then
  fake_systemctl 0
  mount --bind "$S/systemctl" /usr/bin/systemctl && checks_systemctl=yes
fi
[[ -n $checks_systemctl ]] || echo "  (no /usr/bin/systemctl to stand in for: its arguments are not checked)"
expect_systemctl() {  # name expected-log
  [[ -n $checks_systemctl ]] || return 0
  expect_eq "$1" "$2" "$(cat "$LOG" 2>/dev/null)"
}

install_units() {
  mkdir -p $UNITS
  sed "s|@TARVO_BINDIR@|/usr/local/bin|" "$SRC/dist/tarvo-velmar-update.service.in" \
    > $UNITS/tarvo-velmar-update.service
  cp "$SRC/dist/tarvo-velmar-update.timer" "$SRC/dist/tarvo-velmar-dnsmasq.path" \
    "$SRC/dist/tarvo-velmar-dnsmasq.service" $UNITS/
}
units_gone() {
  local unit
  for unit in update.timer update.service dnsmasq.path dnsmasq.service; do
    ! exists $UNITS/tarvo-velmar-$unit || return 1
  done
}

echo "uninstall after on"
install_units
touch $UNITS/other.service
run -- on
expect_completed "on" on
run -- uninstall
expect_completed "uninstall" uninstall
expect_true "hosts without the block" hosts_without_block
expect_true "unit files removed" units_gone
expect_true "support directory removed" bash -c "! test -e $SUPPORT"
expect_true "other units left alone" test -e $UNITS/other.service
expect_systemctl "the timer was disabled and stopped, then systemd reloaded" \
  "disable --now tarvo-velmar-update.timer tarvo-velmar-dnsmasq.path"$'\n'"daemon-reload"$'\n'"$RESET_FAILED"

echo "uninstall again right after"
rm -f "$LOG"
fake_systemctl 1
run -- uninstall
expect_completed "second uninstall succeeds although systemctl fails" uninstall
expect_true "support directory made by the lock is gone again" bash -c "! test -e $SUPPORT"
expect_true "hosts still without the block" hosts_without_block
expect_systemctl "systemctl was asked again" "disable --now tarvo-velmar-update.timer tarvo-velmar-dnsmasq.path"$'\n'"daemon-reload"$'\n'"$RESET_FAILED"
fake_systemctl 0

echo "a directory with content where a unit file should be"
install_units
rm $UNITS/tarvo-velmar-update.timer
mkdir -p $UNITS/tarvo-velmar-update.timer/inner
run -- on
rm -f "$LOG"
run -- uninstall
expect_run "uninstall fails with the remove error alone" 1 "" \
  "Tarvo Velmar: remove $UNITS/tarvo-velmar-update.timer: directory not empty"$'\n'
expect_true "protection was turned off first" hosts_without_block
expect_systemctl "the timer was stopped first, and systemd not reloaded" "disable --now tarvo-velmar-update.timer tarvo-velmar-dnsmasq.path"
expect_true "later steps did not run" test -e $UNITS/tarvo-velmar-update.service -a -e $SUPPORT/data/.lock
rm -r $UNITS/tarvo-velmar-update.timer

echo "hand-edited markers stop it before anything"
install_units
printf '%s# END TARVO VELMAR\n' "$USER_HOSTS" > /etc/hosts
damaged=$(sha256sum < /etc/hosts)
rm -f "$LOG"
run -- uninstall
expect_run "uninstall refuses" 1 "" $'Tarvo Velmar: marcadores Tarvo modificados: no se sobrescribe hosts\n'
expect_eq "hosts untouched" "$damaged" "$(sha256sum < /etc/hosts)"
expect_systemctl "nothing stopped" ""
expect_true "nothing removed" test -e $UNITS/tarvo-velmar-update.timer -a -e $SUPPORT/data/.lock
printf '%s' "$USER_HOSTS" > /etc/hosts

echo "a file system mounted in the data directory"
run -- on
mkdir $SUPPORT/data/mnt
mount -t tmpfs -o mode=755 tarvo-inner $SUPPORT/data/mnt
echo keep > $SUPPORT/data/mnt/file
run -- uninstall
expect_run "uninstall fails on the mount point alone" 1 "" \
  "Tarvo Velmar: remove $SUPPORT/data/mnt: device or resource busy"$'\n'
expect_true "the mounted file system is left whole" file_is $SUPPORT/data/mnt/file $'keep\n'
expect_eq "everything else in the data directory is gone" "mnt" "$(ls -A $SUPPORT/data)"
umount $SUPPORT/data/mnt
rm -r $SUPPORT

echo "a support directory that is itself a mount point"
# A tmpfs has a device of its own; a bind mount of a directory of /var/lib's
# own file system shares /var/lib's device number.
mkdir /var/lib/elsewhere
for kind in tmpfs bind; do
  mkdir $SUPPORT
  if [[ $kind == tmpfs ]]; then
    mount -t tmpfs -o mode=755 tarvo-support $SUPPORT
  else
    mount --bind /var/lib/elsewhere $SUPPORT
  fi
  run -- on
  echo keep > $SUPPORT/file
  run -- uninstall
  expect_run "$kind: uninstall fails on the mount point" 1 "" \
    "Tarvo Velmar: remove $SUPPORT: device or resource busy"$'\n'
  expect_true "$kind: protection was turned off first" hosts_without_block
  expect_eq "$kind: nothing on it was removed" "data file .lock hosts.before-tarvo" \
    "$(cd $SUPPORT && echo $(LC_ALL=C ls -A) $(LC_ALL=C ls -A data))"
  umount $SUPPORT
  rmdir $SUPPORT
done
rm -r /var/lib/elsewhere

echo "runs that wait on the lock while uninstall deletes it"
# Each uninstall lingers in the timer's stop, so that the runs started
# meanwhile queue on the lock; a stop that finds another inside notes it.
Q=$S/queue
mkdir -p "$Q"
printf '#!/bin/sh\necho "$*" >> %s\n[ "$1" = disable ] || exit 0\nmkdir %s/inside 2>/dev/null || echo overlap >> %s/overlaps\nsleep 0.4\nrmdir %s/inside\n' \
  "$LOG" "$Q" "$Q" "$Q" > "$S/systemctl"
install_units
run_many "$Q" 10 uninstall on 0.15
expect_many_completed "every queued run succeeded with its completion line" "$Q" 10 uninstall on
if [[ -n $checks_systemctl ]]; then
  expect_eq "no two runs were inside at once" "" "$(cat "$Q/overlaps" 2>/dev/null)"
fi
fake_systemctl 0
