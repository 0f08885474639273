// Writing a file whole under its name: the name always holds either the
// old content or the whole new one, never a part. Internal to the POSIX
// layer.
#ifndef INSTALLER_PLATFORM_POSIX_WHOLE_FILE_H_
#define INSTALLER_PLATFORM_POSIX_WHOLE_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/posix/descriptor.h"

namespace platform::posix {

/// Where new content goes: a folder, the name in it, and what stands under
/// that name now.
struct Destination {
  int folder = -1;
  struct stat folderInfo = {};
  std::string name;
  bool replace = false;   // the name exists (as a file, or a link to nothing)
  bool haveOld = false;   // `old` describes the file that is replaced
  bool madeHere = false;  // this run made the folder: no leftovers in it
  struct stat old = {};
};

/// Why the existing file `name` in `folder`, described by `existing`, may
/// not be replaced by `source`, as Windows decides it: 5 for a folder or a
/// file its owner may not write, 32 for the source itself, the code of an
/// access check that could not be made; else 0 (also for a file gone since
/// it was looked at, which is then written as a new one).
uint32_t CheckReplaceable(int folder, const std::string& name,
                          const struct stat& existing,
                          const struct stat& source);

/// Writes all of `in` (described by `source`) to `at`, with the source's
/// permission bits and times and, over an existing file, that file's owner
/// where the process may set it. Every signal that ends the program removes
/// a temporary name that exists (signals.h). The first time a run writes
/// into a folder it did not make, it removes the temporaries that killed
/// runs of this user's left there (see RemoveLeftTemporaries in
/// whole_file.cc). `*out` may be left holding the new file, for the caller
/// to close with the source. True when done; false with the Windows code in
/// `*code`, the destination's name untouched.
/// What WriteWhole answers in `*code` when a symbolic link appeared under
/// a new file's name between its look-up and the link of the new content:
/// the caller finds the destination again and writes through the link. No
/// Windows code, never reported.
constexpr uint32_t kLinkAppearedMeanwhile = 0xFFFFFFFF;

bool WriteWhole(int in, const struct stat& source, const Destination& at,
                Descriptor* out, uint32_t* code);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_WHOLE_FILE_H_
