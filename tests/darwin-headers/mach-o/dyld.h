/* From Darwin's <mach-o/dyld.h>, the one call the sources use, as Apple
 * declares it. Only for tests/darwin-sources.sh. */
#ifndef _MACH_O_DYLD_H_
#define _MACH_O_DYLD_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
extern int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
#ifdef __cplusplus
}
#endif

#endif /* _MACH_O_DYLD_H_ */
