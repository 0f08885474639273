// The system calls the POSIX layer makes for the platform's file, folder
// and registry operations, behind a table that a test replaces to make any
// one of them fail, as SQLite keeps its system calls for fault injection.
// Internal to that layer.
//
// The table starts out holding the real calls. Each entry has the system
// call's own error contract (-1, or a null pointer, with errno); the
// variadic ones take their optional argument always (a mode of 0 where the
// call makes no file). What starts commands, writes standard output and
// handles signals calls the system directly; the standard slots filled
// before main go through the real table (RealCalls), as no layer is made
// yet.
#ifndef INSTALLER_PLATFORM_POSIX_SYSTEM_CALLS_H_
#define INSTALLER_PLATFORM_POSIX_SYSTEM_CALLS_H_

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace platform::posix {

struct SystemCalls {
  // Opening and closing.
  int (*openat)(int folder, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*closeRange)(unsigned first, unsigned last, int flags);
  int (*fcntl)(int fd, int command, int argument);
  int (*dup2)(int fd, int slot);
  // Looking at entries.
  int (*stat)(const char* path, struct stat* info);
  int (*lstat)(const char* path, struct stat* info);
  int (*fstat)(int fd, struct stat* info);
  int (*fstatat)(int folder, const char* path, struct stat* info, int flags);
  int (*fstatfs)(int fd, struct statfs* info);
  int (*faccessat)(int folder, const char* path, int mode, int flags);
  ssize_t (*readlinkat)(int folder, const char* path, char* buffer,
                        size_t size);
  ssize_t (*getdents64)(int fd, void* buffer, size_t size);
  off_t (*lseek)(int fd, off_t offset, int whence);
  // Changing entries.
  int (*mkdirat)(int folder, const char* path, mode_t mode);
  int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to,
                int flags);
  int (*renameat)(int fromFolder, const char* from, int toFolder,
                  const char* to);
  int (*unlinkat)(int folder, const char* path, int flags);
  // Whether the process that left a temporary still runs (whole_file.cc).
  int (*kill)(pid_t process, int signal);
  // Moving a file's bytes (copy_data.cc).
  ssize_t (*copyFileRange)(int in, off64_t* inOffset, int out,
                           off64_t* outOffset, size_t size, unsigned flags);
  ssize_t (*sendFile)(int out, int in, off_t* offset, size_t size);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  // A new file's owner, permission bits and times, and whether its folder
  // has a default ACL that takes the place of the umask (whole_file.cc).
  int (*fchown)(int fd, uid_t user, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*futimens)(int fd, const struct timespec times[2]);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  ssize_t (*getxattr)(const char* path, const char* name, void* value,
                      size_t size);
  // The current folder.
  int (*chdir)(const char* path);
  int (*fchdir)(int fd);
  // Changes to folders, reported (listings.cc).
  int (*inotifyInit1)(int flags);
  int (*inotifyAddWatch)(int fd, const char* path, uint32_t mask);
  int (*inotifyRmWatch)(int fd, int watch);
};

/// The table every call of the layer goes through: the layer's own
/// (layer.h).
SystemCalls& Calls();

/// The real calls, for a test to put back what it replaced.
const SystemCalls& RealCalls();

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_SYSTEM_CALLS_H_
