/* Linux's own file of type widths (glibc's bits/typesizes.h), then Darwin's
 * width for the file-status types where it differs: mode_t and nlink_t are 16
 * bits there, dev_t, blksize_t and suseconds_t signed 32 bits. Only for
 * tests/darwin-sources.sh, which checks sources with it and never links or
 * runs what it compiles: a program built with these widths would not match
 * Linux's system calls. */
#include_next <bits/typesizes.h>

#undef __MODE_T_TYPE
#define __MODE_T_TYPE __U16_TYPE
#undef __NLINK_T_TYPE
#define __NLINK_T_TYPE __U16_TYPE
#undef __DEV_T_TYPE
#define __DEV_T_TYPE __S32_TYPE
#undef __BLKSIZE_T_TYPE
#define __BLKSIZE_T_TYPE __S32_TYPE
#undef __SUSECONDS_T_TYPE
#define __SUSECONDS_T_TYPE __S32_TYPE
