// The installer writing every copy under a named temporary that is renamed
// into place, as it does on file systems without anonymous files: the fault
// suite runs it through the groups where the way of writing matters.
#include <utility>

#include "installer/installer.h"
#include "platform/posix/layer.h"

int main() {
  platform::posix::Options options =
      platform::posix::Options::FromEnvironment();
  options.namedTemporaries = true;
  platform::posix::StartLayer(std::move(options));
  return RunInstaller();
}
