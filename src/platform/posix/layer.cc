#include "platform/posix/layer.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/posix/descriptor.h"
#include "platform/posix/folder_table.h"

namespace platform::posix {
namespace {

// Owns the one layer of the process, which goes at its exit and closes
// what it still holds.
std::unique_ptr<Layer>& Owner() {
  static std::unique_ptr<Layer> layer;
  return layer;
}

mode_t ReadUmask() {
  // Reading the mask means setting it; the layer is made before any file
  // is created, in a program with one thread.
  const mode_t current = umask(0);
  umask(current);
  return current;
}

}  // namespace

Limits Limits::FromSystem() {
  Limits limits;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return limits;
  }
  const rlim_t spare = limit.rlim_cur > 16 ? limit.rlim_cur - 16 : 0;
  limits.maxFolders =
      std::clamp<std::size_t>(static_cast<std::size_t>(spare / 2), 2, 32);
  limits.mostHeldCloses =
      static_cast<int>(std::clamp<rlim_t>(spare / 4, 2, kMostHeldCloses));
  limits.highFloor =
      limit.rlim_cur >= 1024 ? 256 : static_cast<int>(limit.rlim_cur / 4);
  return limits;
}

Options Options::FromEnvironment() {
  Options options;
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix != nullptr && *prefix != '\0') {
    options.prefix = prefix;
  } else {
    const char* home = std::getenv("HOME");
    options.prefix = std::string(home == nullptr ? "" : home) + "/.wine";
  }
  const char* start = std::getenv("PWD");
  if (start != nullptr) options.startFolder = start;
  options.user = geteuid();
  options.group = getegid();
  options.realUser = getuid();
  options.refuseForeignLinks = options.user == 0;
  options.umask = ReadUmask();
  options.limits = Limits::FromSystem();
  return options;
}

namespace {

// Options as the layer can keep them: no more closes put off than
// `heldCloses` has room for (Limits::FromSystem gives no more; a caller's
// own options may).
Options WithinTheLayersRoom(Options options) {
  options.limits.mostHeldCloses =
      std::clamp(options.limits.mostHeldCloses, 1, kMostHeldCloses);
  return options;
}

}  // namespace

Layer::Layer(Options options)
    : freeDescriptors(FreeDescriptors),
      listings(NewListingsState()),
      folders(NewFolderTableState()),
      ownLinks(NewOwnLinksState()),
      writing(NewWritingState()),
      registry(NewRegistryState()),
      options_(WithinTheLayersRoom(std::move(options))) {}

Layer::~Layer() {
  // The parts go first, in the order opposite to their making, while the
  // table of calls they close through and the options are still here.
  registry.reset();
  writing.reset();
  ownLinks.reset();
  folders.reset();
  listings.reset();
  heldCloses.CloseAll();
}

Layer* theLayer = nullptr;

Layer& StartLayerFromEnvironment() {
  StartLayer(Options::FromEnvironment());
  return *theLayer;
}

void ResetLayer() {
  // The layer stays the one every call reaches until all its parts are
  // gone: a held folder closes through it, and a call that found no layer
  // would make one from the environment and leave it installed.
  std::unique_ptr<Layer> ending = std::move(Owner());
  ending.reset();
  theLayer = nullptr;
}

void StartLayer(Options options) {
  ResetLayer();
  Owner() = std::make_unique<Layer>(std::move(options));
  theLayer = Owner().get();
}

}  // namespace platform::posix
