/* Linux's <spawn.h>, and the flag of Darwin's <sys/spawn.h> that the sources
 * use. Only for tests/darwin-sources.sh. */
#include_next <spawn.h>

#ifndef POSIX_SPAWN_CLOEXEC_DEFAULT
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#endif
