// Copying a file on Linux: CopyFileA, with the rules Windows gives it. The
// source is found as Windows finds it (the exact spelling, else a name that
// differs only in case); the destination is the entry the path names now,
// and a destination that is a symbolic link is written through, as Windows
// writes through a link: the link stays and the file it leads to gets the
// new content (a link that leads nowhere gets its target made).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/identity.h"
#include "platform/posix/layer.h"
#include "platform/posix/own_links.h"
#include "platform/posix/path_walk.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/posix_paths.h"
#include "platform/posix/signals.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/whole_file.h"

namespace platform::posix {
namespace {

constexpr int kSourceFlags = O_RDONLY | O_NONBLOCK;

// The source `name` in `folder`, as FindEntry finds it: 0, 2 when neither
// its exact spelling nor a name in other case is there, or the code of the
// look-up.
uint32_t FindSource(Folder* folder, const std::string& name, std::string* found,
                    struct stat* info, bool* statted) {
  const uint32_t error = FindEntry(folder, name, found, info, statted);
  if (error == kErrorSuccess && found->empty()) return kErrorFileNotFound;
  return error;
}

// In a run as root, the source reached through no link of another user's:
// its folder walked as a destination's is (CheckOwnLinks), a link in the
// last place followed by the same walk, and the file opened from the
// folder the walk reached without following a link, so that root never
// reads a file another user pointed it at into a place that user can read.
Descriptor OpenSourceThroughOwnLinks(const SplitPath& source, uint32_t* error) {
  Folder* folder = OpenFolder(source, error);
  if (folder != nullptr) *error = CheckOwnLinks(folder, FolderUse::kRead);
  if (*error != kErrorSuccess) return Descriptor();
  if (source.isRoot) {
    *error = kErrorAccessDenied;  // a folder
    return Descriptor();
  }
  // The exact spelling first, opened without following a link: nearly
  // every source is one, and the open is then its only look-up.
  {
    Descriptor fd = OpenAt(folder->fd.get(), source.name.c_str(),
                           kSourceFlags | O_NOFOLLOW);
    if (fd.valid()) return fd;
    if (errno != ENOENT && errno != ELOOP) {
      *error = ErrorFromErrno(LastErrno());
      return Descriptor();
    }
  }
  std::string found;
  struct stat info;
  bool statted = false;
  *error = FindSource(folder, source.name, &found, &info, &statted);
  if (*error != kErrorSuccess) return Descriptor();
  if (!statted && Calls().fstatat(folder->fd.get(), found.c_str(), &info,
                                  AT_SYMLINK_NOFOLLOW) != 0) {
    *error = ErrorFromErrno(LastErrno());
    return Descriptor();
  }
  int at = folder->fd.get();
  Walked walked;
  if (S_ISLNK(info.st_mode)) {
    *error = WalkToEntry(at, found, &walked);
    if (*error != kErrorSuccess) return Descriptor();
    if (!walked.exists) {
      *error = kErrorFileNotFound;
      return Descriptor();
    }
    if (walked.name.empty()) {
      *error = kErrorAccessDenied;  // a folder
      return Descriptor();
    }
    at = walked.folder.get();
    found = walked.name;
  }
  Descriptor fd = OpenAt(at, found.c_str(), kSourceFlags | O_NOFOLLOW);
  if (!fd.valid()) *error = ErrorFromErrno(LastErrno());
  return fd;
}

// Opens the source for reading without waiting: a named pipe or a device
// in a product folder must not stall the run. Invalid with `*error` on
// failure. The whole path is tried as
// spelled first, the kernel following every link as it stands now; only a
// missing exact spelling sends the look-up through the table of folders,
// where names are matched without regard to case.
Descriptor OpenSource(const char* path, uint32_t* error) {
  SplitPath source;
  *error = MapPath(path, &source);
  if (*error == kErrorSuccess) {
    *error = DeviceFailure(source, names::DeviceUse::kCopySource);
  }
  if (*error != kErrorSuccess) return Descriptor();
  if (RefusesForeignLinks()) return OpenSourceThroughOwnLinks(source, error);
  if (!source.isRoot) {
    const std::string whole = Joined(source);
    if (whole.size() >= PATH_MAX) {
      *error = kErrorFilenameExcedRange;
      return Descriptor();
    }
    Descriptor fd = OpenAt(AT_FDCWD, whole.c_str(), kSourceFlags);
    if (fd.valid()) return fd;
    if (errno != ENOENT) {
      // A file on the way was reached by exact names, as Windows reaches it.
      *error =
          errno == ENOTDIR ? kErrorPathNotFound : ErrorFromErrno(LastErrno());
      return Descriptor();
    }
  }
  Folder* folder = OpenFolder(source, error);
  if (folder == nullptr) return Descriptor();
  if (source.isRoot) {
    *error = kErrorAccessDenied;  // a folder
    return Descriptor();
  }
  std::string found;
  struct stat info;
  bool statted = false;
  *error = FindSource(folder, source.name, &found, &info, &statted);
  if (*error != kErrorSuccess) return Descriptor();
  Descriptor fd = OpenAt(folder->fd.get(), found.c_str(), kSourceFlags);
  if (!fd.valid()) *error = ErrorFromErrno(LastErrno());
  return fd;
}

// The file a destination that is a symbolic link leads to, existing or not,
// as Windows writes through a link: `*targetFolder` and `*targetName` name
// where the chain of links ends. 0, 1921 for a chain too long or a loop, 5
// for a link of another user's in a run as root, or the code of an
// unreadable link.
uint32_t FollowLinks(int folder, const std::string& folderPath,
                     const std::string& name, std::string* targetFolder,
                     std::string* targetName) {
  int at = folder;
  std::string link = name;  // relative to `at`
  std::string linkFolder = folderPath;
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    const ssize_t size =
        Calls().readlinkat(at, link.c_str(), target, sizeof target - 1);
    if (size < 0) return ErrorFromErrno(LastErrno());
    target[size] = '\0';
    link =
        target[0] == '/' ? std::string(target) : ChildPath(linkFolder, target);
    at = AT_FDCWD;
    SplitLastComponent(link, 0, targetFolder, targetName);
    linkFolder = *targetFolder;
    struct stat info;
    if (Calls().lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return kErrorSuccess;
    }
    if (IsForeignLink(info)) return kErrorAccessDenied;
  }
  return kErrorCantResolveFilename;
}

// For a run as root, 0 when the folder `opened` describes, opened at
// `path`, is reached through no other user's link; else 5 or the code of
// the failed walk.
uint32_t CheckOwnLinksTo(const struct stat& opened, const std::string& path) {
  if (!RefusesForeignLinks()) return kErrorSuccess;
  struct stat reached;
  const uint32_t error = WalkOwnLinks(AT_FDCWD, path, &reached);
  if (error != kErrorSuccess) return error;
  return IdentityOf(opened) == IdentityOf(reached) ? kErrorSuccess
                                                   : kErrorAccessDenied;
}

// For a run as root, the file the destination link `at->name` in
// `at->folder` leads to, found by the walk of own links (own_links.h): every
// link of the chain, and every folder of each target, opened without
// following it and followed only when root owns it, and `at` moved to the
// folder that walk reached, held in `*linkFolder`, never looked up by name
// again. 0; 5 a link of another user's, or a link to a folder; others as
// the walk gives them.
uint32_t FollowOwnLinks(Destination* at, Descriptor* linkFolder) {
  Walked walked;
  const uint32_t error = WalkToEntry(at->folder, at->name, &walked);
  if (error != kErrorSuccess) return error;
  if (walked.name.empty() || (walked.exists && S_ISDIR(walked.info.st_mode))) {
    return kErrorAccessDenied;  // a link to a folder
  }
  if (Calls().fstat(walked.folder.get(), &at->folderInfo) != 0) {
    return ErrorFromErrno(LastErrno());
  }
  *linkFolder = std::move(walked.folder);
  at->folder = linkFolder->get();
  at->name = std::move(walked.name);
  // A link that leads nowhere: its target is made.
  at->replace = walked.exists;
  at->haveOld = walked.exists;
  at->old = walked.info;
  return kErrorSuccess;
}

// Finds where `destination` is written: its folder as the path names it
// now, the entry matched there without regard to case, and for a symbolic
// link the file it leads to. `*linkFolder` keeps a folder opened for a
// link's target.
uint32_t LocateThroughLink(Destination* at, const std::string& folderPath,
                           Descriptor* linkFolder);

uint32_t LocateDestination(const char* destination, Destination* at,
                           Descriptor* linkFolder, std::string* folderPath) {
  SplitPath target;
  uint32_t error = MapPath(destination, &target);
  if (error == kErrorSuccess) {
    error = DeviceFailure(target, names::DeviceUse::kCopyDestination);
  }
  Folder* folder = nullptr;
  if (error == kErrorSuccess) folder = OpenFolder(target, &error);
  if (error == kErrorSuccess) error = CheckOwnLinks(folder, FolderUse::kWrite);
  if (error != kErrorSuccess) return error;
  if (target.isRoot) return kErrorAccessDenied;
  if (ChildPathTooLong(folder, target.name)) {
    return kErrorFilenameExcedRange;
  }
  at->folder = folder->fd.get();
  at->folderInfo = folder->info;
  at->madeHere = folder->madeHere;
  // Kept whatever the entry turns out to be: a link made under a new name
  // later in the copy is resolved against it too.
  *folderPath = folder->path;
  bool statted = false;
  error = FindEntry(folder, target.name, &at->name, &at->old, &statted);
  if (error != kErrorSuccess) return error;
  at->replace = !at->name.empty();
  if (!at->replace) {
    at->name = target.name;
    return kErrorSuccess;
  }
  if (!statted && Calls().fstatat(at->folder, at->name.c_str(), &at->old,
                                  AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone since it was listed: written as a new file.
    at->replace = errno != ENOENT;
    return at->replace ? ErrorFromErrno(LastErrno()) : kErrorSuccess;
  }
  return LocateThroughLink(at, *folderPath, linkFolder);
}

// The rest of LocateDestination, from the entry found, `at->old`, in the
// folder `at->folder` at `folderPath`: for a symbolic link, the file it
// leads to.
uint32_t LocateThroughLink(Destination* at, const std::string& folderPath,
                           Descriptor* linkFolder) {
  uint32_t error = kErrorSuccess;
  if (IsForeignLink(at->old)) return kErrorAccessDenied;
  if (S_ISLNK(at->old.st_mode) && RefusesForeignLinks()) {
    return FollowOwnLinks(at, linkFolder);
  }
  if (S_ISLNK(at->old.st_mode)) {
    std::string targetFolder;
    std::string targetName;
    error = FollowLinks(at->folder, folderPath, at->name, &targetFolder,
                        &targetName);
    if (error != kErrorSuccess) return error;
    *linkFolder = OpenAt(AT_FDCWD, targetFolder.c_str(), O_PATH | O_DIRECTORY);
    if (!linkFolder->valid()) return FolderErrorFromErrno(LastErrno());
    if (Calls().fstat(linkFolder->get(), &at->folderInfo) != 0) {
      return ErrorFromErrno(LastErrno());
    }
    error = CheckOwnLinksTo(at->folderInfo, targetFolder);
    if (error != kErrorSuccess) return error;
    at->folder = linkFolder->get();
    at->name = targetName;
    if (targetName.empty() || targetName == "." || targetName == "..") {
      return kErrorAccessDenied;  // a link to a folder
    }
    if (Calls().fstatat(at->folder, at->name.c_str(), &at->old,
                        AT_SYMLINK_NOFOLLOW) != 0) {
      // A link that leads nowhere: its target is made.
      if (errno != ENOENT) return ErrorFromErrno(LastErrno());
      at->replace = false;
      return kErrorSuccess;
    }
  }
  at->haveOld = true;
  return kErrorSuccess;
}

// The source opened for copying and described in `*info`, or the code of
// why it cannot be copied.
uint32_t OpenRegularSource(const char* path, Descriptor* in,
                           struct stat* info) {
  uint32_t error = kErrorSuccess;
  *in = OpenSource(path, &error);
  if (!in->valid()) return error;
  if (Calls().fstat(in->get(), info) != 0) return ErrorFromErrno(LastErrno());
  if (S_ISREG(info->st_mode)) return kErrorSuccess;
  // A folder is access denied; anything else but a regular file is refused
  // with 87, as Wine refuses to copy it.
  return S_ISDIR(info->st_mode) ? kErrorAccessDenied : kErrorInvalidParameter;
}

}  // namespace
}  // namespace platform::posix

namespace platform {

using namespace posix;  // NOLINT: the layer's own names, in the operations

bool CopyFileA(const char* source, const char* destination) {
  IgnoreWriteSignals();
  const Call call;
  // The destination's folder is found first, so that the descriptors of the
  // source and the new file come one after the other and close together.
  // What is wrong with the source is still reported first, as Windows
  // reports it.
  Destination at;
  Descriptor linkFolder;
  std::string folderPath;
  const uint32_t located =
      LocateDestination(destination, &at, &linkFolder, &folderPath);
  Descriptor in;
  struct stat sourceInfo;
  uint32_t error = OpenRegularSource(source, &in, &sourceInfo);
  if (error == kErrorSuccess) error = located;
  if (error == kErrorSuccess && at.haveOld) {
    error = CheckReplaceable(at.folder, at.name, at.old, sourceInfo);
  }
  if (error != kErrorSuccess) return Fail(error);
  Descriptor out;
  bool written = WriteWhole(in.get(), sourceInfo, at, &out, &error);
  // A link another program made under a new file's name meanwhile: taken
  // as the destination link it now is, and written through (a few times
  // at most, should links keep coming).
  for (int again = 0; !written && error == kLinkAppearedMeanwhile && again < 8;
       ++again) {
    out.Close();
    at.replace = true;
    at.haveOld = false;
    error = Calls().fstatat(at.folder, at.name.c_str(), &at.old,
                            AT_SYMLINK_NOFOLLOW) == 0
                ? LocateThroughLink(&at, folderPath, &linkFolder)
                : ErrorFromErrno(LastErrno());
    if (error == kErrorSuccess && at.haveOld) {
      error = CheckReplaceable(at.folder, at.name, at.old, sourceInfo);
    }
    if (error == kErrorSuccess && Calls().lseek(in.get(), 0, SEEK_SET) != 0) {
      error = ErrorFromErrno(LastErrno());
    }
    if (error != kErrorSuccess) break;
    written = WriteWhole(in.get(), sourceInfo, at, &out, &error);
  }
  if (error == kLinkAppearedMeanwhile) error = kErrorAlreadyExists;
  CloseSoon(std::move(in));
  CloseSoon(std::move(out));
  if (!written) return Fail(error);
  // Windows' CopyFileA clears the last error when it succeeds.
  TheLayer().lastError = kErrorSuccess;
  return true;
}

}  // namespace platform
