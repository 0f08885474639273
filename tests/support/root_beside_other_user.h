// A run as root beside another user (uid 54321) who may act between two
// calls of the POSIX layer, for the tests of runs as root: a temporary
// folder holding that user's home/, root's prefix and drive in box/ inside
// that home (as a root-owned prefix below a user's home), and root's source
// file n.dll beside the home. Only root can make it: the other user's
// folders are given to them.
#ifndef INSTALLER_TESTS_SUPPORT_ROOT_BESIDE_OTHER_USER_H_
#define INSTALLER_TESTS_SUPPORT_ROOT_BESIDE_OTHER_USER_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "process.h"
#include "temp_folder.h"

namespace testing_users {

/// The other user, who owns nothing else on the system.
inline constexpr uid_t kOtherUser = 54321;

/// Makes folder `path` (mode 0755) and gives it to `owner`: whether both
/// were done.
inline bool MakeFolder(const std::string& path, uid_t owner = 0) {
  return mkdir(path.c_str(), 0755) == 0 &&
         lchown(path.c_str(), owner, owner) == 0;
}

/// Writes `text` to `path` as a program (mode 0755) owned by `owner`:
/// whether its mode and owner were set.
inline bool WriteProgram(const std::string& path, const std::string& text,
                         uid_t owner = 0) {
  testing_process::WriteFile(path, text);
  return chmod(path.c_str(), 0755) == 0 &&
         lchown(path.c_str(), owner, owner) == 0;
}

/// A script that, run, adds the line `who` to the file `mark`.
inline std::string NotingScript(const std::string& mark,
                                const std::string& who) {
  return "#!/bin/sh\necho " + who + " >> '" + mark + "'\n";
}

/// The folders of a run as root beside the other user, made on
/// construction and removed with the temporary folder.
struct RootBesideOtherUser {
  /// `label` names the temporary folder (see testing_temp::TempFolder).
  explicit RootBesideOtherUser(const std::string& label) : temp(label) {
    made = MakeFolder(home, kOtherUser) && MakeFolder(box) &&
           MakeFolder(box + "/prefix") &&
           MakeFolder(box + "/prefix/dosdevices") &&
           symlink("../../drive_c", (box + "/prefix/dosdevices/c:").c_str()) ==
               0 &&
           MakeFolder(drive);
    testing_process::WriteFile(source, "new");
  }

  RootBesideOtherUser(const RootBesideOtherUser&) = delete;
  RootBesideOtherUser& operator=(const RootBesideOtherUser&) = delete;

  /// Makes box/prefix the prefix of the process (WINEPREFIX) and starts
  /// the layer afresh on it.
  void Use() const {
    setenv("WINEPREFIX", (box + "/prefix").c_str(), 1);
    platform::posix::StartLayer(platform::posix::Options::FromEnvironment());
  }

  /// Makes the other user's own prefix beside root's box: theirs/prefix,
  /// whose drive C: is a plain folder (no link to follow) holding
  /// `folders`, paths below it made in the order given, all of it the
  /// other user's. Whether all was made.
  bool MakeTheirPrefix(const std::vector<std::string>& folders) const {
    bool done = MakeFolder(theirs, kOtherUser) &&
                MakeFolder(theirs + "/prefix", kOtherUser) &&
                MakeFolder(theirs + "/prefix/dosdevices", kOtherUser) &&
                MakeFolder(theirDrive, kOtherUser);
    for (const std::string& folder : folders) {
      done = done && MakeFolder(theirDrive + "/" + folder, kOtherUser);
    }
    return done;
  }

  testing_temp::TempFolder temp;
  const std::string home = temp.path() + "/home";     // the other user's
  const std::string box = home + "/box";              // root's, in their home
  const std::string drive = box + "/drive_c";         // root's drive C:
  const std::string source = temp.path() + "/n.dll";  // root's, "new"
  // The other user's prefix, once MakeTheirPrefix has made it.
  const std::string theirs = home + "/theirs";
  const std::string theirDrive = theirs + "/prefix/dosdevices/c:";
  bool made = false;  // whether home/ and root's prefix were all made
};

/// The current folder of the process, made current again when this goes
/// (around an operation that changes it): a test that could not go back
/// would leave every later one in the wrong folder, so it ends the program.
class CurrentFolderKept {
 public:
  CurrentFolderKept() : start_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~CurrentFolderKept() {
    if (fchdir(start_) != 0) std::abort();
    close(start_);
  }
  CurrentFolderKept(const CurrentFolderKept&) = delete;
  CurrentFolderKept& operator=(const CurrentFolderKept&) = delete;

 private:
  int start_;
};

}  // namespace testing_users

#endif  // INSTALLER_TESTS_SUPPORT_ROOT_BESIDE_OTHER_USER_H_
