#!/usr/bin/env bash
# Every C++ source, the tests' included, checked as a Mac build compiles it,
# as far as Linux can: with clang and libc++, the build's warnings as errors,
# and the compile commands of a build configured for that (make check-macos
# configures it). Sources are checked, not linked: Debian's GoogleTest is
# built for libstdc++, and the widths below do not match Linux's system calls.
#   1. Every source, with Darwin's widths of the file-status types
#      (tests/darwin-widths): mode_t and nlink_t of 16 bits, dev_t, blksize_t
#      and suseconds_t of signed 32, so that a value narrowed into them warns
#      as it does on a Mac.
#   2. The test sources again as on a system that is not Linux, __linux__
#      undefined: what only the Linux tests' blocks use is then unused, as it
#      is on a Mac. (The program's own sources name each platform, and
#      refuse any other, so they are not checked this way.)
# Not caught: what Darwin's headers declare otherwise (other types, missing or
# different declarations and macros), and code under __APPLE__, which only a
# Mac compiles.
#   tests/darwin-sources.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

build=${1:?usage: darwin-sources.sh BUILD_DIR SOURCE_DIR}
src=$(cd "${2:?usage: darwin-sources.sh BUILD_DIR SOURCE_DIR}" && pwd)
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

widths="-isystem $src/tests/darwin-widths"
# libc++ chooses its thread library by the system's name: name it.
not_linux="-U__linux__ -U__linux -U__gnu_linux__ -Ulinux -D_LIBCPP_HAS_THREAD_API_PTHREAD"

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
while IFS= read -r command; do
  [[ $command == *" -c "* ]] || continue
  printf '%s\n' "${command/ -c / -fsyntax-only $widths -c }"
  if [[ $command =~ _test\.cc$ || $command == *" -c $src/src/testutil/"* ]]; then
    printf '%s\n' "${command/ -c / -fsyntax-only $widths $not_linux -c }"
  fi
done < "$work/commands" > "$work/checks"

echo "$(wc -l < "$work/checks") checks of ${#objects[@]} sources (clang, libc++, Darwin's widths; the tests also without __linux__)"
cd "$build" || exit 1
xargs -a "$work/checks" -d '\n' -n 1 -P "$(nproc)" sh -c 'eval "$1"' sh
rc=$?
if (( rc != 0 )); then echo "FAIL: a source does not compile as on a Mac (above)"; exit 1; fi
echo "PASS: darwin-sources"
