#!/usr/bin/env bash
# The Debian package under a real systemd: a build with the placeholder list
# host installed (its timer left off), upgraded by a build for a list host of
# its own (the timer enabled and waiting for a random moment of the next
# day's first hour), removed and purged, and installed again; the program's
# own uninstall, refused on a package install, before the package's
# removal. The package makes the list download's system account and
# purging removes it. Whatever route takes the
# package away leaves systemd as it found it: no unit of the product still
# loaded or failed, no timer stamp that would make the next installation
# fire at once, no enablement link of a unit that is gone.
#   tests/systemd/package.sh PLACEHOLDER-PACKAGE LIST-HOST-PACKAGE SOURCE-DIR
source "$(dirname "$0")/lib.sh"
container_enter "$@"

FIRST=$(realpath "$1")
HOSTED=$(realpath "$2")
BIN=$(package_path "$HOSTED" tarvo-velmar)
enables_timer() { dpkg-deb -I "$1" postinst | grep -qx 'enable_timer=yes'; }
enables_timer "$HOSTED" || { failed "$HOSTED is built for a list host of its own"; exit 1; }
installed() { in_container dpkg-query -W -f='${db:Status-Status} ${Version}' tarvo-velmar 2>/dev/null; }
# Anything of the product that systemd or the file system still holds.
leftovers() {
  loaded_units
  in_container find /etc/systemd /usr/lib/systemd /var/lib/systemd /var/lib/tarvo-velmar -name '*tarvo*' 2>/dev/null
}

echo "a placeholder build"
install_package "$FIRST"
expect_eq "dpkg -i succeeds" "0 installed $(dpkg-deb -f "$FIRST" Version)" "$RC $(installed)"
expect_eq "systemd has loaded the units" "loaded loaded" \
  "$(unit_prop "$SERVICE" LoadState) $(unit_prop "$TIMER" LoadState)"
expect_eq "the download's account is made" "$(made_account "$BY_PACKAGE")" "$(container_account_shape)"
account=$(container_account)
if ! enables_timer "$FIRST"; then
  expect_eq "the timer is left off" "disabled inactive" \
    "$(in_container systemctl is-enabled "$TIMER") $(unit_prop "$TIMER" ActiveState)"
fi
tool on
expect_completed "on" on
protected=$(container_hosts | sha256sum)

echo "upgraded by a build for a list host"
install_package "$HOSTED"
expect_eq "dpkg -i succeeds" "0 installed $(dpkg-deb -f "$HOSTED" Version)" "$RC $(installed)"
expect_eq "protection stays on" "$protected" "$(container_hosts | sha256sum)"
expect_eq "and the account as it was" "$account" "$(container_account)"
expect_eq "the timer is enabled" enabled "$(in_container systemctl is-enabled "$TIMER")"
expect_timer_waits "the timer"
expect_state "systemd is as it was after booting"

echo "purged after a failed update, with the dnsmasq path unit enabled"
in_container systemctl enable --now "$PATH_UNIT" > /dev/null 2>&1
expect_eq "the path unit is enabled" enabled "$(in_container systemctl is-enabled "$PATH_UNIT")"
# The stamp as a later installation would find it: its last run long ago.
age_stamp
fail_update
capture_in dpkg -P tarvo-velmar
expect_eq "dpkg -P succeeds" "0 " "$RC $(installed)"
expect_plain_hosts "the hosts file is as before"
expect_eq "nothing is left: no unit loaded, no stamp, no link" "" "$(leftovers)"
expect_eq "nor the account" "" "$(container_account)"
expect_state "systemd is as it was after booting"

echo "installed again"
install_package "$HOSTED"
expect_eq "dpkg -i succeeds" 0 "$RC"
sleep 2  # a timer that catches up fires as soon as it starts
expect_timer_waits "the timer"

echo "tarvo-velmar uninstall refused after a failed update, then the package's removal"
tool on
age_stamp
fail_update
protected=$(container_hosts | sha256sum)
tool uninstall
expect_run "uninstall is refused and names the package's removal" 1 "" \
  "Tarvo Velmar: .*apt purge tarvo-velmar"$'\n'
expect_eq "protection stays on" "$protected" "$(container_hosts | sha256sum)"
expect_eq "the units stay installed" "loaded loaded" \
  "$(unit_prop "$SERVICE" LoadState) $(unit_prop "$TIMER" LoadState)"
capture_in dpkg -r tarvo-velmar
expect_eq "dpkg -r succeeds" "0 config-files" "$RC $(installed | cut -d' ' -f1)"
expect_eq "without complaints about the units" "" "$(grep -i 'fail\|not loaded' <<< "$OUT$ERR")"
expect_plain_hosts "the hosts file is as before"
# A removed package's timer stays masked until the purge, as Debian's
# helpers leave it; nothing else of the product is loaded or failed.
expect_eq "no unit loaded but the masked timer, no stamp" "" \
  "$(loaded_units | grep -v " masked "; in_container find /var/lib/systemd/timers -name '*tarvo*')"
expect_state "systemd is as it was after booting"
capture_in dpkg -P tarvo-velmar
expect_eq "dpkg -P succeeds" "0 " "$RC $(installed)"
expect_eq "nothing is left" "" "$(leftovers)"
expect_state "systemd is as it was after booting"
expect_eq "nor the account" "" "$(container_account)"
