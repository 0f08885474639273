// A sandbox Wine prefix for one test, as the POSIX layer reads one: a
// temporary folder holding prefix/, whose dosdevices/c: leads by the
// relative link ../../drive_c to the folder drive_c/ beside it, as Wine
// makes it. Removed with everything in it when the test is done.
#ifndef INSTALLER_TESTS_SUPPORT_SANDBOX_PREFIX_H_
#define INSTALLER_TESTS_SUPPORT_SANDBOX_PREFIX_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/posix/layer.h"
#include "temp_folder.h"

namespace testing_sandbox {

class SandboxPrefix {
 public:
  /// `label` names the temporary folder (see testing_temp::TempFolder).
  explicit SandboxPrefix(const std::string& label) : folder_(label) {
    made_ =
        mkdir(prefix().c_str(), 0777) == 0 &&
        mkdir((prefix() + "/dosdevices").c_str(), 0777) == 0 &&
        mkdir(drive().c_str(), 0777) == 0 &&
        symlink("../../drive_c", (prefix() + "/dosdevices/c:").c_str()) == 0;
  }

  SandboxPrefix(const SandboxPrefix&) = delete;
  SandboxPrefix& operator=(const SandboxPrefix&) = delete;

  /// True when the folders and the drive's link were all made.
  bool made() const { return made_; }

  /// The temporary folder that holds the prefix and the drive.
  const std::string& root() const { return folder_.path(); }
  std::string prefix() const { return root() + "/prefix"; }
  /// The folder that drive C: is.
  std::string drive() const { return root() + "/drive_c"; }

  /// Makes this the prefix of the calling process (WINEPREFIX) and starts
  /// the POSIX layer afresh on it, since the layer reads the prefix once.
  void Use() const {
    setenv("WINEPREFIX", prefix().c_str(), 1);
    platform::posix::StartLayer(platform::posix::Options::FromEnvironment());
  }

 private:
  testing_temp::TempFolder folder_;
  bool made_ = false;
};

}  // namespace testing_sandbox

#endif  // INSTALLER_TESTS_SUPPORT_SANDBOX_PREFIX_H_
