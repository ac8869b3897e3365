// Looks up each name given with Go's own resolver, which reads and parses
// the hosts file itself at a process's first lookup (and again when the file
// changed, at most every 5 seconds), whatever cache the system runs.
//
//	lookup-go [-first] NAME...
//
// With -first it prints, for the first name alone, the milliseconds its
// lookup took and what the lookup allocated: "first_ms=... alloc_mib=...
// heap_inuse_mib=... max_rss_mib=...". Exits 0 whether or not a name
// resolves.
package main

import (
	"context"
	"fmt"
	"net"
	"os"
	"runtime"
	"syscall"
	"time"
)

func main() {
	names := os.Args[1:]
	first := len(names) > 0 && names[0] == "-first"
	if first {
		names = names[1:]
	}
	resolver := &net.Resolver{PreferGo: true}
	ctx := context.Background()
	var before runtime.MemStats
	for i, name := range names {
		if first && i == 0 {
			runtime.ReadMemStats(&before)
			start := time.Now()
			resolver.LookupHost(ctx, name)
			took := time.Since(start)
			var after runtime.MemStats
			runtime.ReadMemStats(&after)
			var usage syscall.Rusage
			syscall.Getrusage(syscall.RUSAGE_SELF, &usage)
			const mib = 1 << 20
			fmt.Printf("first_ms=%.3f alloc_mib=%.2f heap_inuse_mib=%.2f max_rss_mib=%.2f\n",
				float64(took.Microseconds())/1000, float64(after.TotalAlloc-before.TotalAlloc)/mib,
				float64(after.HeapInuse)/mib, float64(usage.Maxrss)/1024)
			continue
		}
		resolver.LookupHost(ctx, name)
	}
}
