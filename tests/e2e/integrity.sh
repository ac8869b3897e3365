#!/usr/bin/env bash
# The hosts file shared with other programs and runs that do not end well:
# lines appended after the block or while a run writes; every write a new
# file renamed over the old one; the file's owner, group and access list,
# runs stopped part way, closed standard streams, a reader that went away, a
# file-size limit, and memory running out.
source "$(dirname "$0")/lib.sh"
sandbox_enter "$@"

DATA=/var/lib/tarvo-velmar/data
LINE=$'127.0.0.1\tlocalhost'
temporaries() { echo $(find /etc "$DATA" -maxdepth 1 -name '.tarvo-write-*' 2>/dev/null | sort); }
has_block() { grep -qx '# BEGIN TARVO VELMAR DNS v1' /etc/hosts; }
note_skip() { echo "  skip $1"; }
hosts_begins_with() { [[ "$(head -c ${#1} /etc/hosts; echo x)" == "${1}x" ]]; }

# traced action strace-options...: starts the tool in the background under
# strace, which applies the options (delays injected into chosen calls) and
# writes what it traces to $S/work/trace; the tracer's pid in TRACER.
# finish_traced then sets RC, OUT and ERR. (A sanitizer build's leak check
# cannot run under a tracer.)
traced() {
  local action=$1
  shift
  : > "$S/work/trace"
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -qq -o "$S/work/trace" "$@" "$BIN" "$action" > "$S/work/out" 2> "$S/work/err" &
  TRACER=$!
}
finish_traced() {
  wait "$TRACER"
  captured $?
}
# until_temporary: waits up to 5 s for a run's temporary file to appear.
until_temporary() {
  local i
  for i in $(seq 500); do
    [[ -n "$(temporaries)" ]] && return 0
    sleep 0.01
  done
  return 1
}
# slow_run seconds action: the tool under strace, which holds its first
# fsync (that of its temporary file, after the hosts file was read) for
# `seconds`; returns once the temporary file exists.
slow_run() {
  traced "$2" -e trace=fsync -e "inject=fsync:delay_enter=$(($1 * 1000000)):when=1"
  until_temporary
}
finish_slow_run() { finish_traced; }
can_trace() { strace -qq -o /dev/null true 2>/dev/null; }

echo "a line appended after the block to a file without a final line feed"
printf '%s' "$LINE" > /etc/hosts
run -- on
expect_completed "on" on
echo '10.0.0.5 myhost' >> /etc/hosts
run -- off
expect_completed "off" off
expect_true "off keeps the two lines apart" file_is /etc/hosts "$LINE"$'\n10.0.0.5 myhost\n'
expect_eq "localhost still resolves to 127.0.0.1" "127.0.0.1 " "$(resolved localhost)"
expect_eq "myhost resolves to its own address" "10.0.0.5 " "$(resolved myhost)"
printf '%s' "$LINE" > /etc/hosts
run -- on
run -- off
expect_true "with nothing after the block, on then off is byte for byte" file_is /etc/hosts "$LINE"

echo "a line appended while a run writes the hosts file"
printf '%s\n' "$LINE" > /etc/hosts
run -- on
if ! can_trace; then
  note_skip "strace cannot trace here"
elif slow_run 2 off; then
  echo '10.0.0.7 agregado' >> /etc/hosts
  finish_slow_run
  expect_completed "off, started over after the change" off
  expect_true "the appended line is kept" file_is /etc/hosts "$LINE"$'\n10.0.0.7 agregado\n'
  expect_eq "no temporary file is left" "" "$(temporaries)"
else
  finish_slow_run
  failed "the run's temporary file appeared" "$ERR"
fi

echo "every write is a whole new file renamed over the old one"
# What /etc holds besides the hosts file, and the hosts file's inode.
etc_entries() { find /etc -mindepth 1 -maxdepth 1 ! -name hosts | sort; }
inode() { stat -c %i /etc/hosts; }
printf '%s\n' "$LINE" > /etc/hosts
before_entries=$(etc_entries)
seen=" $(inode) "
renamed=yes
for action in on on off on off; do
  run -- "$action"
  [[ $RC == 0 && "$seen" != *" $(inode) "* ]] || renamed="no, at $action (status $RC)"
  seen+="$(inode) "
done
expect_eq "each on and off writes a file of its own" yes "$renamed"
expect_eq "nothing else is left in /etc" "$before_entries" "$(etc_entries)"
unchanged=$(inode)
run -- off
expect_eq "off without a block writes nothing" "0 $unchanged" "$RC $(inode)"

echo "the hosts file's owner, group and access list"
printf '%s\n' "$LINE" > /etc/hosts
chown 0:4 /etc/hosts && chmod 664 /etc/hosts
if setfacl -m u:nobody:r /etc/hosts; then
  acl=$(getfacl -cpn /etc/hosts)
  for action in on off; do
    run -- "$action"
    expect_completed "$action" "$action"
    expect_eq "$action keeps owner 0, group 4 and mode 664" "0:4 664" "$(stat -c '%u:%g %a' /etc/hosts)"
    expect_eq "$action keeps the access list" "$acl" "$(getfacl -cpn /etc/hosts)"
  done
  setfacl -b /etc/hosts
else
  failed "setfacl works on the scratch /etc"
fi
chown 0:0 /etc/hosts && chmod 644 /etc/hosts

echo "temporary files that dead runs left"
head -c 3000000 /dev/zero > /etc/.tarvo-write-123
printf parcial > "$DATA/.tarvo-write-4294967295"
mkdir /etc/.tarvo-write-789
printf notas > /etc/.tarvo-write-notas
run -- on
expect_completed "on" on
expect_eq "they are removed under the lock, and nothing else is" \
  "/etc/.tarvo-write-789 /etc/.tarvo-write-notas" "$(temporaries)"
rmdir /etc/.tarvo-write-789 && rm /etc/.tarvo-write-notas

echo "TERM while the temporary file is written"
if ! can_trace; then
  note_skip "strace cannot trace here"
elif slow_run 1 off; then
  kill -TERM "$(pgrep -P "$TRACER")"
  finish_slow_run
  expect_eq "the run ends by TERM" 143 "$RC"
  expect_true "but only after its rename: the block is gone" file_is /etc/hosts "$LINE"$'\n'
  expect_eq "no temporary file is left" "" "$(temporaries)"
else
  finish_slow_run
  failed "the run's temporary file appeared" "$ERR"
fi

echo "closed standard streams"
run -- on
"$BIN" off >&- 2> "$S/work/err"
expect_eq "off with standard output closed succeeds quietly" "0:" "$?:$(cat "$S/work/err")"
expect_eq "nothing went into the lock file" 0 "$(stat -c %s "$DATA/.lock")"
"$BIN" on <&- >&- 2>&-
expect_eq "on with all three closed succeeds" 0 "$?"
expect_eq "still nothing in the lock file" 0 "$(stat -c %s "$DATA/.lock")"
expect_true "the block is there" has_block

echo "standard output a pipe whose reader has gone"
exec {pipe}> >(:)
wait $!
"$BIN" off >&"$pipe" 2> "$S/work/err"
rc=$?
exec {pipe}>&-
expect_eq "off is not ended by SIGPIPE: its lost line is a failure, told on standard error" \
  "1:Tarvo Velmar: no se pudo escribir la salida estándar: broken pipe" "$rc:$(cat "$S/work/err")"
expect_true "the block is gone all the same" file_is /etc/hosts "$LINE"$'\n'

echo "a file-size limit"
# The kernel's answer to a write past the limit is SIGXFSZ, whose default
# action ends the process; ignored, the write fails with EFBIG instead.
run -- off
before=$(sha256sum < /etc/hosts)
capture prlimit --fsize=1000000 "$BIN" on
expect_run "on fails with the write error alone" 1 "" \
  "Tarvo Velmar: write /etc/\.tarvo-write-[0-9]+: file too large"$'\n'
expect_eq "the hosts file is untouched" "$before" "$(sha256sum < /etc/hosts)"
expect_eq "no temporary file is left" "" "$(temporaries)"

echo "memory running out"
readonly AS_LIMIT=$((32 << 20))
if sanitizer_build; then
  note_skip "a sanitizer build does not even start in 32 MiB of address space"
elif ! (prlimit --as=$AS_LIMIT "$BIN" on && prlimit --as=$AS_LIMIT "$BIN" off) > /dev/null 2>&1; then
  failed "on and off run in 32 MiB of address space"
else
  # 26 MB of user lines: reading them alone takes more than is left.
  awk 'BEGIN { for (i = 0; i < 700000; i++) printf "10.1.%d.%d host-%019d\n", i % 250, i % 200, i }' > /etc/hosts
  before=$(sha256sum < /etc/hosts)
  rm "$DATA/hosts.before-tarvo"
  capture prlimit --as=$AS_LIMIT "$BIN" on
  expect_run "on with a 26 MB hosts file in 32 MiB" 1 "" $'Tarvo Velmar: memoria insuficiente\n'
  expect_eq "the hosts file is untouched" "$before" "$(sha256sum < /etc/hosts)"
  expect_true "no backup was written" bash -c "! test -e $DATA/hosts.before-tarvo"
  expect_eq "no temporary file is left" "" "$(temporaries)"
  run -- on
  expect_completed "with the memory it needs, on succeeds" on
fi
