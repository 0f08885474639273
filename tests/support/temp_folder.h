// A temporary folder for one test, removed with everything in it when the
// test is done.
#ifndef INSTALLER_TESTS_TEMP_FOLDER_H_
#define INSTALLER_TESTS_TEMP_FOLDER_H_

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace testing_temp {

/// A new empty folder below the system's temporary folder (TMPDIR on POSIX,
/// the user's temporary folder on Windows), named `label` + "-" + a number
/// no other folder there holds. Removed, whatever a test left in it (folders
/// without permissions, read-only files), when destroyed.
class TempFolder {
 public:
  explicit TempFolder(const std::string& label) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) std::abort();
    // A random number: create_directory refuses a name that exists, so a
    // clash only draws again.
    std::random_device random;
    for (;;) {
      const fs::path folder =
          base / (label + "-" + std::to_string(random() % 1000000000u));
      if (fs::create_directory(folder, error)) {
        path_ = folder.string();
        return;
      }
      if (error) std::abort();
    }
  }

  ~TempFolder() {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::remove_all(path_, error) != static_cast<std::uintmax_t>(-1)) {
      return;
    }
    // Give back the rights a test took away, then remove again.
    for (fs::recursive_directory_iterator it(path_, error), end;
         !error && it != end; it.increment(error)) {
      if (!it->is_symlink()) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                        error);
        error.clear();
      }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path_, error);
  }

  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  /// The folder, without a trailing separator.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testing_temp

#endif  // INSTALLER_TESTS_TEMP_FOLDER_H_
