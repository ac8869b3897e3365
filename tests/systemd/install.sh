#!/usr/bin/env bash
# make install and make uninstall under a real systemd: a build's own
# install rules (cmake --install BUILD --strip, as make install runs them)
# and uninstall script (cmake -P BUILD/uninstall.cmake, make uninstall) run
# in the container. systemd loads the units; a build for a list host of its
# own has its timer enabled and waiting for a random moment of the next
# day's first hour, the placeholder build leaves it off. After a failed
# update, `tarvo-velmar uninstall` and make uninstall each leave systemd as
# they found it: no unit of the product loaded or failed, no timer stamp
# that would make a later installation fire at once. make install makes the
# list download's system account, which make uninstall removes.
#   tests/systemd/install.sh BUILD-DIR SOURCE-DIR
source "$(dirname "$0")/lib.sh"
BUILD=$(realpath "$1")
export CONTAINER_SHARE="$BUILD $(realpath "$2")"
container_enter "$@"

installed_files() { in_container cat "$BUILD/install_manifest.txt"; }
# Whatever install put down, and systemd's units and stamp of the product.
leftovers() {
  loaded_units
  in_container find /var/lib/systemd /etc/systemd -name '*tarvo*'
  local file
  for file in $(installed_files); do in_container test -e "$file" && echo "$file"; done
}
install_build() {
  capture_in cmake --install "$BUILD" --strip
  expect_eq "cmake --install succeeds" 0 "$RC"
  BIN=$(installed_files | grep '/tarvo-velmar$')
}

echo "make install"
install_build
expect_eq "systemd has loaded the units" "loaded loaded" \
  "$(unit_prop "$SERVICE" LoadState) $(unit_prop "$TIMER" LoadState)"
expect_eq "the download's account is made" "$(made_account "$BY_INSTALL")" "$(container_account_shape)"
account=$(container_account)
expect_eq "the service runs the installed program" "$BIN" \
  "$(in_container systemctl show -P ExecStart "$SERVICE" | sed -n 's/^{ path=\([^ ;]*\).*/\1/p')"
if [[ $LIST_HOST == "$PLACEHOLDER_HOST" ]]; then
  expect_eq "with the placeholder list host the timer is left off" "disabled inactive" \
    "$(in_container systemctl is-enabled "$TIMER") $(unit_prop "$TIMER" ActiveState)"
else
  expect_eq "the timer is enabled" enabled "$(in_container systemctl is-enabled "$TIMER")"
  expect_timer_waits "the timer"
fi
expect_state "systemd is as it was after booting"

echo "tarvo-velmar uninstall after a failed update"
tool on
expect_completed "on" on
[[ $LIST_HOST == "$PLACEHOLDER_HOST" ]] || age_stamp
fail_update
tool uninstall
expect_completed "uninstall" uninstall
expect_plain_hosts "the hosts file is as before"
expect_eq "nothing is left: no unit loaded, no stamp, no unit file" "" \
  "$(leftovers | grep -v "^$BIN$" | grep -v '/man1/')"
expect_eq "the account is left to make uninstall" "$account" "$(container_account)"
expect_state "systemd is as it was after booting"

echo "make install again, then make uninstall after a failed update"
install_build
[[ $LIST_HOST == "$PLACEHOLDER_HOST" ]] || { sleep 2; expect_timer_waits "the timer"; age_stamp; }
fail_update
capture_in cmake -P "$BUILD/uninstall.cmake"
expect_eq "make uninstall succeeds" 0 "$RC"
expect_eq "nothing is left" "" "$(leftovers)"
expect_eq "nor the account" "" "$(container_account)"
expect_state "systemd is as it was after booting"
