/*
 * Fills the call table with the real functions as a constant, so it needs no setup at run time,
 * and hands out either the layer's own table, which can be changed, or that constant. Calls()
 * needs a layer to exist; RealCalls() works before one is made.
 */
#include "platform/posix/system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/posix/layer.h"

namespace platform::posix {
namespace {

// Constant: it serves before main, before any other static is made.
constexpr SystemCalls kReal = {
    [](int folder, const char* path, int flags, mode_t mode) {
      // openat is variadic, so this wrapper gives it the entry's fixed signature and always passes
      // the mode.
      return ::openat(folder, path, flags, mode);
    },
    ::close,
    ::close_range,
    [](int fd, int command, int argument) {
      // The same for fcntl: its optional argument is always passed.
      return ::fcntl(fd, command, argument);
    },
    ::dup2,
    ::stat,
    ::lstat,
    ::fstat,
    ::fstatat,
    ::fstatfs,
    ::faccessat,
    ::readlinkat,
    ::getdents64,
    ::lseek,
    ::mkdirat,
    ::linkat,
    ::renameat,
    ::unlinkat,
    ::kill,
    ::copy_file_range,
    ::sendfile,
    ::read,
    ::write,
    ::fchown,
    ::fchmod,
    ::futimens,
    ::fgetxattr,
    ::getxattr,
    ::chdir,
    ::fchdir,
    ::inotify_init1,
    ::inotify_add_watch,
    ::inotify_rm_watch,
};

}  // namespace

// A test's change to this table stays until RealCalls() is copied back.
SystemCalls& Calls() { return TheLayer().calls; }

const SystemCalls& RealCalls() { return kReal; }

}  // namespace platform::posix
