#!/usr/bin/env bash
# Checks a package with lintian, which warns when it runs as root. make deb
# runs as root (dpkg-deb must record root as the owner of every file), so:
#   - as an ordinary user, lintian runs as it is;
#   - as root reached through sudo (or doas), it runs as the user who asked,
#     on a copy of the package in a private directory of that user's;
#   - as root with no such user (a root shell, CI), it runs as root, saying
#     why. It checks the package this build has just made, and no account is
#     made for it: one that no one owns would be one more to keep.
#   dist/debian/lint.sh PACKAGE
set -euo pipefail
package=${1:?usage: lint.sh PACKAGE}
checks=(--fail-on error)

if [[ $(id -u) != 0 ]]; then
  exec lintian "${checks[@]}" "$package"
fi

user=${SUDO_USER:-${DOAS_USER:-}}
uid=
if [[ -n $user ]]; then uid=$(id -u "$user" 2>/dev/null || true); fi
if [[ -z $uid || $uid == 0 ]]; then
  echo "lintian runs as root: no ordinary user asked for root here through sudo or doas"
  exec lintian --allow-root "${checks[@]}" "$package"
fi

as_user=(setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups
         env HOME="$(getent passwd "$user" | cut -d: -f6)")
dir=$(env -u TMPDIR "${as_user[@]}" mktemp -d -t tarvo-lintian.XXXXXX)
trap 'rm -rf "$dir"' EXIT
install -m 644 "$package" "$dir/"
echo "lintian runs as $user"
"${as_user[@]}" TMPDIR="$dir" lintian "${checks[@]}" "$dir/$(basename "$package")"
