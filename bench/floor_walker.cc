// The cost floor of a copier: a bare recursive copy on open folder
// descriptors, with nothing the installer adds (no Windows names, no table
// of folders, no checks of what changed meanwhile). The benchmark times it
// beside the installer and `cp -r` in the same rounds, so the installer is
// compared with what this machine can do today.
//
//   floor_walker METHOD SOURCE DEST
//
// METHOD says how each file is written:
//   inplace    created under its final name (O_CREAT|O_TRUNC; not atomic);
//   named      written under a temporary name in the destination folder,
//              then renamed over the final name (renameat);
//   anonymous  written as an anonymous file in the destination folder
//              (O_TMPFILE), then linked under its final name (linkat
//              through /proc/self/fd, which needs no privilege);
//   resolve    written as `anonymous` writes it, but for every file the
//              source is opened by its whole path and the destination
//              folder's whole path is looked up again (stat) and must still
//              name the folder held open. The installer resolves every path
//              afresh, as Windows does, so this is the floor it is held to:
//              what looking every path up again costs by itself.
// Every file keeps its modification time (futimens) and gets one line on
// standard output, buffered, as the installer writes one per file.
// DEST must not exist yet. Exits with 1 and a message on the first failure.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // O_TMPFILE, copy_file_range
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

enum class Method { kInPlace, kNamed, kAnonymous, kResolve };

constexpr std::size_t kBufferSize = 128 * 1024;
constexpr std::size_t kOutputBufferSize = 64 * 1024;
constexpr char kTemporarySuffix[] = ".floor-tmp";

[[noreturn]] void Fail(const char* what, const std::string& path) {
  const int error = errno;
  std::fflush(stdout);
  std::fprintf(stderr, "floor_walker: %s %s: %s\n", what, path.c_str(),
               std::strerror(error));
  std::exit(1);
}

[[noreturn]] void FailWithoutCode(const char* what, const std::string& path) {
  std::fflush(stdout);
  std::fprintf(stderr, "floor_walker: %s %s\n", what, path.c_str());
  std::exit(1);
}

// A destination folder being filled: the descriptor that files are made
// under, its whole path, and (for `resolve`) the identity that path must
// still lead to.
struct Destination {
  int folder = -1;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

bool ParseMethod(const char* text, Method* method) {
  if (std::strcmp(text, "inplace") == 0) {
    *method = Method::kInPlace;
  } else if (std::strcmp(text, "named") == 0) {
    *method = Method::kNamed;
  } else if (std::strcmp(text, "anonymous") == 0) {
    *method = Method::kAnonymous;
  } else if (std::strcmp(text, "resolve") == 0) {
    *method = Method::kResolve;
  } else {
    return false;
  }
  return true;
}

void WriteCopiedLine(const char* name) {
  std::fputs("\tCopied file ", stdout);
  std::fputs(name, stdout);
  std::fputc('\n', stdout);
}

// Copies what is left of `in` with read and write, for file systems where
// copy_file_range cannot be used.
void CopyByBuffer(int in, int out, const std::string& path) {
  static char buffer[kBufferSize];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0) Fail("reading", path);
    if (got == 0) return;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out, buffer + done, got - done);
      if (put < 0) Fail("writing", path);
      done += put;
    }
  }
}

// Stops once `size` bytes are across, which saves the call that would only
// return 0 at the end of a small file.
void CopyContents(int in, int out, off_t size, const std::string& path) {
  off_t left = size;
  while (left > 0) {
    const ssize_t done = copy_file_range(in, nullptr, out, nullptr, left, 0);
    if (done > 0) {
      left -= done;
      continue;
    }
    if (done == 0) return;  // The source shrank meanwhile.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
        errno == EOPNOTSUPP) {
      CopyByBuffer(in, out, path);
      return;
    }
    Fail("copying", path);
  }
}

void KeepModificationTime(int out, const struct stat& source,
                          const std::string& path) {
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (futimens(out, times) != 0) Fail("setting the times of", path);
}

int CreateInPlace(int folder, const char* name, mode_t mode,
                  const std::string& path) {
  const int out =
      openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) Fail("creating", path);
  return out;
}

int CreateNamedTemporary(int folder, const std::string& temporary, mode_t mode,
                         const std::string& path) {
  const int out = openat(folder, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) Fail("creating a temporary for", path);
  return out;
}

int CreateAnonymous(int folder, mode_t mode, const std::string& path) {
  const int out = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (out >= 0) return out;
  if (errno == EOPNOTSUPP || errno == EISDIR) {
    Fail("anonymous files (O_TMPFILE) are not supported here, for", path);
  }
  Fail("creating an anonymous file for", path);
}

void LinkAnonymous(int out, int folder, const char* name,
                   const std::string& path) {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", out);
  if (linkat(AT_FDCWD, proc, folder, name, AT_SYMLINK_FOLLOW) != 0) {
    Fail("linking", path);
  }
}

// `resolve` opens the source by its whole path, so that every link and
// folder on the way is followed as it stands now; the others open it
// under the folder held open.
int OpenSource(Method method, int sourceFolder, const char* name,
               const std::string& path) {
  const int in = method == Method::kResolve
                     ? open(path.c_str(), O_RDONLY | O_CLOEXEC)
                     : openat(sourceFolder, name, O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail("opening", path);
  return in;
}

// The destination folder's whole path must still name the folder held
// open: one stat per file, what a copier pays to notice a folder renamed
// over or a link switched by another program.
void CheckDestination(const Destination& destination, const std::string& path) {
  struct stat named;
  if (stat(destination.path.c_str(), &named) != 0) {
    Fail("looking up the destination folder", destination.path);
  }
  if (named.st_dev != destination.device || named.st_ino != destination.inode) {
    FailWithoutCode("the destination folder is no longer the one held, for",
                    path);
  }
}

bool IsAnonymous(Method method) {
  return method == Method::kAnonymous || method == Method::kResolve;
}

// Opens the file that takes the copy's bytes, as `method` writes one.
int CreateOutput(Method method, int folder, const char* name,
                 const std::string& temporary, mode_t mode,
                 const std::string& path) {
  if (method == Method::kInPlace) {
    return CreateInPlace(folder, name, mode, path);
  }
  if (method == Method::kNamed) {
    return CreateNamedTemporary(folder, temporary, mode, path);
  }
  return CreateAnonymous(folder, mode, path);
}

void CopyFile(Method method, int sourceFolder, const Destination& destination,
              const char* name, const std::string& path) {
  const int in = OpenSource(method, sourceFolder, name, path);
  struct stat source;
  if (fstat(in, &source) != 0) Fail("reading the attributes of", path);
  const mode_t mode = source.st_mode & 07777;
  const std::string temporary =
      method == Method::kNamed ? name + std::string(kTemporarySuffix) : "";
  if (method == Method::kResolve) CheckDestination(destination, path);
  const int folder = destination.folder;
  const int out = CreateOutput(method, folder, name, temporary, mode, path);
  CopyContents(in, out, source.st_size, path);
  KeepModificationTime(out, source, path);
  if (IsAnonymous(method)) LinkAnonymous(out, folder, name, path);
  if (close(out) != 0) Fail("closing", path);
  close(in);
  if (method == Method::kNamed &&
      renameat(folder, temporary.c_str(), folder, name) != 0) {
    Fail("renaming the temporary of", path);
  }
  WriteCopiedLine(name);
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The entry's type from the listing; only file systems that leave it out
// cost a stat.
unsigned char EntryType(int folder, const struct dirent& entry,
                        const std::string& path) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat found;
  if (fstatat(folder, entry.d_name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail("reading the attributes of", path);
  }
  if (S_ISDIR(found.st_mode)) return DT_DIR;
  if (S_ISREG(found.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

// Makes the folder `name` under `parent` (AT_FDCWD for the top one) and
// opens it; `resolve` also records its identity, once per folder, for the
// check before each file.
Destination MakeDestination(Method method, int parent, const char* name,
                            std::string path) {
  if (mkdirat(parent, name, 0777) != 0) Fail("making", path);
  Destination made;
  made.folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (made.folder < 0) Fail("opening the new folder", path);
  if (method == Method::kResolve) {
    struct stat held;
    if (fstat(made.folder, &held) != 0) {
      Fail("reading the attributes of", path);
    }
    made.device = held.st_dev;
    made.inode = held.st_ino;
  }
  made.path = std::move(path);
  return made;
}

void CopyFolderContents(Method method, int sourceFolder,
                        const Destination& destination, std::string& path);

void CopySubFolder(Method method, int sourceFolder, const Destination& parent,
                   const char* name, std::string& path) {
  const Destination destination =
      MakeDestination(method, parent.folder, name, parent.path + "/" + name);
  const int source =
      openat(sourceFolder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source < 0) Fail("opening the folder", path);
  CopyFolderContents(method, source, destination, path);
  close(destination.folder);
}

// Walks the listing of `sourceFolder`, which it takes over and closes.
// `path` is the source path, extended for each entry and restored after.
void CopyFolderContents(Method method, int sourceFolder,
                        const Destination& destination, std::string& path) {
  DIR* listing = fdopendir(sourceFolder);
  if (listing == nullptr) Fail("listing", path);
  const std::size_t length = path.size();
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    if (IsDotOrDotDot(entry->d_name)) continue;
    path.append("/").append(entry->d_name);
    const unsigned char type = EntryType(sourceFolder, *entry, path);
    if (type == DT_DIR) {
      CopySubFolder(method, sourceFolder, destination, entry->d_name, path);
    } else if (type == DT_REG) {
      CopyFile(method, sourceFolder, destination, entry->d_name, path);
    } else {
      FailWithoutCode("neither a file nor a folder:", path);
    }
    path.resize(length);
  }
  if (errno != 0) Fail("listing", path);
  closedir(listing);
}

void CopyTree(Method method, const char* source, const char* destination) {
  std::string path = source;
  const int sourceFolder = open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sourceFolder < 0) Fail("opening the folder", path);
  const Destination top =
      MakeDestination(method, AT_FDCWD, destination, destination);
  CopyFolderContents(method, sourceFolder, top, path);
  close(top.folder);
}

}  // namespace

int main(int argc, char** argv) {
  Method method;
  if (argc != 4 || !ParseMethod(argv[1], &method)) {
    std::fprintf(stderr,
                 "usage: floor_walker inplace|named|anonymous|resolve SOURCE "
                 "DEST\n");
    return 2;
  }
  static char output[kOutputBufferSize];
  std::setvbuf(stdout, output, _IOFBF, sizeof output);
  CopyTree(method, argv[2], argv[3]);
  if (std::fflush(stdout) != 0) Fail("writing", "standard output");
  return 0;
}
