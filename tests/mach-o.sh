#!/usr/bin/env bash
# The built-in list as a Mac build assembles it: src/formats/builtin_list.S
# assembled for arm64 and x86_64 macOS, each result checked to be a Mach-O
# object for that processor whose external symbols _tarvo_builtin_list and
# _tarvo_builtin_list_end (the names the C++ side's tarvo_builtin_list and
# tarvo_builtin_list_end take on Darwin) lie in the __TEXT,__const section
# and enclose exactly the bytes of data/hosts.txt.
#   tests/mach-o.sh CLANG SOURCE_DIR
set -uo pipefail

clang=${1:?usage: mach-o.sh CLANG SOURCE_DIR}
src=$(cd "${2:?usage: mach-o.sh CLANG SOURCE_DIR}" && pwd)
list=$src/data/hosts.txt
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT

# Reads a Mach-O object; prints its processor type, the section of each of
# the two symbols, the distance between them and whether the bytes between
# them are the list's.
read_mach_o() {  # object list
  perl -e '
    use strict; use warnings;
    my ($object, $list) = @ARGV;
    sub slurp { open(my $f, "<:raw", $_[0]) or die "$_[0]: $!\n"; local $/; my $d = <$f>; return $d; }
    my $o = slurp($object);
    my ($magic, $cpu, $sub, $type, $ncmds) = unpack("V5", $o);
    die "not a 64-bit Mach-O file (magic " . sprintf("%08x", $magic) . ")\n" unless $magic == 0xfeedfacf;
    die "not an object file (type $type)\n" unless $type == 1;
    my ($at, @sections, $symoff, $nsyms, $stroff) = (32);
    for (1 .. $ncmds) {
      my ($cmd, $size) = unpack("V2", substr($o, $at, 8));
      if ($cmd == 0x19) {  # LC_SEGMENT_64 and its sections
        my $nsects = unpack("V", substr($o, $at + 64, 4));
        for my $i (0 .. $nsects - 1) {
          my ($sect, $seg, $addr, $sz, $off) = unpack("Z16 Z16 Q< Q< V", substr($o, $at + 72 + 80 * $i, 80));
          push @sections, { name => "$seg,$sect", addr => $addr, offset => $off };
        }
      } elsif ($cmd == 0x2) {  # LC_SYMTAB
        ($symoff, $nsyms, $stroff) = unpack("V3", substr($o, $at + 8, 12));
      }
      $at += $size;
    }
    die "no symbol table\n" unless defined $symoff;
    my %symbols;
    for my $i (0 .. $nsyms - 1) {
      my ($strx, $ntype, $nsect, $desc, $value) = unpack("V C C v Q<", substr($o, $symoff + 16 * $i, 16));
      my $name = unpack("Z*", substr($o, $stroff + $strx));
      # External (N_EXT) and defined in a section (N_SECT).
      $symbols{$name} = [$nsect, $value] if ($ntype & 0x01) && ($ntype & 0x0e) == 0x0e;
    }
    printf "cpu %08x\n", $cpu;
    for my $name ("_tarvo_builtin_list", "_tarvo_builtin_list_end") {
      my $s = $symbols{$name} or die "no external symbol $name\n";
      printf "%s %s\n", $name, $sections[$s->[0] - 1]{name};
    }
    my ($begin, $end) = map { $symbols{$_} } ("_tarvo_builtin_list", "_tarvo_builtin_list_end");
    printf "%d bytes between them\n", $end->[1] - $begin->[1];
    my $section = $sections[$begin->[0] - 1];
    my $bytes = substr($o, $section->{offset} + $begin->[1] - $section->{addr}, $end->[1] - $begin->[1]);
    print $bytes eq slurp($list) ? "the list\n" : "not the list\n";
  ' "$1" "$2"
}

failures=0
size=$(wc -c < "$list" | tr -d ' ')
for target in arm64-apple-macos:0100000c x86_64-apple-macos:01000007; do
  triple=${target%%:*} cpu=${target##*:}
  object=$out/$triple.o
  if ! "$clang" -target "$triple" -c "$src/src/formats/builtin_list.S" \
      "-DTARVO_BUILTIN_LIST=\"$list\"" -o "$object"; then
    echo "FAIL: builtin_list.S does not assemble for $triple"
    failures=$((failures + 1))
    continue
  fi
  want="cpu $cpu
_tarvo_builtin_list __TEXT,__const
_tarvo_builtin_list_end __TEXT,__const
$size bytes between them
the list"
  got=$(read_mach_o "$object" "$list" 2>&1)
  if [[ "$got" == "$want" ]]; then
    echo "PASS: builtin_list.S assembled for $triple: a Mach-O object holding the list"
  else
    echo "FAIL: builtin_list.S assembled for $triple"
    diff <(echo "$want") <(echo "$got") | sed 's/^/       /'
    failures=$((failures + 1))
  fi
done
exit $(( failures > 0 ))
