// Windows path semantics on a POSIX file system: drive letters through a
// Wine prefix, both separators, names matched without regard to letter case,
// and the NTFS listing order. Internal to the POSIX platform layer.
#ifndef INSTALLER_PLATFORM_POSIX_POSIX_PATHS_H_
#define INSTALLER_PLATFORM_POSIX_POSIX_PATHS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/names/windows_names.h"
#include "platform/posix/layer.h"
#include "platform/posix/split_path.h"

namespace platform::posix {

/// Whether the last component of a path names one entry or is a pattern of
/// wildcards (the last component of a folder search).
enum class LastComponent { kName, kPattern };

/// Maps `windowsPath` to Unix spelling without touching the file system
/// beyond the drives: "C:\a\b" becomes "$WINEPREFIX/dosdevices/c:/a/b".
/// The path is first rewritten as Windows rewrites it before a look-up
/// (names::CollapsedComponents: separators, "." and "..", trailing dots and
/// spaces). A path rooted without a drive ("\Tools") lies on the drive of
/// the current folder. "\\server\share\x" lies in
/// "$WINEPREFIX/dosdevices/unc/server/share/x", ".." stopping at the share.
/// Device paths read as Wine reads them: "\\.\C:\x" and "\\.\UNC\..."
/// rewritten like any path, "\\?\C:\x" and "\\?\UNC\..." taken as
/// written (only '\' separates, trailing dots and spaces stay, "." and
/// ".." are refused with 123); any other device is refused, never mapped
/// onto a folder: 2 for the device alone or a name in the namespace of one
/// Wine has (\\.\pipe\x), 3 below one it has not. 0 on success; 3 when
/// the path is empty or names an unmapped drive (the code of the look-up
/// when the drive's folder cannot be looked at); 123 when a component holds
/// a character no Windows name may hold (wildcards are allowed in the last
/// one of a kPattern path).
uint32_t MapPath(const char* windowsPath, SplitPath* out,
                 LastComponent last = LastComponent::kName);

/// The path of the folder `path` names (as MapPath gives it), as Windows
/// keeps the path of a current folder: its drive's root and the names
/// below it, a relative path's after the current folder's. False where it
/// has none: a network path, or a relative path against a current folder
/// whose path is not known.
bool WindowsFolderOf(const SplitPath& path, WindowsFolder* out);

/// The code an operation that uses `path` as `use` fails with when the
/// path's last component names a device (names::DeviceNamed), as Wine
/// answers; a serial or printer port counts as mapped when the prefix's
/// dosdevices folder holds its entry ("com1"). 0 for any other path.
uint32_t DeviceFailure(const SplitPath& path, names::DeviceUse use);

/// The Unix path of `path`: folder + "/" + name ("./name" in the current
/// folder).
std::string Joined(const SplitPath& path);

/// `path` split at its last '/' into a folder and a name, trailing slashes
/// dropped; the first `keep` bytes (a drive's folder) are never split: a
/// path no longer than them is that folder with an empty name. The folder
/// is "." when there is none, "/" for the root.
void SplitLastComponent(std::string_view path, std::size_t keep,
                        std::string* folder, std::string* name);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_POSIX_PATHS_H_
