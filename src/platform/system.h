// What differs between Linux and macOS, and nothing else: each function has
// one definition in system_linux.cc and one in system_macos.cc, the build
// compiling the file of the system it builds on, whatever the profile.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>

#include "platform/error.h"

struct stat;

namespace tarvo {

class FileSystem;

namespace sys {

// --- The real file system's calls whose form differs (file_system.h says
// what each does), each in Linux's form and reporting as it does.

// macOS: fcntl F_FULLFSYNC. Linux's fsync already empties the drive's cache,
// and it has no such call: ENOTSUP.
int fullFsync(int fd);
// Linux: statx's STATX_ATTR_MOUNT_ROOT (ENOTSUP before Linux 5.8). macOS:
// ENOTSUP (a mount there always has a device number of its own).
int isMountRoot(int fd);
// macOS's calls at position 0 and without options; its ENOATTR is reported
// as Linux's ENODATA.
ssize_t flistxattr(int fd, char* names, size_t size);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size);
int fsetxattr(int fd, const char* name, const void* value, size_t size);
// Linux keeps a file's access list among its attributes: get and set fail
// with ENOTSUP, clear removes kAccessListAttribute, and nothing beside the
// mode grants a write (a named entry's write right shows in the group bits).
// macOS's extended ACL is out of the attribute calls' reach: get gives it as
// bytes that only set reads, and clear sets an empty one.
int clearAccessList(int fd);
ssize_t getAccessList(int fd, void* value, size_t size);
int setAccessList(int fd, const void* value, size_t size);
int accessListGrantsWrite(const char* path);
// Linux: ioctl FS_IOC_GETFLAGS. macOS: st_flags.
int getFileFlags(int fd, unsigned* flags);
// The flags under which no rename can replace a file: immutable and
// append-only, and on macOS also SF_NOUNLINK and SF_RESTRICTED.
extern const unsigned kUnchangeableFlags;
// The times of a file's last change of data and of status.
timespec modificationTime(const struct stat& st);
timespec changeTime(const struct stat& st);

// --- Memory.

// Linux: a block aligned to 2 MiB advised for transparent huge pages
// (madvise MADV_HUGEPAGE), each faulted in at once. macOS has none: nothing.
void adviseHugePages(void* block, std::size_t bytes);

// --- The running program.

// The program's own executable, which the download process is started as
// afresh. Linux: "/proc/self/exe", the running file itself, even after
// another file has been put at its path. macOS: the path the system started
// the program from, with every link resolved ("realpath <path>: <reason>").
Result<std::string> ownExecutable(FileSystem& fs);
// Whether that is a path at which another file could be put (macOS): then
// the caller checks who may do so (checkRootOnlyProgram).
extern const bool kOwnExecutableByPath;

// --- Processes.

// Has a spawn close every descriptor from `lowest` up that its file actions
// do not give the child. Linux: posix_spawn_file_actions_addclosefrom_np.
// macOS: POSIX_SPAWN_CLOEXEC_DEFAULT in `flags`. 0, or the error number.
int closeFromAtSpawn(posix_spawn_file_actions_t& actions, short& flags, int lowest);

// The group's or the user's id as real, effective and saved id at once:
// setresgid and setresuid on Linux; on macOS, which has neither, setregid
// and setreuid, which as root set the saved id as well.
int setAllGroupIds(gid_t gid);
int setAllUserIds(uid_t uid);

// Whether the process, its group list emptied with setgroups, holds no
// supplementary group, as getgroups reads its own list: Linux lists none;
// macOS keeps the effective group, `own`, as the one entry.
bool holdsNoSupplementaryGroup(gid_t own);

// Linux: no way to gain privileges again, by a set-user-id program or file
// capabilities (prctl PR_SET_NO_NEW_PRIVS). macOS has no such switch: 0.
int forbidNewPrivileges();

// The libcurl TLS back end (a curl_sslbackend) that verifies by the system's
// own trust: on macOS Secure Transport (Apple's libcurl defaults to LibreSSL
// and a bundle file); none, 0, on Linux, where the default is the system's.
int systemTlsBackend();

}  // namespace sys
}  // namespace tarvo
