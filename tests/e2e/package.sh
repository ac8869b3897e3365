#!/usr/bin/env bash
# The Debian package, installed, upgraded, used and removed with dpkg and
# apt-get in the sandbox: dpkg's database is a private copy, apt has no
# package lists (it installs package files with what dpkg has), and /usr,
# /var/cache, /var/log and /run are private too. Installing puts down the
# program (in /usr/bin, for every user), its manual page and the units, and
# enables the timer only in a package built for a list host of its own;
# `uninstall` leaves a package install alone; an upgrade leaves protection
# on, and a package for a list host of its own, or one from a release that
# had /usr/sbin, replaces the one installed through apt-get; removing turns
# protection off, gives the hosts file back and tells a dnsmasq that serves
# it; purging deletes the support directory and leaves nothing behind, but a
# file system mounted in it, or on it, stays whole; a removal that cannot
# turn protection off stops. The package makes the list download's system
# account on installation and on an upgrade from a release without it, and
# removes it on purge, but never an account it did not make.
# Arguments: the package file, the source directory, and, optionally, a
# package of the same release built for a list host of its own (make
# deb-test).
source "$(dirname "$0")/lib.sh"
export SANDBOX_VARLIB_KEEP=dpkg
sandbox_enter "$@"

PKG=$(realpath "$1")
HOST_PKG=${3:+$(realpath "$3")}
BIN=/usr/bin/tarvo-velmar
MAN=/usr/share/man/man1/tarvo-velmar.1.gz
UNITS=/usr/lib/systemd/system
WANTS=/etc/systemd/system/timers.target.wants/tarvo-velmar-update.timer
SUPPORT=/var/lib/tarvo-velmar
REFUSED=$'Tarvo Velmar: instalado por un paquete: desinstale con apt purge tarvo-velmar\n'

for dir in /usr /var/cache /var/log; do
  name=${dir//\//-}
  mkdir -p "$S/overlay/$name/upper" "$S/overlay/$name/work"
  mount -t overlay "tarvo$name" \
    -o "lowerdir=$dir,upperdir=$S/overlay/$name/upper,workdir=$S/overlay/$name/work" "$dir" ||
    { failed "a private $dir"; exit 1; }
done
private_run || { failed "a private /run"; exit 1; }
mkdir -p /var/lib/apt/lists/partial

installed() { dpkg-query -W -f='${db:Status-Status} ${Version}' tarvo-velmar 2>/dev/null; }
# apt_install file: apt-get install ./file, as an administrator types it.
apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o APT::Sandbox::User=root "$1" > "$S/dpkg.log" 2>&1
}
# Every file the package or the program left anywhere the sandbox can see.
leftovers() {
  { find /etc /var/lib -name '*tarvo*' -not -path '/etc/ssl/*'
    find "$S/overlay" -path '*/upper/*' -name '*tarvo*'; } 2>/dev/null | sort
}
# The state uninstall must not change: the hosts file, and every entry of
# the support directory with its inode and size.
state() {
  sha256sum < /etc/hosts
  find "$SUPPORT" -printf '%p %i %s %m\n' 2>/dev/null | sort
}
list_url() { printf 'https://%s/tarvo-velmar/hosts.txt' "$1"; }
version=$(dpkg-deb -f "$PKG" Version)
# What /etc holds, but the backups that the account tools keep of the user
# and group databases.
etc_files() { find /etc | grep -vxE '/etc/(passwd|group|shadow|gshadow)-' | sort; }
etc_before=$(etc_files)

echo "the package file"
if [[ $LIST_HOST == "$PLACEHOLDER_HOST" ]]; then
  expect_match "a placeholder build's version sorts below the release" '[0-9]+\.[0-9]+\.[0-9]+~nohost' "$version"
  expect_eq "and names the package file" "tarvo-velmar_${version}_$(dpkg --print-architecture).deb" \
    "$(basename "$PKG")"
fi
expect_true "the description names the list's address" \
  bash -c "dpkg-deb -f '$PKG' Description | grep -qF '$(list_url "$LIST_HOST")'"
expect_eq "nscd is only suggested" "ca-certificates|nscd" \
  "$(dpkg-deb -f "$PKG" Recommends)|$(dpkg-deb -f "$PKG" Suggests)"

echo "install"
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "dpkg -i succeeds" 0 "$?"
expect_eq "the package is installed" "installed $version" "$(installed)"
expect_eq "the program gives the package's version and its list's address" \
  "tarvo-velmar $version"$'\n'"$(list_url "$LIST_HOST")" "$($BIN --version)"
expect_eq "program, manual page and units" "755 644 644 644" \
  "$(stat -c %a $BIN $MAN $UNITS/tarvo-velmar-update.service $UNITS/tarvo-velmar-update.timer | paste -sd ' ')"
expect_eq "the service runs the packaged program" "ExecStart=$BIN scheduled" \
  "$(grep ^ExecStart= $UNITS/tarvo-velmar-update.service)"
expect_eq "the download's account: a system account of its own, no home, no login" \
  "$(made_account "$BY_PACKAGE")" "$(account_shape)"
if [[ $LIST_HOST == "$PLACEHOLDER_HOST" ]]; then
  expect_true "with the placeholder host the timer is not enabled" bash -c "! test -e $WANTS"
  expect_true "and the installation says why" grep -q "placeholder host $LIST_HOST" "$S/dpkg.log"
else
  expect_true "the timer is enabled" test -L $WANTS
fi
expect_true "with no cache in front of the hosts file, the installation says so" \
  grep -q "^tarvo-velmar: no cache answers name lookups here, .*NAME LOOKUPS ON LINUX$" "$S/dpkg.log"
doc=/usr/share/doc/tarvo-velmar
expect_eq "the README and the guides are in $doc, compressed" "" \
  "$(cd "$SRC" && for f in README.md docs/*.md; do zcat "$doc/$f.gz" | cmp -s - "$f" || echo "$f"; done)"
capture env -i PATH=/usr/local/bin:/usr/bin:/bin setpriv --reuid=65534 --regid=65534 --clear-groups \
  tarvo-velmar status
expect_report "an ordinary user finds it on a user's PATH: status" off "$(builtin_count)" 0 "$NEVER_UPDATED"

echo "uninstall leaves a package install alone"
run -- uninstall
expect_run "uninstall fails, saying to remove the package" 1 "" "$REFUSED"
expect_true "it did not even make the data directory" bash -c "! test -e $SUPPORT"
run -- on
expect_completed "on" on
before=$(state)
run -- uninstall
expect_run "uninstall fails after on as well" 1 "" "$REFUSED"
expect_eq "the hosts file, the data and the lock file are as they were" "$before" "$(state)"
expect_eq "dpkg finds every file of the package as installed" "" "$(dpkg -V tarvo-velmar 2>&1)"

echo "use, and an upgrade"
protected=$(sha256sum < /etc/hosts)
account=$(account_traces)
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "reinstalling succeeds" 0 "$?"
expect_eq "and leaves protection on" "$protected" "$(sha256sum < /etc/hosts)"
expect_eq "and the account as it was" "$account" "$(account_traces)"

echo "remove, then purge"
dpkg -r tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -r succeeds" 0 "$?"
expect_true "the hosts file is as before" hosts_without_block
expect_eq "and keeps its mode" 644 "$(mode_of /etc/hosts)"
expect_true "program, manual page and units are gone" \
  bash -c "! test -e $BIN -o -e $MAN -o -e $UNITS/tarvo-velmar-update.timer"
expect_true "the data stay until purge" test -e $SUPPORT/data/hosts.before-tarvo
expect_eq "and so does the account" "$account" "$(account_traces)"
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -P succeeds" 0 "$?"
expect_eq "the package is gone" "" "$(installed)"
expect_eq "nothing is left" "" "$(leftovers)"
expect_eq "the account and its group are gone" "" "$(account_traces)"
expect_eq "/etc holds what it held" "$etc_before" "$(etc_files)"

echo "purge straight after use"
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "dpkg -i succeeds" 0 "$?"
run -- on
expect_completed "on" on
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -P succeeds" 0 "$?"
expect_true "the hosts file is as before" hosts_without_block
expect_eq "nothing is left" "" "$(leftovers)"

echo "an account of that name that the package did not make stays"
for comment in "otra cuenta" "$BY_INSTALL"; do
  useradd --system --user-group --no-create-home --no-log-init --home-dir /nonexistent --shell /usr/sbin/nologin \
    --comment "$comment" "$ACCOUNT"
  theirs=$(account_traces)
  dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
  expect_eq "dpkg -i succeeds" 0 "$?"
  expect_eq "installing leaves the account commented '$comment' as it was" "$theirs" "$(account_traces)"
  dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
  expect_eq "dpkg -P succeeds" 0 "$?"
  expect_eq "and so does purging" "$theirs" "$(account_traces)"
  userdel "$ACCOUNT"
done
groupadd --system "$ACCOUNT"
theirs=$(account_traces)
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "with a group of its name alone, dpkg -i succeeds" 0 "$?"
expect_eq "but makes no account, and says so" "$theirs|1" \
  "$(account_traces)|$(grep -c "a group $ACCOUNT exists without an account" "$S/dpkg.log")"
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "purging leaves that group" "$theirs" "$(account_traces)"
groupdel "$ACCOUNT"

echo "purge leaves a file system mounted in the support directory whole"
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "dpkg -i succeeds" 0 "$?"
run -- on
expect_completed "on" on
MOUNTED=$SUPPORT/montado
mkdir "$MOUNTED" && mount -t tmpfs -o mode=755 tarvo-mounted "$MOUNTED" && echo ajeno > "$MOUNTED/datos" ||
  { failed "a file system mounted in the support directory"; exit 1; }
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -P fails on the mount point" 1 "$?"
expect_true "the mounted file system keeps its files" file_is "$MOUNTED/datos" $'ajeno\n'
expect_true "the support directory's own files are gone" bash -c "! test -e $SUPPORT/data"
umount "$MOUNTED"
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "once it is unmounted, dpkg -P succeeds" 0 "$?"
expect_eq "nothing is left" "" "$(leftovers)"
expect_eq "nor the account" "" "$(account_traces)"

echo "purge leaves a support directory that is itself a mount point as it is"
dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
expect_eq "dpkg -i succeeds" 0 "$?"
mkdir -m 755 "$S/support-fs" $SUPPORT && mount --bind "$S/support-fs" $SUPPORT ||
  { failed "a file system bound on the support directory"; exit 1; }
run -- on
expect_completed "on, with its data on that file system" on
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -P succeeds" "0 " "$? $(installed)"
expect_true "with a warning" grep -q "^tarvo-velmar: $SUPPORT is a mount point: left as it is" "$S/dpkg.log"
expect_true "the hosts file is as before" hosts_without_block
expect_true "it is still mounted, with every file on it" \
  bash -c "mountpoint -q $SUPPORT && test -f $SUPPORT/data/hosts.before-tarvo -a -f $SUPPORT/data/.lock"
umount $SUPPORT && rmdir $SUPPORT
expect_eq "nothing else is left" "" "$(leftovers)"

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

echo "removal tells a dnsmasq that serves the hosts file"
DNSMASQ=/usr/sbin/dnsmasq
DIG=$(command -v dig)
if [[ -x $DNSMASQ && -n $DIG ]]; then
  dpkg -i "$PKG" > "$S/dpkg.log" 2>&1
  expect_eq "dpkg -i succeeds" 0 "$?"
  run -- on
  listed=$(block_lines | sed -n '2s/^0\.0\.0\.0 //p')
  # dnsmasq as in dnsmasq.sh: the hosts file alone, on a loopback port.
  "$DNSMASQ" --keep-in-foreground --conf-file=/dev/null --no-resolv --log-facility=- \
    --listen-address=127.0.0.1 --bind-interfaces --port=5300 > "$S/dnsmasq.log" 2>&1 &
  DNSMASQ_PID=$!
  DAEMON_PIDS+=("$DNSMASQ_PID")
  reads() { grep -c 'read /etc/hosts - ' "$S/dnsmasq.log"; }
  ask() { "$DIG" +short +tries=1 +time=2 -p 5300 @127.0.0.1 "$1" "$2"; }
  for _ in $(seq 100); do [[ "$(reads)" -ge 1 ]] && break; sleep 0.05; done
  expect_eq "dnsmasq answers 0.0.0.0 and :: for $listed" "0.0.0.0 ::" "$(ask "$listed" A) $(ask "$listed" AAAA)"
  # systemd as the maintainer scripts see it: running, with the path unit
  # enabled by the administrator (its link, as systemctl enable makes it),
  # and a systemctl that records each call with whether the hosts file then
  # held the block, and that reloads dnsmasq as systemd would.
  mkdir /run/systemd /run/systemd/system
  PATH_LINK=/etc/systemd/system/paths.target.wants/tarvo-velmar-dnsmasq.path
  mkdir -p "$(dirname $PATH_LINK)" && ln -s $UNITS/tarvo-velmar-dnsmasq.path $PATH_LINK
  cat > "$S/systemctl" <<EOF
#!/bin/sh
echo "\$* (block: \$(grep -c '^# BEGIN TARVO VELMAR' /etc/hosts))" >> "$S/systemctl.log"
case "\$*" in
  *"try-reload-or-restart dnsmasq.service"*) kill -HUP $DNSMASQ_PID ;;
  "show -P LoadState "*) echo loaded ;;
esac
exit 0
EOF
  chmod 755 "$S/systemctl" && mount --bind "$S/systemctl" /usr/bin/systemctl
  # A container's policy-rc.d forbids every service action; a machine that
  # runs systemd has none.
  allow=
  if [[ -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 0\n' > "$S/policy-rc.d" && chmod 755 "$S/policy-rc.d" &&
      mount --bind "$S/policy-rc.d" /usr/sbin/policy-rc.d && allow=yes
  fi
  reads_before=$(reads)
  dpkg -r tarvo-velmar > "$S/dpkg.log" 2>&1
  expect_eq "dpkg -r succeeds" 0 "$?"
  for _ in $(seq 100); do (( $(reads) > reads_before )) && break; sleep 0.05; done
  expect_eq "dnsmasq no longer answers for $listed" " " "$(ask "$listed" A) $(ask "$listed" AAAA)"
  expect_eq "dnsmasq reloaded with the file without the block, then the units stopped" \
    "try-reload-or-restart dnsmasq.service (block: 0)|stop tarvo-velmar-update.timer tarvo-velmar-dnsmasq.path (block: 0)" \
    "$(grep -E '^(try-reload-or-restart|stop) ' "$S/systemctl.log" | paste -sd '|')"
  umount /usr/bin/systemctl
  [[ -z $allow ]] || umount /usr/sbin/policy-rc.d
  rm -rf /run/systemd $PATH_LINK
  rmdir "$(dirname $PATH_LINK)" 2>/dev/null
  dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
  expect_eq "dpkg -P succeeds" 0 "$?"
  kill "$DNSMASQ_PID"; wait "$DNSMASQ_PID" 2>/dev/null
else
  echo "  (dnsmasq or dig is not installed, as root: make daemon-deps; not checked)"
fi

echo "a package for a list host of its own replaces the placeholder one through apt-get"
if [[ -n $HOST_PKG && $LIST_HOST == "$PLACEHOLDER_HOST" ]]; then
  host_version=$(dpkg-deb -f "$HOST_PKG" Version)
  host_url=$(dpkg-deb --fsys-tarfile "$HOST_PKG" | tar -xO ./usr/bin/tarvo-velmar > "$S/host-bin" &&
             chmod 755 "$S/host-bin" && "$S/host-bin" --version | sed -n 2p)
  expect_true "the list host's package sorts above the placeholder one" \
    dpkg --compare-versions "$version" lt "$host_version"
  apt_install "$PKG"
  expect_eq "apt-get installs the placeholder package" "0 installed $version" "$? $(installed)"
  run -- on
  protected=$(sha256sum < /etc/hosts)
  apt_install "$HOST_PKG"
  expect_eq "apt-get installs the list host's package over it" "0 installed $host_version" "$? $(installed)"
  expect_true "rather than keeping the newest version" bash -c "! grep -q 'newest version' '$S/dpkg.log'"
  expect_true "the program is the new one" cmp -s "$S/host-bin" $BIN
  expect_eq "its second line says where it updates from" "$host_url" "$($BIN --version | sed -n 2p)"
  expect_true "which the package's description names" \
    bash -c "dpkg-deb -f '$HOST_PKG' Description | grep -qF '$host_url'"
  expect_eq "the timer is enabled" "$(readlink -f $UNITS/tarvo-velmar-update.timer)" "$(readlink -f $WANTS)"
  expect_true "without the placeholder note" bash -c "! grep -q placeholder '$S/dpkg.log'"
  expect_eq "protection stays on" "$protected" "$(sha256sum < /etc/hosts)"
  dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
  expect_eq "dpkg -P succeeds" 0 "$?"
  expect_eq "nothing is left, the timer's links included" "" "$(leftovers)"
  expect_eq "/etc holds what it held" "$etc_before" "$(etc_files)"
else
  echo "  (no placeholder package and list host's package to try it with)"
fi

echo "an upgrade from a release that had the program in /usr/sbin, and no account, leaves nothing there"
# That release's package: this one with the program and its page where they
# were then, maintainer scripts that make and remove no account, and an
# older version.
dpkg-deb -R "$PKG" "$S/old"
sed -i 's/^\( *\)make_account$/\1:/' "$S/old/DEBIAN/postinst"
sed -i 's/^\( *\)remove_account$/\1:/' "$S/old/DEBIAN/postrm"
mkdir -p "$S/old/usr/sbin" "$S/old/usr/share/man/man8"
mv "$S/old/usr/bin/tarvo-velmar" "$S/old/usr/sbin/"
zcat "$S/old$MAN" | sed 's/^\.TH TARVO-VELMAR 1/.TH TARVO-VELMAR 8/' | gzip -9n > "$S/old/usr/share/man/man8/tarvo-velmar.8.gz"
rm -r "$S/old/usr/bin" "$S/old/usr/share/man/man1"
sed -i "s|^ExecStart=$BIN|ExecStart=/usr/sbin/tarvo-velmar|" "$S/old$UNITS/tarvo-velmar-update.service"
sed -i 's/^Version: .*/Version: 0.2.0/' "$S/old/DEBIAN/control"
(cd "$S/old" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  > "$S/old/DEBIAN/md5sums"
dpkg-deb --root-owner-group -b "$S/old" "$S/old.deb" > /dev/null
dpkg -i "$S/old.deb" > "$S/dpkg.log" 2>&1
expect_eq "the old release installs" "0 installed 0.2.0" "$? $(installed)"
expect_eq "and makes no account" "" "$(account_traces)"
capture /usr/sbin/tarvo-velmar on
expect_completed "its program turns protection on" on
protected=$(sha256sum < /etc/hosts)
apt_install "$PKG"
expect_eq "apt-get upgrades it" "0 installed $version" "$? $(installed)"
expect_eq "nothing of the package is left in /usr/sbin or section 8" "" \
  "$(ls /usr/sbin/tarvo-velmar /usr/share/man/man8/tarvo-velmar.8.gz 2>/dev/null; dpkg -L tarvo-velmar | grep -E 'sbin|man8')"
expect_eq "the service runs the program in /usr/bin" "ExecStart=$BIN scheduled" \
  "$(grep ^ExecStart= $UNITS/tarvo-velmar-update.service)"
expect_eq "protection stays on" "$protected" "$(sha256sum < /etc/hosts)"
expect_eq "the upgrade makes the download's account" "$(made_account "$BY_PACKAGE")" "$(account_shape)"
dpkg -P tarvo-velmar > "$S/dpkg.log" 2>&1
expect_eq "dpkg -P succeeds" 0 "$?"
expect_true "the hosts file is as before" hosts_without_block
expect_eq "nothing is left" "" "$(leftovers)"
expect_eq "nor the account" "" "$(account_traces)"
