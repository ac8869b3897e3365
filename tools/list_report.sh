#!/bin/sh
# make list-report: what the built-in list blocks of the tracker hosts that
# pages load (tools/tracker_hosts.txt) and of the hosts it must never block
# (tools/guard_hosts.txt), and its size against the last release's
# (data/release-size.txt). Needs neither root nor the network; the last six
# lines are the summary.
#   tools/list_report.sh [SOURCE-DIR]
set -eu
src=${1:-.}
LC_ALL=C awk '
  function group(line) { sub(/^## /, "", line); return line }
  function thousands(n,   s) {
    s = sprintf("%d", n < 0 ? -n : n)
    while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s)
    return (n < 0 ? "-" : "") s
  }
  FILENAME == ARGV[1] { if (sub(/^0\.0\.0\.0 /, "")) { listed[$0] = 1; size++ }; next }
  FILENAME == ARGV[2] { if (/^## /) vendor = group($0); else if (NF && !/^#/) { trackers++; if ($1 in listed) blocked++; else missed[++misses] = $1 " (" vendor ")" }; next }
  FILENAME == ARGV[3] { if (/^## /) kind = group($0); else if (NF && !/^#/) { guards++; if (kind ~ /^Tracker hosts/) freed++
                          if ($1 in listed) hit[++hits] = $1 " (" kind ")" }; next }
  FILENAME == ARGV[4] { if (NF && !/^#/) { release = $1; released = $2 }; next }
  END {
    print "Built-in list: data/hosts.txt; tracker hosts: tools/tracker_hosts.txt; guard hosts: tools/guard_hosts.txt"
    if (misses) { print "Tracker hosts the built-in list misses:"; for (i = 1; i <= misses; i++) print "  " missed[i] }
    if (hits) { print "Guard hosts the built-in list blocks:"; for (i = 1; i <= hits; i++) print "  " hit[i] }
    names = ""
    for (i = 1; i <= misses && i <= 8; i++) { m = missed[i]; sub(/ .*/, "", m); names = names (i > 1 ? ", " : "") m }
    if (misses > 8) names = names ", and " (misses - 8) " more"
    printf "tracker hosts blocked:  %d of %d (%.1f %%)\n", blocked, trackers, trackers ? 100 * blocked / trackers : 0
    printf "tracker hosts missed:   %d%s\n", misses, misses ? " (" names ")" : ""
    printf "guard hosts blocked:    %d of %d (%d of them tracker hosts the filter lists let through)\n", hits, guards, freed
    printf "built-in list:          %s names\n", thousands(size)
    printf "last release (%s):   %s names\n", release, thousands(released)
    printf "change:                 %s%s names (%+.1f %%)\n", (size >= released ? "+" : ""), thousands(size - released),
           released ? 100 * (size - released) / released : 0
  }
' "$src/data/hosts.txt" "$src/tools/tracker_hosts.txt" "$src/tools/guard_hosts.txt" "$src/data/release-size.txt"
