// Folder searches on Linux: FindFirstFileA, FindNextFileA and FindClose,
// with the entries in the order Windows gives on NTFS.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/names/windows_names.h"
#include "platform/platform.h"
#include "platform/posix/folder_table.h"
#include "platform/posix/layer.h"
#include "platform/posix/path_walk.h"
#include "platform/posix/posix_errors.h"
#include "platform/posix/posix_paths.h"
#include "platform/posix/system_calls.h"

namespace platform {

// The entries of a search, read when it starts. Names are kept in one
// block, since a folder may hold thousands of them.
struct FindState {
  struct Entry {
    uint32_t place;  // offset of the name in `names`
    bool folder;
  };
  std::string names;  // every name followed by '\0'
  std::vector<Entry> entries;
  std::size_t next = 0;

  void Add(std::string_view name, bool folder) {
    entries.push_back(Entry{static_cast<uint32_t>(names.size()), folder});
    names.append(name);
    names.push_back('\0');
  }
};

}  // namespace platform

namespace platform::posix {
namespace {

void Fill(const FindState& state, const FindState::Entry& from,
          FindDataA* entry) {
  *entry = FindDataA();
  entry->dwFileAttributes =
      from.folder ? kFileAttributeDirectory : kFileAttributeArchive;
  const char* name = state.names.data() + from.place;
  const std::size_t length =
      std::min(std::strlen(name), sizeof entry->cFileName - 1);
  std::memcpy(entry->cFileName, name, length);
  entry->cFileName[length] = '\0';
}

enum class EntryKind { kFile, kFolder, kNothing };

// What a listed name stands for. A symbolic link counts as what it leads
// to; one that leads nowhere (a folder on a disk that is not mounted) is
// left out of the listing, as Wine leaves it out.
EntryKind KindOfEntry(int folder, const char* name, unsigned char type) {
  if (type == DT_DIR) return EntryKind::kFolder;
  if (type != DT_LNK && type != DT_UNKNOWN) return EntryKind::kFile;
  struct stat target;
  if (Calls().fstatat(folder, name, &target, 0) != 0) {
    return errno == ENOENT && type == DT_LNK ? EntryKind::kNothing
                                             : EntryKind::kFile;
  }
  return S_ISDIR(target.st_mode) ? EntryKind::kFolder : EntryKind::kFile;
}

// Reads the folder's entries that match `pattern`, in Windows order.
uint32_t ReadFolder(Folder* folder, std::string_view pattern, bool withDots,
                    FindState* out) {
  struct Named {
    uint32_t folded;  // offset of the folded name in `folded`
    uint32_t foldedSize;
    uint32_t place;  // offset of the name in `names`
    uint32_t size;
    bool folder;
  };
  std::u16string folded;
  std::string names;
  std::vector<Named> named;
  const uint32_t error =
      ReadNames(folder, [&](std::string_view name, unsigned char type) {
        if (!names::MatchesWildcard(pattern, name)) return;
        const EntryKind kind = KindOfEntry(folder->fd.get(), name.data(), type);
        if (kind == EntryKind::kNothing) return;
        const std::size_t foldedStart = folded.size();
        names::AppendFoldedName(name, &folded);
        named.push_back(Named{
            static_cast<uint32_t>(foldedStart),
            static_cast<uint32_t>(folded.size() - foldedStart),
            static_cast<uint32_t>(names.size()),
            static_cast<uint32_t>(name.size()), kind == EntryKind::kFolder});
        names.append(name);
      });
  if (error != kErrorSuccess) return error;
  const auto foldedOf = [&](const Named& n) {
    return std::u16string_view(folded).substr(n.folded, n.foldedSize);
  };
  const auto nameOf = [&](const Named& n) {
    return std::string_view(names).substr(n.place, n.size);
  };
  std::sort(named.begin(), named.end(), [&](const Named& a, const Named& b) {
    return names::ListsBefore(foldedOf(a), nameOf(a), foldedOf(b), nameOf(b));
  });
  out->entries.reserve(named.size() + 2);
  out->names.reserve(names.size() + named.size() + 5);
  if (withDots) {
    if (names::MatchesWildcard(pattern, ".")) out->Add(".", true);
    if (names::MatchesWildcard(pattern, "..")) out->Add("..", true);
  }
  for (const Named& n : named) out->Add(nameOf(n), n.folder);
  return kErrorSuccess;
}

// Whether the folder to search is itself a file. Windows opens that folder
// as a directory and fails with 267; a file further up the path is a
// missing path, 3, as for every other call.
bool SearchFolderIsFile(const SplitPath& search) {
  SplitPath folder = search;
  SplitLastComponent(search.folder, search.baseLength, &folder.folder,
                     &folder.name);
  if (folder.name.empty() || folder.name == ".") return false;
  bool exists = false;
  struct stat info;
  return ResolvePath(&folder, &exists) == kErrorSuccess && exists &&
         Calls().stat(Joined(folder).c_str(), &info) == 0 &&
         !S_ISDIR(info.st_mode);
}

}  // namespace
}  // namespace platform::posix

namespace platform {

using namespace posix;  // NOLINT: the layer's own names, in the operations

FindHandle FindFirstFileA(const char* pattern, FindDataA* entry) {
  // A pattern that ends with a separator names no entry, whatever the
  // folder before it: Windows answers 2 before it looks at the folder.
  if (pattern != nullptr && *pattern != '\0' &&
      names::IsSeparator(pattern[std::strlen(pattern) - 1])) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  const Call call;
  SplitPath search;
  uint32_t error = MapPath(pattern, &search, LastComponent::kPattern);
  if (error == kErrorSuccess && search.isRoot) error = kErrorFileNotFound;
  Folder* folder = nullptr;
  // A search with wildcards reads the folder's names once and is done with
  // it; a search for one name looks it up as every other call does.
  const bool wildcards = names::HasWildcard(search.name);
  if (error == kErrorSuccess) {
    folder = wildcards ? OpenFolderToRead(search, &error)
                       : OpenFolder(search, &error);
  }
  if (error == kErrorPathNotFound && SearchFolderIsFile(search)) {
    error = kErrorDirectory;
  }
  if (error != kErrorSuccess) {
    Fail(error);
    return nullptr;
  }
  auto state = std::make_unique<FindState>();
  if (wildcards) {
    // Drive roots have no "." and ".." entries on Windows.
    const bool driveRoot =
        search.drive && search.folder.size() == search.baseLength;
    error = ReadFolder(folder, search.name, !driveRoot, state.get());
  } else {
    std::string found;
    struct stat info;
    bool statted = false;
    error = FindEntry(folder, search.name, &found, &info, &statted);
    if (error == kErrorSuccess && !found.empty()) {
      // A link counts as what it leads to.
      if (!statted || S_ISLNK(info.st_mode)) {
        statted =
            Calls().fstatat(folder->fd.get(), found.c_str(), &info, 0) == 0;
      }
      state->Add(found, statted && S_ISDIR(info.st_mode));
    }
  }
  // The search holds all it found: the folder's descriptor is not needed
  // again, and files in it are opened by their whole paths.
  ReleaseFolder(folder);
  if (error == kErrorSuccess && state->entries.empty()) {
    error = kErrorFileNotFound;
  }
  if (error != kErrorSuccess) {
    Fail(error);
    return nullptr;
  }
  Fill(*state, state->entries[0], entry);
  state->next = 1;
  return state.release();
}

bool FindNextFileA(FindHandle search, FindDataA* entry) {
  if (search == nullptr) return Fail(kErrorInvalidHandle);
  if (search->next >= search->entries.size()) return Fail(kErrorNoMoreFiles);
  Fill(*search, search->entries[search->next++], entry);
  return true;
}

bool FindClose(FindHandle search) {
  if (search == nullptr) return Fail(kErrorInvalidHandle);
  delete search;
  return true;
}

}  // namespace platform
