/* Darwin's struct stat (the 64-bit inode form, the only one on arm64 and the
 * default on x86_64), in the place of glibc's own file: its times are
 * st_atimespec, st_mtimespec and st_ctimespec, there is no st_mtim, and it
 * has st_flags. With tests/darwin-widths the types have Darwin's widths.
 * Only for tests/darwin-sources.sh, which never links or runs what it
 * compiles: this is not the layout of Linux's system calls. */
#ifndef _BITS_STRUCT_STAT_H
#define _BITS_STRUCT_STAT_H 1

struct stat {
  __dev_t st_dev;
  __mode_t st_mode;
  __nlink_t st_nlink;
  __ino64_t st_ino;
  __uid_t st_uid;
  __gid_t st_gid;
  __dev_t st_rdev;
  struct timespec st_atimespec;
  struct timespec st_mtimespec;
  struct timespec st_ctimespec;
  struct timespec st_birthtimespec;
  __off_t st_size;
  __blkcnt_t st_blocks;
  __blksize_t st_blksize;
  __uint32_t st_flags;
  __uint32_t st_gen;
  __int32_t st_lspare;
  __int64_t st_qspare[2];
};

#define st_atime st_atimespec.tv_sec
#define st_mtime st_mtimespec.tv_sec
#define st_ctime st_ctimespec.tv_sec
#define st_birthtime st_birthtimespec.tv_sec

#endif /* _BITS_STRUCT_STAT_H */
