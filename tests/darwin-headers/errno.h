/* Linux's <errno.h>, and the value of Darwin's <sys/errno.h> that the
 * sources use. Only for tests/darwin-sources.sh. */
#include_next <errno.h>

#ifndef ENOATTR
#define ENOATTR 93
#endif
