// Scratch folders on a real file system, for the POSIX and the Win32
// layers alike: each test's folder is a new one below the system's
// temporary folder.
#include <optional>
#include <string>

#include "contract_env.h"
#include "temp_folder.h"

namespace contract {

std::string NewScratchFolder() {
  // Each test's folder lives until the next test asks for one; the last
  // until the program ends.
  static std::optional<testing_temp::TempFolder> folder;
  folder.reset();
  folder.emplace("contract");
  return folder->path();
}

}  // namespace contract
