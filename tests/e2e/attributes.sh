#!/usr/bin/env bash
# What the hosts file carries besides its content: its extended attributes,
# kept through every rewrite, but not a file capability nor the access list
# its directory's defaults would give a new file; its owner, group, mode and
# access list, kept also by the daily job with only its own capabilities when
# the file belongs to another user; and the flags that protect it against
# changes, which stop a run that would write it before it writes anything.
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

DATA=/var/lib/tarvo-velmar/data
SERVICE=tarvo-velmar-update.service
UNIT=$S/units/$SERVICE
mkdir -p "$S/units"
sed "s|^ExecStart=@TARVO_SBINDIR@/tarvo-velmar |ExecStart=$BIN |" "$SRC/dist/$SERVICE.in" > "$UNIT"

for tool in setfattr getfattr setfacl getfacl chattr; do
  command -v "$tool" > /dev/null || { failed "$tool is installed (make test installs it)"; exit 1; }
done

# The hosts file's extended attributes, one "name=value" (hex) a line.
attributes() { getfattr -d -m - -e hex --absolute-names /etc/hosts 2> /dev/null | sed '1d;/^$/d' | sort; }
owner_and_mode() { stat -c '%u:%g %a' /etc/hosts; }
# as_unit action: runs the tool as the daily job would, with only its
# capabilities (tests/e2e/as_unit.sh); sets OUT, ERR, RC like run.
as_unit() { capture unshare -m bash "$SRC/tests/e2e/as_unit.sh" "$UNIT" -- "$BIN" "$@"; }
readonly REFUSED=$'Tarvo Velmar: archivo protegido contra cambios: /etc/hosts\n'

echo "extended attributes"
setfattr -n user.origen -v instalador /etc/hosts
setfattr -n trusted.nota -v revisado /etc/hosts
before=$(attributes)
for action in on off; do
  run -- "$action"
  expect_completed "$action" "$action"
  expect_eq "$action keeps every attribute" "$before" "$(attributes)"
done

echo "a file capability, and the directory's default access list"
# A new file in /etc would get its default list, which names nobody; the
# hosts file has none of its own, and no program may run from it.
chown 0:4 /etc/hosts && chmod 664 /etc/hosts
setfacl -d -m u:nobody:rw /etc
setfattr -n security.capability -v 0sAQAAAgAEAAAAAAAAAAAAAAAAAAA= /etc/hosts
nobody_cannot_write() { ! setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ': >> /etc/hosts' 2> /dev/null; }
no_capability() { ! getfattr -n security.capability /etc/hosts > /dev/null 2>&1; }
for action in on off; do
  run -- "$action"
  expect_completed "$action" "$action"
  expect_eq "$action gives the hosts file no access list" "" "$(getfacl -cps /etc/hosts)"
  expect_true "$action: nobody cannot write to it" nobody_cannot_write
  expect_true "$action carries no file capability" no_capability
done
setfacl -k /etc && chown 0:0 /etc/hosts && chmod 644 /etc/hosts

echo "a hosts file of another user, rewritten with the daily job's capabilities alone"
chown 65534:65534 /etc/hosts && chmod 664 /etc/hosts && setfacl -m g:4:r /etc/hosts
acl=$(getfacl -cpn /etc/hosts)
# The job may not set a trusted attribute (CAP_SYS_ADMIN): it is left behind.
kept=$(attributes | grep -v '^trusted\.')
for action in on off; do
  as_unit "$action"
  expect_completed "$action" "$action"
  expect_eq "$action keeps owner, group and mode" "65534:65534 664" "$(owner_and_mode)"
  expect_eq "$action keeps the access list" "$acl" "$(getfacl -cpn /etc/hosts)"
  expect_eq "$action keeps the attributes it may set" "$kept" "$(attributes)"
done
expect_true "the block was written and taken out again" hosts_without_block

echo "an immutable or append-only hosts file"
setfacl -b /etc/hosts && setfattr -x user.origen /etc/hosts && chown 0:0 /etc/hosts && chmod 644 /etc/hosts
# Where the scratch /etc (a tmpfs) keeps no file flags, it becomes a copy on
# a small ext4 file system on a loop device.
lockable() { chattr +i /etc/hosts 2> /dev/null && chattr -i /etc/hosts; }
if ! lockable; then
  truncate -s 64M "$S/etc.img" && mkfs.ext4 -q -F "$S/etc.img" > /dev/null 2>&1 && mkdir -p "$S/ext4" &&
    mount -o loop "$S/etc.img" "$S/ext4" 2> /dev/null && cp -a /etc/. "$S/ext4/" && mount --bind "$S/ext4" /etc
fi
if ! lockable; then
  skip "neither the scratch /etc nor an ext4 image on a loop device keeps file flags here"
fi
for flag in i a; do
  rm -f "$DATA/hosts.before-tarvo"
  chattr +$flag /etc/hosts
  before=$(sha256sum < /etc/hosts)
  run -- on
  expect_run "on refuses a +$flag hosts file" 1 "" "$REFUSED"
  expect_true "before the backup" bash -c "! test -e $DATA/hosts.before-tarvo"
  expect_eq "the hosts file is untouched" "$before" "$(sha256sum < /etc/hosts)"
  run -- off
  expect_completed "off, with no block to take out, writes nothing and succeeds" off
  chattr -$flag /etc/hosts
done

run -- on
chattr +i /etc/hosts
before=$(sha256sum < /etc/hosts)
run -- off
expect_run "off refuses to take the block out of an immutable file" 1 "" "$REFUSED"
start_list_server
make_list "$S/list.txt" 12000 bloqueada
serve_body "$S/list.txt"
run -- update
expect_run "update refuses to rebuild its block" 1 "" \
  "${REFUSED}Se conserva la protección y la última lista válida disponible."$'\n'
expect_true "before the list is stored or the record written" \
  bash -c "! test -e $DATA/hosts.txt -o -e $DATA/status.json"
expect_eq "the hosts file is untouched" "$before" "$(sha256sum < /etc/hosts)"
chattr -i /etc/hosts
run -- update
expect_completed "unlocked, update goes through" update
