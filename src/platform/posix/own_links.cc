#include "platform/posix/own_links.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/layer.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {
namespace {

constexpr int kMostLinks = 40;  // as the kernel allows in one look-up

// Puts the components of `path` on `pending`, the first one last, so that
// they come off the back in order.
void PushComponents(std::string_view path, std::vector<std::string>* pending) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  pending->insert(pending->end(), components.rbegin(), components.rend());
}

Descriptor OpenRoot() { return OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY); }

}  // namespace

bool RefusesForeignLinks() { return TheLayer().options().refuseForeignLinks; }

bool IsForeignLink(const struct stat& info) {
  return RefusesForeignLinks() && S_ISLNK(info.st_mode) &&
         info.st_uid != TheLayer().options().user;
}

uint32_t WalkOwnLinks(int start, std::string_view path, struct stat* reached) {
  std::vector<std::string> pending;
  PushComponents(path, &pending);
  Descriptor held;
  int at = start;
  if (!path.empty() && path.front() == '/') {
    held = OpenRoot();
    if (!held.valid()) return ErrorFromErrno(errno);
    at = held.get();
  }
  for (int links = 0; !pending.empty();) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    struct stat info;
    if (pending.empty() && name != "..") {
      // The last component: what it is, without opening it, unless it is a
      // link to follow.
      if (Calls().fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return FolderErrorFromErrno(errno);
      }
      if (!S_ISLNK(info.st_mode)) {
        *reached = info;
        return kErrorSuccess;
      }
    }
    Descriptor next = OpenAt(at, name.c_str(), O_PATH | O_NOFOLLOW);
    if (!next.valid()) return FolderErrorFromErrno(errno);
    if (Calls().fstat(next.get(), &info) != 0) return ErrorFromErrno(errno);
    if (S_ISLNK(info.st_mode)) {
      if (IsForeignLink(info)) return kErrorAccessDenied;
      if (++links > kMostLinks) return kErrorCantResolveFilename;
      char target[PATH_MAX];
      const ssize_t size =
          Calls().readlinkat(next.get(), "", target, sizeof target - 1);
      if (size <= 0)
        return size < 0 ? ErrorFromErrno(errno) : kErrorPathNotFound;
      const std::string_view to(target, static_cast<std::size_t>(size));
      PushComponents(to, &pending);
      if (to.front() == '/') {
        held = OpenRoot();
        if (!held.valid()) return ErrorFromErrno(errno);
        at = held.get();
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode) && !pending.empty()) return kErrorPathNotFound;
    held = std::move(next);
    at = held.get();
  }
  return Calls().fstatat(at, "", reached, AT_EMPTY_PATH) == 0
             ? kErrorSuccess
             : ErrorFromErrno(errno);
}

}  // namespace platform::posix
