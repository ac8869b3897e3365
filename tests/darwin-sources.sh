#!/usr/bin/env bash
# Every C++ source, the tests' included, checked as a Mac build compiles it,
# as far as Linux can: with clang and libc++, the build's warnings as errors,
# and the compile commands of a build configured for that (make check-macos
# configures it). Sources are checked, not linked: Debian's GoogleTest is
# built for libstdc++, and the declarations below do not match Linux's
# system calls. Every check has Darwin's widths of the file-status types
# (tests/darwin-widths): mode_t and nlink_t of 16 bits, dev_t, blksize_t and
# suseconds_t of signed 32, so that a value narrowed into them warns as it
# does on a Mac. "Darwin's headers" are Linux's with, in front of them, the
# stand-ins of tests/darwin-headers: Darwin's struct stat, the attribute
# calls in Darwin's form, the ACL calls, _NSGetExecutablePath, F_FULLFSYNC,
# ENOATTR and the file flags, each as Apple declares it.
#   1. The program's own sources with Darwin's headers, but for the Linux
#      file of what differs (src/platform/system_linux.cc), which has Linux's.
#   2. Its macOS twin, system_macos.cc, which a Linux build does not compile,
#      with Darwin's headers and __linux__ undefined.
#   3. The test sources twice: with Linux's headers, as their Linux blocks
#      need; then with Darwin's and __linux__ undefined, so that what only
#      those blocks use is unused, as it is on a Mac.
# Not caught: what Darwin's headers declare otherwise beyond the stand-ins
# (other types, missing or different declarations and macros), whether the
# Apple calls behave as the code expects, and the tests' __APPLE__ blocks,
# which only a Mac compiles (libc++ cannot be told it is on one here).
#   tests/darwin-sources.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=${1:?usage: darwin-sources.sh BUILD_DIR SOURCE_DIR}
src=$(cd "${2:?usage: darwin-sources.sh BUILD_DIR SOURCE_DIR}" && pwd)
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

widths="-isystem $src/tests/darwin-widths"
darwin="-isystem $src/tests/darwin-headers $widths"
# libc++ chooses its thread library by the system's name: name it.
not_linux="-U__linux__ -U__linux -U__gnu_linux__ -Ulinux -D_LIBCPP_HAS_THREAD_API_PTHREAD"

# The build's manifest made again first where the sources have moved since
# it was configured: only a build would do that otherwise.
ninja -C "$build" build.ninja > /dev/null || exit 1
ninja -C "$build" -t targets all > "$work/targets" || exit 1
mapfile -t objects < <(sed -n 's/^\(.*\.cc\.o\): CXX_COMPILER.*/\1/p' "$work/targets" | sort)
if (( ${#objects[@]} == 0 )); then echo "no C++ sources in $build"; exit 1; fi
# What the build generates before it compiles (the built-in list's size),
# with the build's own flags.
mapfile -t generated < <(sed -n 's/^\(cmake_object_order_depends_target_[^:]*\): phony$/\1/p' "$work/targets")
if ! ninja -C "$build" "${generated[@]}" > "$work/generated.log" 2>&1; then
  cat "$work/generated.log"; echo "FAIL: the generated sources could not be made"; exit 1
fi
ninja -C "$build" -t commands -s "${objects[@]}" > "$work/commands" || exit 1
# Each compile command checked instead of compiled: -fsyntax-only before -c.
linux_file="$src/src/platform/system_linux.cc"
while IFS= read -r command; do
  [[ $command == *" -c "* ]] || continue
  if [[ $command == *" -c $linux_file"* ]]; then
    printf '%s\n' "${command/ -c / -fsyntax-only $widths -c }"
    mac=${command//system_linux.cc/system_macos.cc}
    printf '%s\n' "${mac/ -c / -fsyntax-only $darwin $not_linux -c }"
  elif [[ $command =~ _test\.cc$ || $command == *" -c $src/src/testutil/"* ]]; then
    printf '%s\n' "${command/ -c / -fsyntax-only $widths -c }"
    printf '%s\n' "${command/ -c / -fsyntax-only $darwin $not_linux -c }"
  else
    printf '%s\n' "${command/ -c / -fsyntax-only $darwin -c }"
  fi
done < "$work/commands" > "$work/checks"

if ! grep -q 'system_macos\.cc' "$work/checks"; then echo "no compile command of $linux_file in $build"; exit 1; fi
echo "$(wc -l < "$work/checks") checks of ${#objects[@]} sources and system_macos.cc (clang, libc++, Darwin's widths and headers; the tests also with Linux's)"
cd "$build" || exit 1
xargs -a "$work/checks" -d '\n' -n 1 -P "$(nproc)" sh -c 'eval "$1"' sh
rc=$?
if (( rc != 0 )); then echo "FAIL: a source does not compile as on a Mac (above)"; exit 1; fi
echo "PASS: darwin-sources"
