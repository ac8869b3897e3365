# Harness of the scenarios that run under a real systemd (make check-systemd).
# A scenario sources this file and calls `container_enter "$@"` first; that
# re-runs the script as root in a private mount namespace and boots a
# throw-away copy of this machine in it:
#
#   1. the machine's root file system is mounted as the lower layer of an
#      overlay whose upper layer is a tmpfs, so the container sees this
#      machine's programs and packages, and every write it makes lands in the
#      tmpfs; the directories of CONTAINER_SHARE (below) are bound in at
#      their own paths, each through an overlay of its own;
#   2. the namespace gets its own tmpfs /run (systemd-nspawn keeps its state
#      under /run, which would otherwise be the machine's);
#   3. the script moves itself into cgroups of its own (one per hierarchy that
#      systemd uses), under which systemd-nspawn makes its "payload" and
#      "supervisor" cgroups, so that two containers never share them and all
#      of them can be removed afterwards;
#   4. the overlay loses /usr/sbin/policy-rc.d, if the machine has one: an
#      image may carry one that forbids every service start, and
#      deb-systemd-invoke obeys it;
#   5. systemd-nspawn --boot --register=no --keep-unit --private-network
#      --link-journal=no boots the overlay: systemd is PID 1 in it, the only
#      network is its own loopback, and nothing is registered with, or
#      written to, the machine's own service manager or journal;
#   6. the harness waits until `systemctl is-system-running` settles on
#      running or degraded and keeps that answer in BOOT_STATE, for the
#      checks that a change leaves the system as it found it.
#
# Commands run in the container through nsenter into the namespaces of its
# PID 1 (`in_container`). The container is powered off with SIGRTMIN+4 to
# its PID 1 when the scenario ends, fails or is interrupted, then its
# processes, cgroups and mounts go; the outer run then checks that the
# machine's /etc/hosts, the product's files under /etc/systemd, /var/lib and
# /run, nspawn's state in /run/systemd and the mount table are as they
# were, and that no cgroup is left.
#
# Needs root and systemd-nspawn (systemd-container, which make
# check-systemd installs); skips with status 77 otherwise. The scenario's own
# files live in $S, a tmpfs of the private namespace; the container's root,
# as the harness sees it, is $ROOT. CONTAINER_SHARE, exported before
# container_enter, names directories (a build tree, the sources) that the
# container must see at their own paths, writable but private to it, on
# any file system and under any directory but those the container mounts
# for itself (/dev, /proc, /sys, /run).

source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"

NSPAWN=$(command -v systemd-nspawn || true)
readonly CONTAINER_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
BOOT_STATE=
LEADER=
NSPAWN_PID=
CGROUPS=()       # the private cgroup directories, one per hierarchy
HOME_CGROUPS=()  # the cgroup.procs files the script came from, in the same order

# What of the machine a container could reach if it leaked: printed before
# and after, and compared.
machine_state() {
  sha256sum /etc/hosts
  find /etc/systemd /var/lib/systemd /var/lib/tarvo-velmar -name '*tarvo*' 2>/dev/null | sort
  # Where systemd-nspawn keeps a container's state and registration.
  find /run/systemd/nspawn /run/systemd/machines /run/*tarvo* 2>/dev/null | sort
  findmnt -rn -o TARGET | sort
}

container_enter() {
  if [[ -n "${TARVO_CONTAINER_OUTER_NS:-}" ]]; then
    if [[ "$(readlink /proc/self/ns/mnt)" == "$TARVO_CONTAINER_OUTER_NS" ]]; then
      echo "FAIL: $E2E_NAME: not inside a private mount namespace"; exit 1
    fi
    container_setup
    return
  fi
  [[ $(id -u) == 0 ]] || skip "needs root (a private mount namespace and a container)"
  [[ -n $NSPAWN ]] || skip "systemd-nspawn is not installed (as root: make check-systemd installs systemd-container)"
  [[ -d /sys/fs/cgroup ]] || skip "no cgroup file system to run a container in"
  unshare -m true 2>/dev/null || skip "unshare -m is not permitted here"
  local before after rc=0
  before=$(machine_state)
  S=$(mktemp -d /tmp/tarvo-systemd-XXXXXX)
  export E2E_SCRATCH=$S TARVO_CONTAINER_CGROUP=tarvo-systemd-$$
  TARVO_CONTAINER_OUTER_NS=$(readlink /proc/self/ns/mnt) unshare -m bash "$0" "$@" &
  local inner=$!
  # An interrupt goes to the inner run, which tears its container down.
  trap 'kill -TERM $inner 2>/dev/null' INT TERM HUP
  while kill -0 $inner 2>/dev/null; do wait $inner; rc=$?; done
  trap - INT TERM HUP
  if ! remove_cgroups "$TARVO_CONTAINER_CGROUP"; then
    echo "FAIL: $E2E_NAME: the container's cgroups were left behind"
    rc=1
  fi
  rmdir "$S" 2>/dev/null
  after=$(machine_state)
  if [[ "$before" != "$after" ]]; then
    echo "FAIL: $E2E_NAME changed the machine:"
    diff <(echo "$before") <(echo "$after") | sed 's/^/  /'
    rc=1
  fi
  exit $rc
}

# The cgroup hierarchies that systemd-nspawn places a container in: the
# unified one, and on a hybrid or legacy layout the named systemd one. Each
# line: the hierarchy's mount point, then the script's cgroup in it.
cgroup_hierarchies() {
  if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
    echo "/sys/fs/cgroup $(sed -n 's/^0:://p' /proc/self/cgroup)"
    return
  fi
  [[ -d /sys/fs/cgroup/systemd ]] &&
    echo "/sys/fs/cgroup/systemd $(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)"
  [[ $(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null) == cgroup2fs ]] &&
    echo "/sys/fs/cgroup/unified $(sed -n 's/^0:://p' /proc/self/cgroup)"
}

# remove_cgroups name: kills what is left in every cgroup of that name (and
# below it) and removes them, deepest first. Fails if it found any.
remove_cgroups() {
  local found=() mount dir procs i
  while read -r mount _; do
    while IFS= read -r dir; do found+=("$dir"); done < <(find "$mount" -maxdepth 4 -type d -name "$1" 2>/dev/null)
  done < <(cgroup_hierarchies)
  (( ${#found[@]} > 0 )) || return 0
  for dir in "${found[@]}"; do
    for i in $(seq 50); do
      procs=$(find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null)
      [[ -z $procs ]] && break
      kill -KILL $procs 2>/dev/null
      sleep 0.1
    done
    find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  return 1
}

container_setup() {
  set -u
  S=$E2E_SCRATCH
  ROOT=$S/root
  trap container_teardown EXIT
  trap 'exit 130' INT TERM HUP
  mount --make-rprivate / &&
    mount -t tmpfs -o mode=755 tarvo-container "$S" &&
    mkdir "$S/upper" "$S/overlay-work" "$ROOT" "$S/work" &&
    mount -t overlay tarvo-container-root -o "lowerdir=/,upperdir=$S/upper,workdir=$S/overlay-work" "$ROOT" &&
    mount -t tmpfs -o mode=755 tarvo-container-run /run &&
    [[ /var/run -ef /run ]] || { echo "FAIL: $E2E_NAME: the overlay and private /run could not be made"; exit 1; }
  # The directories the scenario names (the sources, a build tree) are seen
  # in the container at their own paths, wherever they lie: the overlay of /
  # holds only the root file system, and the container mounts its own /tmp
  # and /run. Each is bound in by systemd-nspawn, which makes these mounts
  # after its own, from an overlay of its own that keeps the container's
  # writes private.
  local dir i=0
  SHARE_BINDS=()
  for dir in $(outermost ${CONTAINER_SHARE:-}); do
    i=$((i + 1))
    mkdir -p "$S/share/$i/upper" "$S/share/$i/work" "$S/share/$i/tree" &&
      mount -t overlay tarvo-container-share -o "lowerdir=$dir,upperdir=$S/share/$i/upper,workdir=$S/share/$i/work" "$S/share/$i/tree" ||
      { echo "FAIL: $E2E_NAME: $dir could not be shown to the container"; exit 1; }
    SHARE_BINDS+=("--bind=$S/share/$i/tree:$dir")
  done
  # A fresh regular file, as the tool expects and the scenarios compare.
  rm -f "$ROOT/etc/hosts" "$ROOT/usr/sbin/policy-rc.d"
  printf '%s' "$USER_HOSTS" > "$ROOT/etc/hosts"
  chmod 644 "$ROOT/etc/hosts"

  local mount home
  while read -r mount home; do
    mkdir "$mount$home/$TARVO_CONTAINER_CGROUP" || { echo "FAIL: $E2E_NAME: a cgroup of its own"; exit 1; }
    CGROUPS+=("$mount$home/$TARVO_CONTAINER_CGROUP")
    HOME_CGROUPS+=("$mount$home/cgroup.procs")
    echo $BASHPID > "$mount$home/$TARVO_CONTAINER_CGROUP/cgroup.procs" ||
      { echo "FAIL: $E2E_NAME: could not enter its own cgroup"; exit 1; }
  done < <(cgroup_hierarchies)

  "$NSPAWN" --quiet --boot --register=no --keep-unit --private-network --link-journal=no \
    "${SHARE_BINDS[@]}" --directory="$ROOT" < /dev/null > "$S/console.log" 2>&1 &
  NSPAWN_PID=$!
  local i child state
  for i in $(seq 300); do
    for child in $(pgrep -P "$NSPAWN_PID"); do
      [[ $(cat "/proc/$child/comm" 2>/dev/null) == systemd ]] && LEADER=$child
    done
    [[ -n $LEADER ]] && break
    kill -0 "$NSPAWN_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $LEADER ]]; then
    echo "SKIP: $E2E_NAME: systemd-nspawn could not boot a container here:"
    tail -n 5 "$S/console.log" | sed 's/^/  /'
    exit $E2E_SKIP
  fi
  for i in $(seq 600); do
    state=$(in_container systemctl is-system-running 2>/dev/null)
    [[ $state == running || $state == degraded ]] && break
    sleep 0.2
  done
  if [[ $state != running && $state != degraded ]]; then
    echo "FAIL: $E2E_NAME: the container's systemd did not settle (it says \"$state\")"
    in_container systemctl list-jobs --no-pager 2>&1 | head -n 10 | sed 's/^/  /'
    exit 1
  fi
  BOOT_STATE=$state
  echo "  (booted; systemd says $BOOT_STATE)"
}

container_teardown() {
  local rc=$? i pid
  trap - EXIT INT TERM HUP
  for pid in "${DAEMON_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  if [[ -n $NSPAWN_PID ]]; then
    [[ -n $LEADER ]] && kill -s RTMIN+4 "$LEADER" 2>/dev/null
    for i in $(seq 300); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$NSPAWN_PID" 2>/dev/null; then
      echo "  (the container did not power off in 30 s: killed)"
      [[ -n $LEADER ]] && kill -KILL "$LEADER" 2>/dev/null
      sleep 1
      kill -KILL "$NSPAWN_PID" 2>/dev/null
    fi
    wait "$NSPAWN_PID" 2>/dev/null
  fi
  for pid in "${DAEMON_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  # Back to where the script came from, so that its own cgroups can go.
  for i in "${!CGROUPS[@]}"; do echo $BASHPID > "${HOME_CGROUPS[$i]}" 2>/dev/null; done
  remove_cgroups "$TARVO_CONTAINER_CGROUP"
  umount -R "$ROOT" 2>/dev/null || umount -R -l "$ROOT" 2>/dev/null
  umount /run 2>/dev/null
  cd / && umount "$S" 2>/dev/null
  scenario_verdict "$rc"
}

# ---- inside the container ------------------------------------------------

# in_container command...: runs the command as root in the container, with
# a plain environment; its status is the command's.
in_container() {
  nsenter --all --target "$LEADER" -- env -i PATH=$CONTAINER_PATH LANG=C.UTF-8 "$@"
}

# in_container_bg log command...: the same in the background, its output in
# log; stopped with the container.
in_container_bg() {
  local log=$1; shift
  in_container "$@" > "$log" 2>&1 &
  DAEMON_PIDS+=($!)
}

# copy_in file path [mode]: the file as path in the container.
copy_in() {
  in_container install -m "${3:-644}" /dev/stdin "$2" < "$1"
}

# capture_in command...: capture (lib.sh) of a command in the container.
capture_in() { capture in_container "$@"; }

# ---- systemd's view ------------------------------------------------------

system_state() { in_container systemctl is-system-running 2>/dev/null; }
# unit_prop unit property: one property's value.
unit_prop() { in_container systemctl show -P "$2" "$1" 2>/dev/null; }
# Every unit of the product that systemd still has loaded, with its states.
loaded_units() { in_container systemctl list-units --all --plain --no-legend 'tarvo-velmar*' 2>/dev/null; }
# expect_state name: systemd says what it said after booting.
expect_state() {
  local now; now=$(system_state)
  if [[ $now == "$BOOT_STATE" ]]; then pass "$1"; else
    failed "$1" "systemd says \"$now\", after booting \"$BOOT_STATE\"" \
      "$(in_container systemctl --failed --plain --no-legend 2>&1)"
  fi
}
# wait_inactive unit: until the unit is neither activating nor active (30 s).
wait_inactive() {
  local i
  for i in $(seq 300); do
    case $(unit_prop "$1" ActiveState) in activating | deactivating | reloading) sleep 0.1 ;; *) return 0 ;; esac
  done
  return 1
}

# ---- the package ---------------------------------------------------------

# package_path pkg name: where the package puts a program of that name, in
# a bin directory (the program: package_path pkg tarvo-velmar).
package_path() {
  dpkg-deb -c "$1" | awk -v name="$2" '{ p = $NF; n = split(p, parts, "/") }
    parts[n] == name && parts[n - 1] ~ /bin$/ { sub(/^\./, "", p); print p }'
}
# install_package pkg: dpkg -i of the package in the container; sets RC,
# OUT and ERR.
install_package() {
  copy_in "$1" /root/tarvo-velmar.deb &&
    capture_in dpkg -i /root/tarvo-velmar.deb
}

# ---- the product in the container ----------------------------------------

# The lines of the container's user and group databases that name the
# download's account (ACCOUNT, lib.sh), and its shape there (account_shape).
container_account() { in_container grep -h "^$ACCOUNT:" /etc/passwd /etc/group /etc/shadow /etc/gshadow; }
container_account_shape() { account_shape in_container; }

readonly TIMER=tarvo-velmar-update.timer
readonly SERVICE=tarvo-velmar-update.service
readonly PATH_UNIT=tarvo-velmar-dnsmasq.path
readonly STAMP=/var/lib/systemd/timers/stamp-$TIMER

# tool action: the installed program ($BIN) run as root; sets RC, OUT, ERR.
tool() { capture_in "$BIN" "$1"; }
container_hosts() { in_container cat /etc/hosts; echo x; }
expect_plain_hosts() { expect_eq "$1" "${USER_HOSTS}x" "$(container_hosts)"; }

# expect_timer_waits name: the timer waits for the day's run, at a random
# moment of its first hour (RandomizedDelaySec=1h), and has not fired.
expect_timer_waits() {
  local next midnight delay
  # In microseconds, which systemctl does not print.
  next=$(in_container busctl get-property org.freedesktop.systemd1 \
    /org/freedesktop/systemd1/unit/tarvo_2dvelmar_2dupdate_2etimer \
    org.freedesktop.systemd1.Timer NextElapseUSecRealtime | sed -n 's/^t //p')
  midnight=$(in_container date -d 'tomorrow 00:00' +%s)000000
  delay=$(( ${next:-0} - midnight ))
  expect_true "$1 waits until $(date -u -d "@$(( ${next:-0} / 1000000 ))" +%FT%TZ), after the plain daily time and within its hour" \
    test "$delay" -gt 0 -a "$delay" -lt 3600000000
  expect_eq "$1 has not fired" "active|0" \
    "$(unit_prop "$TIMER" ActiveState)|$(unit_prop "$SERVICE" ExecMainStartTimestampMonotonic)"
}

# fail_update: the daily job run now, with no list server to reach: it
# fails, and systemd keeps it failed.
fail_update() {
  in_container systemctl start "$SERVICE" > /dev/null 2>&1
  expect_eq "a failed update leaves the service failed" failed "$(unit_prop "$SERVICE" ActiveState)"
}

# age_stamp: the timer's stamp as a later installation would find it, its
# last run days ago (a stamp left behind makes that timer fire at once).
age_stamp() { in_container touch -d '3 days ago' "$STAMP"; }
