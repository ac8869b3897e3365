#!/bin/sh
# Installs the Debian packages of the name-lookup scenarios and benchmark
# (the lookup cache, the DNS server, dig) and of the scenarios under a real
# systemd (systemd-nspawn, the packaged dnsmasq) without starting any of them:
# during the install /usr/sbin/policy-rc.d answers 101, "action forbidden",
# to every request to start a service, in a private mount namespace so that
# nothing else on the machine sees that answer. The services of the packages
# it installed are then disabled, so that they do not start at the next boot
# either; a package that was already installed is left as it is. The
# scenarios run their own copies inside the sandbox or the container.
#
# Never fails: without root, or when a package cannot be had, it says so and
# the scenarios that need the package skip themselves.
#   tests/daemon-deps.sh [--for=WHAT] PACKAGE[=VERSION]...
# A package given with a version must be installed at that version; WHAT
# names what needs them, in what it says.
installed() {  # name[=version]
  case $1 in
    *=*) [ "$(dpkg-query -W -f='${Status} ${Version}' "${1%%=*}" 2>/dev/null)" = "install ok installed ${1#*=}" ] ;;
    *) dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed' ;;
  esac
}
what="the scenarios that run them"
case ${1:-} in --for=*) what=${1#--for=}; shift ;; esac
missing=
for p in "$@"; do
  installed "$p" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "Not installed, for $what:$missing; the scenarios that need them will be skipped"
  echo "(install them as root, without starting them, with: $0$missing)"
  exit 0
fi

helper=/usr/sbin/policy-rc.d
deny=$(mktemp) || exit 0
printf '#!/bin/sh\nexit 101\n' > "$deny" && chmod 755 "$deny"
# A bind mount needs a file to cover. A placeholder without execute bits is
# ignored by invoke-rc.d and deb-systemd-invoke outside the namespace.
placeholder=
if [ ! -e "$helper" ] && [ ! -L "$helper" ]; then
  : > "$helper" && chmod 644 "$helper" && placeholder=1
fi

echo "Installing the packages for $what with apt-get, without starting them:$missing"
DEBIAN_FRONTEND=noninteractive unshare -m sh -c '
  mount --bind "$1" "$2" && shift 2 &&
  apt-get update -o DPkg::Lock::Timeout=300 &&
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "$@"
' sh "$deny" "$helper" $missing ||
  echo "Could not install:$missing; the scenarios that need them will be skipped"

# The packages are there for the tests alone: their daemons must not start
# with the machine and change how it resolves names.
for p in $missing; do
  installed "$p" || continue
  p=${p%%=*}
  if command -v systemctl > /dev/null; then
    for unit in $(dpkg-query -L "$p" | sed -nE 's#^(/usr)?/lib/systemd/system/([^/]+\.(service|socket|path|timer))$#\2#p'); do
      systemctl --quiet disable "$unit"
    done
  fi
  for script in $(dpkg-query -L "$p" | sed -n 's#^/etc/init\.d/\([^/]*\)$#\1#p'); do
    update-rc.d "$script" disable > /dev/null
  done
done

# Remove the placeholder only if it is still the empty file put there above.
if [ -n "$placeholder" ] && [ -f "$helper" ] && [ ! -s "$helper" ] && [ ! -x "$helper" ]; then
  rm -f "$helper"
fi
rm -f "$deny"
exit 0
