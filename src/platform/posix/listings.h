// The listings of folders' names that the POSIX layer keeps to match names
// without regard to case: a listing belongs to a folder's identity, is read
// after an inotify watch was put on the folder, and takes in every change
// the watch reports before it answers; without a watch it serves one
// platform call only. A folder's first listing is read without a watch,
// which only a folder asked for again gets. At most kMaxListings are kept.
// Internal to that layer (the table's invariant is in folder_table.h).
#ifndef INSTALLER_PLATFORM_POSIX_LISTINGS_H_
#define INSTALLER_PLATFORM_POSIX_LISTINGS_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::posix {

constexpr std::size_t kMaxListings = 16;

/// Starts a platform call for the listings: the inotify instance is made
/// at the first call, and listings without a watch are dropped.
void BeginListingsCall();

/// Whether a listing of the folder `info` describes is held.
bool HoldsListing(const struct stat& info);

/// The spelling `name` stands for in the folder open as `fd` (at `path`,
/// described by `info`; `readable` and `*atStart` as in ReadNamesFrom):
/// `*found` is the exact spelling when it exists, else the first name that
/// differs only in case, else empty. 0, or the code of a listing that
/// cannot be read (never taken as empty).
uint32_t MatchName(int fd, bool readable, bool* atStart,
                   const std::string& path, const struct stat& info,
                   const std::string& name, std::string* found);

/// Calls `take(context, name, type)` for each entry of the folder open as
/// `fd` but "." and "..", reading it with getdents64 (through a new
/// descriptor when `fd` is an O_PATH handle, `readable` false; from its
/// start again when `*atStart` is false). 0, or the code of the failure
/// (5 when the folder may not be read).
uint32_t ReadNamesFrom(int fd, bool readable, bool* atStart,
                       void (*take)(void*, std::string_view, unsigned char),
                       void* context);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_LISTINGS_H_
