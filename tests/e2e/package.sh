#!/usr/bin/env bash
# The Debian package, installed, used and removed with dpkg in the sandbox:
# dpkg's database is a private copy, and /usr, /var/cache, /var/log and /run
# are private too. Installing puts down the program, its manual page and the
# units, and enables the timer only in a package built for a list host of
# its own; an upgrade leaves protection on; removing turns protection off
# and gives the hosts file back; purging deletes the support directory and
# leaves nothing behind, but a file system mounted in it stays whole; a
# removal that cannot turn protection off stops.
# Arguments: the package file, the source directory (make deb-test).
source "$(dirname "$0")/lib.sh"
export SANDBOX_VARLIB_KEEP=dpkg
sandbox_enter "$@"

PKG=$(realpath "$1")
BIN=/usr/sbin/tarvo-velmar
UNITS=/usr/lib/systemd/system
WANTS=/etc/systemd/system/timers.target.wants/tarvo-velmar-update.timer

for dir in /usr /var/cache /var/log; do
  name=${dir//\//-}
  mkdir -p "$S/overlay/$name/upper" "$S/overlay/$name/work"
  mount -t overlay "tarvo$name" \
    -o "lowerdir=$dir,upperdir=$S/overlay/$name/upper,workdir=$S/overlay/$name/work" "$dir" ||
    { failed "a private $dir"; exit 1; }
done
private_run || { failed "a private /run"; exit 1; }

installed() { dpkg-query -W -f='${db:Status-Status} ${Version}' tarvo-velmar 2>/dev/null; }
# Every file the package or the program left anywhere the sandbox can see.
leftovers() {
  { find /etc /var/lib -name '*tarvo*' -not -path '/etc/ssl/*'
    find "$S/overlay" -path '*/upper/*' -name '*tarvo*'; } 2>/dev/null | sort
}
version=$(dpkg-deb -f "$PKG" Version)
etc_before=$(find /etc | sort)

echo "install"
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "dpkg -i succeeds" 0 "$?"
expect_eq "the package is installed" "installed $version" "$(installed)"
expect_eq "the program is the package's version" "tarvo-velmar $version" "$($BIN --version)"
expect_eq "program, manual page and units" "755 644 644 644" \
  "$(stat -c %a $BIN /usr/share/man/man8/tarvo-velmar.8.gz $UNITS/tarvo-velmar-update.service \
       $UNITS/tarvo-velmar-update.timer | paste -sd ' ')"
expect_eq "the service runs the packaged program" "ExecStart=$BIN scheduled" \
  "$(grep ^ExecStart= $UNITS/tarvo-velmar-update.service)"
if [[ $LIST_HOST == "$PLACEHOLDER_HOST" ]]; then
  expect_true "with the placeholder host the timer is not enabled" bash -c "! test -e $WANTS"
  expect_true "and the installation says why" grep -q "placeholder host $LIST_HOST" "$S/dpkg.log"
else
  expect_true "the timer is enabled" test -L $WANTS
fi

echo "use, and an upgrade"
run -- on
expect_completed "on" on
protected=$(sha256sum < /etc/hosts)
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "reinstalling succeeds" 0 "$?"
expect_eq "and leaves protection on" "$protected" "$(sha256sum < /etc/hosts)"

echo "remove, then purge"
dpkg -r tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -r succeeds" 0 "$?"
expect_true "the hosts file is as before" hosts_without_block
expect_eq "and keeps its mode" 644 "$(mode_of /etc/hosts)"
expect_true "program, manual page and units are gone" \
  bash -c "! test -e $BIN -o -e /usr/share/man/man8/tarvo-velmar.8.gz -o -e $UNITS/tarvo-velmar-update.timer"
expect_true "the data stay until purge" test -e /var/lib/tarvo-velmar/data/hosts.before-tarvo
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -P succeeds" 0 "$?"
expect_eq "the package is gone" "" "$(installed)"
expect_eq "nothing is left" "" "$(leftovers)"
expect_eq "/etc holds what it held" "$etc_before" "$(find /etc | sort)"

echo "purge straight after use"
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "dpkg -i succeeds" 0 "$?"
run -- on
expect_completed "on" on
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -P succeeds" 0 "$?"
expect_true "the hosts file is as before" hosts_without_block
expect_eq "nothing is left" "" "$(leftovers)"

echo "purge leaves a file system mounted in the support directory whole"
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "dpkg -i succeeds" 0 "$?"
run -- on
expect_completed "on" on
MOUNTED=/var/lib/tarvo-velmar/montado
mkdir "$MOUNTED" && mount -t tmpfs -o mode=755 tarvo-mounted "$MOUNTED" && echo ajeno > "$MOUNTED/datos" ||
  { failed "a file system mounted in the support directory"; exit 1; }
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -P fails on the mount point" 1 "$?"
expect_true "the mounted file system keeps its files" file_is "$MOUNTED/datos" $'ajeno\n'
expect_true "the support directory's own files are gone" \
  bash -c "! test -e /var/lib/tarvo-velmar/data"
umount "$MOUNTED"
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "once it is unmounted, dpkg -P succeeds" 0 "$?"
expect_eq "nothing is left" "" "$(leftovers)"

echo "a removal that cannot turn protection off stops"
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "dpkg -i succeeds" 0 "$?"
run -- on
expect_completed "on" on
sed -i 's/^# END TARVO VELMAR DNS v1$/# END TARVO VELMAR DNS v2/' /etc/hosts
damaged=$(sha256sum < /etc/hosts)
dpkg -r tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -r fails" 1 "$?"
expect_true "with the program's reason" grep -q "^Tarvo Velmar: bloque Tarvo incompleto o duplicado$" "$S/dpkg.log"
expect_eq "the package stays installed" "installed $version" "$(installed)"
expect_eq "the hosts file is untouched" "$damaged" "$(sha256sum < /etc/hosts)"
sed -i 's/^# END TARVO VELMAR DNS v2$/# END TARVO VELMAR DNS v1/' /etc/hosts
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "once repaired, it goes" "0 " "$? $(installed)"
expect_true "the hosts file is as before" hosts_without_block

echo "a package built for a list host of its own enables the timer"
# The same package with its maintainer scripts as a build for another host
# fills them in.
dpkg-deb -R "$PKG" "$S/hosted"
sed -i 's/^enable_timer=no$/enable_timer=yes/' "$S/hosted/DEBIAN/postinst" "$S/hosted/DEBIAN/postrm"
dpkg-deb --root-owner-group -b "$S/hosted" "$S/hosted.deb" > /dev/null
dpkg -i "$S/hosted.deb" > "$S/dpkg.log" 2>&1
expect_eq "dpkg -i succeeds" 0 "$?"
expect_eq "the timer is enabled" "$(readlink -f $UNITS/tarvo-velmar-update.timer)" "$(readlink -f $WANTS)"
expect_true "without the placeholder note" bash -c "! grep -q placeholder '$S/dpkg.log'"
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -P succeeds" 0 "$?"
expect_eq "nothing is left, the timer's links included" "" "$(leftovers)"
expect_eq "/etc holds what it held" "$etc_before" "$(find /etc | sort)"
