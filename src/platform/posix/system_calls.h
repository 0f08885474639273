// The system calls whose refusals the POSIX layer must live with, behind a
// table that a test replaces to make one of them fail, as SQLite keeps its
// system calls for fault injection. Internal to that layer.
//
// The table starts out holding the real calls. Each entry has the system
// call's own signature and error contract (-1 with errno).
#ifndef INSTALLER_PLATFORM_POSIX_SYSTEM_CALLS_H_
#define INSTALLER_PLATFORM_POSIX_SYSTEM_CALLS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace platform::posix {

struct SystemCalls {
  // Moving a file's bytes (copy_data.cc).
  ssize_t (*copyFileRange)(int in, off64_t* inOffset, int out,
                           off64_t* outOffset, size_t size, unsigned flags);
  ssize_t (*sendFile)(int out, int in, off_t* offset, size_t size);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  // A new file's permission bits, and whether its folder has a default ACL
  // that takes the place of the umask (whole_file.cc).
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
};

/// The table every call of the layer goes through.
SystemCalls& Calls();

/// The real calls, for a test to put back what it replaced.
const SystemCalls& RealCalls();

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_SYSTEM_CALLS_H_
