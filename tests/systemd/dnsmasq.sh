#!/usr/bin/env bash
# The optional dnsmasq units under a real systemd, with the packaged dnsmasq
# serving the hosts file: once tarvo-velmar-dnsmasq.path is enabled, every
# change of the hosts file reaches dnsmasq's answers, and a burst of quick
# changes (on and off many times within a few seconds) ends with dnsmasq
# answering from the file as it was left, the path unit still watching.
#   tests/systemd/dnsmasq.sh PACKAGE SOURCE-DIR
source "$(dirname "$0")/lib.sh"
[[ -x /usr/sbin/dnsmasq && -e /lib/systemd/system/dnsmasq.service ]] ||
  skip "the dnsmasq package is not installed (as root: make check-systemd installs it)"
command -v dig > /dev/null || skip "dig is not installed (as root: make daemon-deps)"
container_enter "$@"

PKG=$(realpath "$1")
BIN=$(package_path "$PKG" tarvo-velmar)
RELOAD_UNIT=tarvo-velmar-dnsmasq.service
USER_NAME=printer.lan
printf '%s192.0.2.10\t%s\n' "$USER_HOSTS" "$USER_NAME" | copy_in /dev/stdin /etc/hosts

install_package "$PKG"
expect_eq "the package installs" 0 "$RC"
tool on
listed=$(in_container sed -n '/^# BEGIN TARVO VELMAR DNS v1$/{n;s/^0\.0\.0\.0 //p;q}' /etc/hosts)
tool off

in_container systemctl start dnsmasq.service
expect_eq "dnsmasq runs" active "$(unit_prop dnsmasq.service ActiveState)"
in_container systemctl enable --now "$PATH_UNIT" > /dev/null 2>&1
expect_eq "the path unit is enabled and watching" "enabled active" \
  "$(in_container systemctl is-enabled "$PATH_UNIT") $(unit_prop "$PATH_UNIT" ActiveState)"

ask() { in_container dig +short +tries=1 +time=2 @127.0.0.1 "$1" "$2"; }  # name type
answers() { printf '%s %s' "$(ask "$1" A)" "$(ask "$1" AAAA)"; }
# expect_answers name listed-answers: dnsmasq gives them within 15 s (it
# reads a 180,000-line file on each reload), and the user's name throughout.
expect_answers() {
  local i now
  for i in $(seq 75); do
    now=$(answers "$listed")
    [[ $now == "$2" ]] && break
    sleep 0.2
  done
  expect_eq "$1" "$2|192.0.2.10 " "$now|$(answers "$USER_NAME")"
}

echo "one change at a time"
expect_answers "protection off: $listed is not answered" " "
tool on
expect_answers "on reaches dnsmasq: $listed is 0.0.0.0 and ::" "0.0.0.0 ::"
tool off
expect_answers "off reaches dnsmasq" " "

# burst pairs last: on and off, `pairs` times in a row, then `last`.
burst() {
  local i
  for i in $(seq "$1"); do tool on; tool off; done
  tool "$2"
}
for last in on off; do
  echo "a burst of 10 on/off pairs, then $last"
  burst 10 "$last"
  expected=" "; [[ $last == on ]] && expected="0.0.0.0 ::"
  expect_answers "dnsmasq ends matching the file" "$expected"
  wait_inactive "$RELOAD_UNIT"
  expect_eq "the path unit still watches, the reload did not fail" "active success|inactive success" \
    "$(unit_prop "$PATH_UNIT" ActiveState) $(unit_prop "$PATH_UNIT" Result)|$(unit_prop "$RELOAD_UNIT" ActiveState) $(unit_prop "$RELOAD_UNIT" Result)"
done
expect_state "systemd is as it was after booting"
