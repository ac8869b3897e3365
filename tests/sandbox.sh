# The sandbox that the end-to-end scenarios, `make try` and the process
# benchmarks run the real binary in. Call mount_sandbox as root, first thing
# inside a fresh private mount and network namespace (unshare -m -n):
#   - /etc becomes a scratch copy, so the tool's rename into /etc stays private;
#   - /var/lib becomes an empty root-owned tmpfs, whose ancestors pass the data
#     directory's ownership walk;
#   - the loopback interface comes up;
#   - /etc/hosts is a fresh regular file holding the given content.
# It fails, having written nothing to /etc, unless all of that stands.
mount_sandbox() {  # scratch-dir hosts-content
  local scratch=$1
  mount --make-rprivate / &&
    mount -t tmpfs -o mode=755 tarvo-scratch "$scratch" &&
    cp -a /etc "$scratch/etc" &&
    mount --bind "$scratch/etc" /etc &&
    mount -t tmpfs -o mode=755 tarvo-varlib /var/lib &&
    ip link set lo up &&
    [[ /etc -ef "$scratch/etc" ]] && mountpoint -q /var/lib || return 1
  # A fresh regular file: writing through a link could reach outside the copy.
  rm -f /etc/hosts && printf '%s' "$2" > /etc/hosts && chmod 644 /etc/hosts
}
