// Finding the command interpreter on Linux: $COMSPEC or a cmd.exe along
// PATH, and in a run as root only one that nothing another user controls
// can redirect; the look-ups of programs by name the way cmd.exe finds
// them, which the stand-in (posix_system.cc) shares. Internal to the POSIX
// layer.
#ifndef INSTALLER_PLATFORM_POSIX_INTERPRETER_H_
#define INSTALLER_PLATFORM_POSIX_INTERPRETER_H_

#include <string>

#include "platform/posix/descriptor.h"

namespace platform::posix {

/// Whether the file at the Unix path `path` is a Windows program (it starts
/// with "MZ"), which runs through Wine.
bool IsWindowsProgram(const std::string& path);

/// Whether the file at the Unix path `path` can be run: a regular file that
/// is a Windows program (Wine, like Windows, asks for no execute
/// permission) or that may be executed.
bool CanRun(const std::string& path);

/// The Unix path of the file `name` in `folder`, matched without regard to
/// case, or an empty string.
std::string FindIn(const std::string& folder, const std::string& name);

/// The Unix path of the file `name` in the first folder along PATH that
/// holds it (an empty entry is the current folder), or an empty string.
std::string FindOnPath(const std::string& name);

/// The Unix path of the existing file `name` names, or empty: a Unix path
/// that exists as it stands, else a Windows path resolved as the layer
/// resolves every path.
std::string ExistingFile(const std::string& name);

/// The interpreter named by COMSPEC, else cmd.exe along PATH; empty when
/// neither can be run. In a run as root only one that nothing another user
/// controls can redirect, named through its folder's descriptor held in
/// `*folder`, which the program must inherit.
std::string Interpreter(Descriptor* folder);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_INTERPRETER_H_
