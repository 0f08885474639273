#include "platform/posix/system_calls.h"

#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform::posix {
namespace {

const SystemCalls kReal = {
    ::copy_file_range, ::sendfile, ::read, ::write, ::fchmod, ::fgetxattr,
};

SystemCalls gCalls = kReal;

}  // namespace

SystemCalls& Calls() { return gCalls; }

const SystemCalls& RealCalls() { return kReal; }

}  // namespace platform::posix
