#!/usr/bin/env bash
# make install and make uninstall as the Makefile runs them (cmake --install
# <build> --strip, cmake -P <build>/uninstall.cmake; DESTDIR honoured), into a
# private /usr/local and the scratch /etc: the files land where the service
# manager and uninstall expect them, the program where every user's PATH
# leads, the timer is enabled only on a real install on a running systemd
# and only for a build with a list host of its own, a former release's
# program in sbin is taken away, the installed program works and uninstalls
# what was installed, and make uninstall removes exactly what make install
# put down. A real install makes the list download's system account, which
# make uninstall removes; neither touches an account that make install did
# not make, and a staged install makes none.
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

BUILD=$(dirname "$BIN")
CMAKE=${TARVO_CMAKE:-cmake}
UNITS=/etc/systemd/system
LOG=$S/systemctl.log

# The service manager as install and uninstall see it: a fake systemctl that
# records its arguments, and a /run/systemd/system that says systemd runs.
private_dir /usr/local && private_run && mkdir /run/systemd || { failed "private /usr/local and /run"; exit 1; }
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

PROGRAM=/usr/local/bin/tarvo-velmar
MAN=/usr/local/share/man/man1/tarvo-velmar.1

echo "install as root on a running systemd, over a former release's install"
mkdir -p /usr/local/sbin /usr/local/share/man/man8 /usr/local/share/man/man1
echo former > /usr/local/sbin/tarvo-velmar && chmod 755 /usr/local/sbin/tarvo-velmar
echo former > /usr/local/share/man/man8/tarvo-velmar.8
echo other > /usr/local/sbin/other
"$CMAKE" --install "$BUILD" --prefix /usr/local --strip > "$S/install.log" 2>&1
expect_eq "cmake --install succeeds" 0 "$?"
expect_eq "the former program and page are gone, nothing else" "/usr/local/sbin/other" \
  "$(find /usr/local/sbin /usr/local/share/man/man8 -type f)"
expect_true "the program is stripped" bash -c "! readelf -S $PROGRAM | grep -q '\.symtab'"
expect_eq "the installed program's version is the manual page's" \
  "$($PROGRAM --version | sed -n '1s/^tarvo-velmar //p')" \
  "$(sed -n 's/^\.TH TARVO-VELMAR 1 .* "tarvo-velmar \([^"]*\)".*/\1/p' $MAN)"
expect_eq "program, manual page and units with their modes" \
  "755 644 644 644" \
  "$(stat -c %a $PROGRAM $MAN $UNITS/tarvo-velmar-update.service $UNITS/tarvo-velmar-update.timer | paste -sd ' ')"
capture env -i PATH=/usr/local/bin:/usr/bin:/bin setpriv --reuid=65534 --regid=65534 --clear-groups \
  tarvo-velmar status
expect_report "an ordinary user finds it on a user's PATH: status" off "$(builtin_count)" 0 "$NEVER_UPDATED"
expect_eq "the service runs the installed program" \
  "ExecStart=$PROGRAM scheduled" "$(grep ^ExecStart= $UNITS/tarvo-velmar-update.service)"
expect_eq "the timer fires daily, spread over an hour, catching up" \
  "OnCalendar=daily RandomizedDelaySec=1h Persistent=true" \
  "$(grep -E '^(OnCalendar|RandomizedDelaySec|Persistent)=' $UNITS/tarvo-velmar-update.timer | paste -sd ' ')"
if (( fakes > 0 )) && [[ $LIST_HOST == "$PLACEHOLDER_HOST" ]]; then
  expect_eq "with the placeholder list host the timer is not enabled" "daemon-reload" "$(cat "$LOG" 2>/dev/null)"
  expect_true "install says why and how to set the host" \
    grep -q "make TARVO_LIST_HOST=lists.example.org && make install" "$S/install.log"
elif (( fakes > 0 )); then
  expect_eq "the timer is enabled and started" $'daemon-reload\nenable --now tarvo-velmar-update.timer' \
    "$(cat "$LOG" 2>/dev/null)"
fi
expect_eq "with no cache in front of the hosts file, install says so in one line, last" \
  "1 tarvo-velmar: no cache answers name lookups here" \
  "$(grep -c 'no cache answers name lookups' "$S/install.log") $(tail -n 1 "$S/install.log" | cut -d, -f1)"
expect_eq "the optional dnsmasq units, with their modes" "644 644" \
  "$(stat -c %a $UNITS/tarvo-velmar-dnsmasq.path $UNITS/tarvo-velmar-dnsmasq.service | paste -sd ' ')"
expect_true "the dnsmasq units are not enabled" bash -c "! grep -q dnsmasq '$LOG' 2>/dev/null"
expect_true "the manual page renders" bash -c "man -l $MAN >/dev/null 2>&1 || ! command -v man >/dev/null"
expect_eq "the download's account: a system account of its own, no home, no login" \
  "$(made_account "$BY_INSTALL")" "$(account_shape)"
account=$(account_traces)

echo "the installed program"
BIN=$PROGRAM
run -- on
expect_completed "on" on
rm -f "$LOG"
run -- uninstall
expect_completed "uninstall" uninstall
expect_true "uninstall removes the units that install put there" \
  bash -c "! ls $UNITS/tarvo-velmar-* 2>/dev/null | grep -q ."
expect_true "hosts without the block" hosts_without_block
expect_eq "the program's uninstall leaves the account to make uninstall" "$account" "$(account_traces)"
if (( fakes > 0 )); then
  expect_eq "uninstall stops the timer install enabled, then reloads systemd" \
    "disable --now tarvo-velmar-update.timer tarvo-velmar-dnsmasq.path"$'\n'"daemon-reload"$'\n'"$RESET_FAILED" "$(cat "$LOG" 2>/dev/null)"
fi

echo "a staged install (DESTDIR) touches nothing outside it, and make uninstall takes it back"
rm -f "$LOG"
DESTDIR=$S/stage "$CMAKE" --install "$BUILD" > "$S/stage.log" 2>&1
expect_eq "staged install succeeds" 0 "$?"
expect_eq "everything lands under DESTDIR" \
  "$S/stage$UNITS/tarvo-velmar-dnsmasq.path $S/stage$UNITS/tarvo-velmar-dnsmasq.service $S/stage$UNITS/tarvo-velmar-update.service $S/stage$UNITS/tarvo-velmar-update.timer $S/stage$PROGRAM $S/stage$MAN" \
  "$(find "$S/stage" -type f | sort | paste -sd ' ')"
expect_eq "with the prefix in the service" "ExecStart=$PROGRAM scheduled" \
  "$(grep ^ExecStart= "$S/stage$UNITS/tarvo-velmar-update.service")"
expect_true "no unit written to the live system" bash -c "! test -e $UNITS/tarvo-velmar-update.timer"
expect_eq "systemctl not called" "" "$(cat "$LOG" 2>/dev/null)"
expect_true "nor a word about name lookups" bash -c "! grep -q 'name lookups' '$S/stage.log'"
expect_true "it says the timer is left off because the install is staged" \
  grep -qxF -- "-- Not enabling tarvo-velmar-update.timer: a staged install, into DESTDIR=$S/stage" "$S/stage.log"
touch "$S/stage/usr/local/bin/other"
DESTDIR=$S/stage "$CMAKE" -P "$BUILD/uninstall.cmake" > "$S/unstage.log" 2>&1
expect_eq "staged uninstall succeeds" 0 "$?"
expect_eq "it removes exactly what was installed" "$S/stage/usr/local/bin/other" \
  "$(find "$S/stage" -type f | paste -sd ' ')"
expect_eq "the staged install and uninstall leave the account" "$account" "$(account_traces)"
expect_eq "systemctl still not called" "" "$(cat "$LOG" 2>/dev/null)"

echo "without a running systemd the timer is left for the administrator"
rmdir /run/systemd/system 2>/dev/null
"$CMAKE" --install "$BUILD" --prefix /usr/local > "$S/install2.log" 2>&1
expect_eq "install succeeds" 0 "$?"
expect_eq "and keeps the account it finds" "$account" "$(account_traces)"
expect_eq "systemctl not called" "" "$(cat "$LOG" 2>/dev/null)"
expect_true "the units are in place" test -e $UNITS/tarvo-velmar-update.timer
expect_true "it says the timer is left off because systemd is not running" \
  grep -qxF -- "-- Not enabling tarvo-velmar-update.timer: systemd is not running here (no /run/systemd/system)" \
  "$S/install2.log"
"$CMAKE" --install "$BUILD" --prefix /usr/local --component publish-list > /dev/null 2>&1
expect_eq "make install-publish-list's install puts publish-list beside the program" \
  "0 /usr/local/bin/publish-list /usr/local/bin/tarvo-velmar" "$? $(find /usr/local/bin -type f | sort | paste -sd ' ')"

echo "make uninstall on the live system"
rm -f "$LOG"
"$CMAKE" -P "$BUILD/uninstall.cmake" > "$S/uninstall.log" 2>&1
expect_eq "uninstall succeeds" 0 "$?"
expect_eq "nothing of the install is left" "" "$(find /usr/local $UNITS -xdev -name 'tarvo-velmar*' ! -type d)"
expect_eq "nor anything else of ours: publish-list goes too" "/usr/local/sbin/other" \
  "$(find /usr/local -xdev -type f)"
expect_true "it says the data are left to tarvo-velmar uninstall" grep -q "tarvo-velmar uninstall" "$S/uninstall.log"
expect_eq "the account and its group are gone" "" "$(account_traces)"
if (( fakes > 0 )); then
  mkdir /run/systemd/system
  "$CMAKE" --install "$BUILD" > /dev/null 2>&1
  rm -f "$LOG"
  "$CMAKE" -P "$BUILD/uninstall.cmake" > /dev/null 2>&1
  expect_eq "on a running systemd it stops the timer first" \
    "disable --now tarvo-velmar-update.timer tarvo-velmar-dnsmasq.path"$'\n'"daemon-reload"$'\n'"$RESET_FAILED" "$(cat "$LOG" 2>/dev/null)"
fi

echo "an account that make install did not make"
for comment in "otra cuenta" "$BY_PACKAGE"; do
  useradd --system --user-group --no-create-home --no-log-init --home-dir /nonexistent --shell /usr/sbin/nologin \
    --comment "$comment" "$ACCOUNT"
  theirs=$(account_traces)
  "$CMAKE" --install "$BUILD" --prefix /usr/local > /dev/null 2>&1
  expect_eq "make install leaves the account commented '$comment' as it was" "$theirs" "$(account_traces)"
  "$CMAKE" -P "$BUILD/uninstall.cmake" > /dev/null 2>&1
  expect_eq "and so does make uninstall" "$theirs" "$(account_traces)"
  userdel "$ACCOUNT"
done
groupadd --system "$ACCOUNT"
theirs=$(account_traces)
"$CMAKE" --install "$BUILD" --prefix /usr/local > "$S/install3.log" 2>&1
expect_eq "with a group of its name alone, make install makes no account, and says so" "0 $theirs 1" \
  "$? $(account_traces) $(grep -c "A group $ACCOUNT exists without an account" "$S/install3.log")"
"$CMAKE" -P "$BUILD/uninstall.cmake" > /dev/null 2>&1
expect_eq "make uninstall leaves that group" "$theirs" "$(account_traces)"
groupdel "$ACCOUNT"
DESTDIR=$S/stage2 "$CMAKE" --install "$BUILD" > /dev/null 2>&1
expect_eq "a staged install makes no account" "" "$(account_traces)"
