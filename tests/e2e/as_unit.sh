#!/usr/bin/env bash
# Runs a command under the restrictions that a systemd service unit puts on
# its process, as far as they can be built without systemd, for the
# end-to-end scenarios (systemd is not PID 1 in every test machine):
#   unshare -m bash as_unit.sh UNIT-FILE [--writable PATH]... -- COMMAND...
# From the unit it takes
#   - CapabilityBoundingSet=: the bounding set (setpriv --bounding-set), and
#     no inheritable capabilities;
#   - NoNewPrivileges=yes: setpriv --no-new-privs;
#   - ProtectSystem=strict with ReadWritePaths= and StateDirectory= (made as
#     systemd makes it, with StateDirectoryMode=): every mount read-only but
#     those paths, each a mount of its own as under systemd (unless it lies
#     inside another); /dev, /proc and /sys stay as they are;
#   - UMask=.
# PrivateTmp= is not built: /tmp stays read-only like the rest, which is
# stricter. --writable adds a path that the unit does not name. The system
# call filter, the socket families and MemoryDenyWriteExecute= cannot be
# enforced here; the caller checks them from a trace of the command.
# It must run in a mount namespace of its own: every mount it changes is
# that namespace's.
set -euo pipefail

unit=${1:?usage: as_unit.sh UNIT-FILE [--writable PATH]... -- COMMAND...}
shift
writable=()
while [[ $# -gt 0 && $1 != -- ]]; do
  [[ $1 == --writable ]] || { echo "as_unit.sh: unknown option $1" >&2; exit 2; }
  writable+=("$2")
  shift 2
done
shift

if [[ "$(readlink /proc/self/ns/mnt)" == "$(readlink /proc/1/ns/mnt)" ]]; then
  echo "as_unit.sh: not inside a mount namespace of its own" >&2
  exit 1
fi

setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }

[[ $(setting ProtectSystem) == strict ]] || { echo "as_unit.sh: the unit has no ProtectSystem=strict" >&2; exit 1; }
read -ra rw <<< "$(setting ReadWritePaths)"
state=$(setting StateDirectory)
if [[ -n $state ]]; then
  mode=$(setting StateDirectoryMode)
  install -d -m "${mode:-0755}" -o root -g root "/var/lib/$state"
  rw+=("/var/lib/$state")
fi
rw+=("${writable[@]}")

bounding=-all
for cap in $(setting CapabilityBoundingSet); do
  cap=${cap#CAP_}
  bounding+=",+${cap,,}"
done
privs=()
[[ $(setting NoNewPrivileges) == yes ]] && privs+=(--no-new-privs)

# inside() path: whether path lies inside another of the writable paths.
inside() {
  local other
  for other in "${rw[@]}"; do [[ $1 == "$other"/* ]] && return 0; done
  return 1
}
for path in "${rw[@]}"; do inside "$path" || mount --bind "$path" "$path"; done
while read -r target; do
  target=$(printf '%b' "$target")
  case $target in /dev | /dev/* | /proc | /proc/* | /sys | /sys/*) continue ;; esac
  for path in "${rw[@]}"; do [[ $target == "$path" || $target == "$path"/* ]] && continue 2; done
  # A mount hidden under a later one is out of reach anyway.
  mountpoint -q "$target" || continue
  mount -o remount,bind,ro "$target"
done < <(findmnt -rn -o TARGET)

umask "$(setting UMask)"
exec setpriv --bounding-set "$bounding" --inh-caps -all "${privs[@]}" -- "$@"
