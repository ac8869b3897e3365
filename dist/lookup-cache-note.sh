# Prints one line when nothing answers name lookups before the C library reads
# the hosts file itself, which with protection on costs every lookup tens of
# milliseconds. Two things answer first: systemd-resolved, when it runs (a
# process of that name, cut to the 15 bytes the kernel keeps) and comes first
# on the hosts: line of /etc/nsswitch.conf (libnss-resolve); and nscd, when it
# runs with its host cache on, as `nscd -g` reports (only root may ask it).
# make install runs this file with sh; the package's postinst holds it as the
# body of a function, so it neither exits nor returns, and it uses only what
# an Essential package provides.
tarvo_first_hosts_source=$(sed -n 's/#.*//; s/^hosts:[[:space:]]*\([^[:space:]]*\).*/\1/p' \
  /etc/nsswitch.conf 2>/dev/null | tail -n 1)
if [ "$tarvo_first_hosts_source" = resolve ] && grep -qsx systemd-resolve /proc/[0-9]*/comm; then
  :
elif nscd -g 2>/dev/null | sed -n '/^hosts cache:/,/cache is enabled/p' |
  grep -q '^[[:space:]]*yes[[:space:]]*cache is enabled'; then
  :
else
  echo "tarvo-velmar: no cache answers name lookups here, so with protection on each one reads the whole hosts file (about 20 ms instead of 0.05 ms); a hosts-only nscd takes the cost away: man tarvo-velmar, NAME LOOKUPS ON LINUX"
fi
