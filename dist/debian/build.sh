#!/usr/bin/env bash
# Builds the Debian package from a build directory configured for /usr
# (make deb does that): a staged `cmake --install` of the same rules as
# `make install`, the control files that CMake filled in, the libraries the
# program links as dpkg-shlibdeps finds them, and dpkg-deb. The package is
# written to OUTPUT_DIR under Debian's name for it,
# tarvo-velmar_<version>_<architecture>.deb, whose path goes to standard
# output; the version is the build's (a placeholder build's ends in ~nohost).
#   dist/debian/build.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail

usage="usage: build.sh BUILD_DIR OUTPUT_DIR"
build=$(realpath "${1:?$usage}")
outdir=${2:?$usage}
# VERSION, RELEASE_DATE, MAINTAINER, PREFIX, SOURCE_DIR
source "$build/debian/package.env"
arch=$(dpkg --print-architecture)
out=$outdir/tarvo-velmar_${VERSION}_$arch.deb
if [[ $PREFIX != /usr ]]; then
  echo "build.sh: $build is configured for the prefix $PREFIX; a package installs under /usr" >&2
  exit 1
fi

stage=$build/deb-root
work=$build/deb-work
rm -rf "$stage" "$work"
mkdir -p "$stage" "$work/debian"
umask 022

DESTDIR=$stage cmake --install "$build" > "$work/install.log"
# As Debian's own tools strip: no debugging symbols, no notes or comments.
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$stage$PREFIX/bin/tarvo-velmar"
gzip -9n "$stage$PREFIX/share/man/man1/tarvo-velmar.1"

doc=$stage$PREFIX/share/doc/tarvo-velmar
install -d "$doc"
install -m 644 "$build/debian/copyright" "$doc/copyright"
# The README and the guides it points to, at the same relative paths,
# compressed as Debian's tools compress documentation over 4 kB.
install -m 644 "$SOURCE_DIR/README.md" "$doc/README.md"
install -d "$doc/docs"
install -m 644 "$SOURCE_DIR"/docs/*.md "$doc/docs/"
find "$doc" -name '*.md' -size +4k -exec gzip -9n {} +
install -D -m 644 "$build/debian/lintian-overrides" "$stage$PREFIX/share/lintian/overrides/tarvo-velmar"
printf 'tarvo-velmar (%s) unstable; urgency=medium\n\n  * Version %s.\n\n -- %s  %s\n' \
  "$VERSION" "$VERSION" "$MAINTAINER" "$(LC_ALL=C date -R -u -d "$RELEASE_DATE 12:00 UTC")" |
  gzip -9n > "$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"

install -d "$stage/DEBIAN"
for script in postinst prerm postrm; do
  install -m 755 "$build/debian/$script" "$stage/DEBIAN/$script"
done

# The libraries the program links, with the versions it needs; then the
# packages that the control file names itself (libcurl4 among them: the
# download may load it at run time, where dpkg-shlibdeps cannot see it).
printf 'Source: tarvo-velmar\n\nPackage: tarvo-velmar\nArchitecture: any\n' > "$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O "$stage$PREFIX/bin/tarvo-velmar" | sed -n 's/^shlibs:Depends=//p')
depends=$shlibs
IFS=',' read -ra named <<< "$(sed -n 's/^Depends: //p' "$build/debian/control")"
for dep in "${named[@]}"; do
  dep=$(echo "$dep" | xargs)
  name=${dep%% *}
  if ! grep -Eq "(^|, )$name( |,|$)" <<< "$depends"; then depends=${depends:+$depends, }$dep; fi
done

find "$stage" -type d -exec chmod 755 {} +
size=$(du -sk --apparent-size --exclude=DEBIAN "$stage" | cut -f1)
awk -v arch="$arch" -v size="$size" -v depends="$depends" '
  /^Depends: / { print "Depends: " depends; next }
  { print }
  /^Version: / { print "Architecture: " arch }
  /^Maintainer: / { print "Installed-Size: " size }
' "$build/debian/control" > "$stage/DEBIAN/control"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  > "$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

mkdir -p "$outdir"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" > /dev/null
{
  echo "$out:"
  dpkg-deb --field "$out" Package Version Architecture Installed-Size Depends Recommends Suggests |
    sed 's/^/  /'
  dpkg-deb --contents "$out" | awk '$NF !~ /\/$/ {print "  " $1, $NF}'
} >&2
echo "$out"
