/* Linux's <sys/stat.h> (with Darwin's struct stat, bits/struct_stat.h), and
 * the file flags of Darwin's <sys/stat.h> that the sources use. Only for
 * tests/darwin-sources.sh. */
#include_next <sys/stat.h>

#ifndef UF_IMMUTABLE
#define UF_IMMUTABLE 0x00000002
#define UF_APPEND 0x00000004
#define SF_IMMUTABLE 0x00020000
#define SF_APPEND 0x00040000
#define SF_RESTRICTED 0x00080000
#define SF_NOUNLINK 0x00100000
#endif
