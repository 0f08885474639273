// The POSIX layer's state, all of it in one object built from explicit
// options: what the layer keeps from one platform call to the next (held
// folders and listings, the drives found, the registry read, how each file
// system takes new files, closes put off, the last error) and the table of
// system calls it makes. Internal to that layer. The operations of
// platform.h are defined once each, in the file of the layer that does
// their work (README.md), and act on TheLayer(). What belongs to the
// process rather than to one layer lives apart: the signal handlers'
// values and the signal actions the program's starter gave (signals.cc),
// since a handler can reach nothing else and a process has one set of
// actions; standard output's buffer, flushed at the process's exit, and
// the closed standard descriptors held before main runs
// (posix_streams.cc); the process id that temporary names carry
// (whole_file.cc).
#ifndef INSTALLER_PLATFORM_POSIX_LAYER_H_
#define INSTALLER_PLATFORM_POSIX_LAYER_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/identity.h"
#include "platform/posix/system_calls.h"

namespace platform::posix {

struct Limits {
  std::size_t maxFolders = 32;  // folders held open between calls
  // Closes put off, made together: at most kMostHeldCloses, which the
  // layer holds a larger value to.
  int mostHeldCloses = kMostHeldCloses;
  int highFloor = 256;  // where long-held folders' descriptors go

  /// From the soft limit on open descriptors (a few dozen folders, fewer
  /// under a low limit).
  static Limits FromSystem();
};

struct Options {
  std::string prefix;  // the Wine prefix's Unix path
  /// $PWD: the name the shell gave the folder the program started in.
  std::string startFolder;
  /// Every copy written under a named temporary, as on file systems
  /// without anonymous files (to measure and test that way).
  bool namedTemporaries = false;
  /// Links owned by other users are not followed to a destination (a run
  /// as root, see own_links.h).
  bool refuseForeignLinks = false;
  /// A folder's first listing read with a watch too, not only one asked
  /// for again (listings.cc): to hold the watched listings to every change
  /// in tests.
  bool watchFirstListing = false;
  mode_t umask = 022;  // what new files lose of their mode
  uid_t user = 0;      // the effective user and group, which new files get
  gid_t group = 0;
  uid_t realUser = 0;  // the real user: the one Wine wants to own the prefix,
                       // and whose links a run as root also follows
  Limits limits;

  /// The process's own: $WINEPREFIX, or $HOME/.wine when it is unset or
  /// empty; its effective user and group, and whether that user is root;
  /// its real user;
  /// its umask; the system's limits.
  static Options FromEnvironment();
};

// The parts whose types belong to one file each, made and deleted there.
struct FolderTableState;  // folder_table.cc
struct OwnLinksState;     // own_links.cc
struct ListingsState;     // listings.cc
struct WritingState;      // whole_file.cc
struct RegistryState;     // wine_registry.cc
template <typename T>
using Part = std::unique_ptr<T, void (*)(T*)>;
Part<FolderTableState> NewFolderTableState();
Part<OwnLinksState> NewOwnLinksState();
Part<ListingsState> NewListingsState();
Part<WritingState> NewWritingState();
Part<RegistryState> NewRegistryState();

// A current folder as Windows keeps it, by its path: the Unix folder of
// its drive's root ("/" outside every drive, where Wine's Z: is) and the
// names below that root.
struct WindowsFolder {
  std::string drive;
  std::vector<std::string> names;
};

class Layer {
 public:
  explicit Layer(Options options);
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  const Options& options() const { return options_; }

  SystemCalls calls = RealCalls();
  uint32_t lastError = 0;
  // What the open rule calls when too many descriptors are open, to close
  // what the layer can do without: the table's FreeDescriptors
  // (folder_table.h), set first when the layer is made, so that the open
  // rule, below the table, names nothing above it. True when something
  // closed.
  bool (*freeDescriptors)();
  // Descriptors whose close is put off (descriptor.h CloseSoon).
  PutOffCloses heldCloses;
  // The drive folders found, by letter; empty where none was found yet.
  std::array<std::string, 26> drives;
  // The current folder as Windows reads paths against it (path_roots.h),
  // and which folder was current then; no drive until a path needs it.
  WindowsFolder current;
  Identity currentOf = {};
  // The folder of network shares ($WINEPREFIX/dosdevices/unc), once a path
  // names a share.
  std::string uncFolder;
  // The prefix, held from its first use, and the path that leads to it
  // (see WinePrefix in path_roots.h).
  Descriptor prefixFolder;
  std::string prefixPath;
  Part<ListingsState> listings;  // made before the folders, let go after
  Part<FolderTableState> folders;
  Part<OwnLinksState> ownLinks;
  Part<WritingState> writing;
  Part<RegistryState> registry;

 private:
  Options options_;
};

/// The layer the platform operations use: made from the environment at
/// its first use. Asked for on every call the layer makes, so it is a
/// pointer read and a test here.
extern Layer* theLayer;
Layer& StartLayerFromEnvironment();
inline Layer& TheLayer() {
  return theLayer != nullptr ? *theLayer : StartLayerFromEnvironment();
}

/// Lets go of everything the layer holds; the next platform call makes it
/// afresh from the environment, as at the start of a run.
void ResetLayer();

/// Lets go of everything the layer holds and starts it afresh with
/// `options`, its table of calls the real one: for tests and test programs
/// that run the layer on other settings in one process.
void StartLayer(Options options);

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_LAYER_H_
