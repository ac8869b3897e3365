/* Linux's <fcntl.h>, and the command of Darwin's <sys/fcntl.h> that the
 * sources use. Only for tests/darwin-sources.sh. */
#include_next <fcntl.h>

#ifndef F_FULLFSYNC
#define F_FULLFSYNC 51
#endif
