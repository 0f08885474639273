// The names of one folder, held to match a name without regard to letter
// case. Internal to the POSIX platform layer (see folder_table.h for when a
// listing is held and how it is kept current).
#ifndef INSTALLER_PLATFORM_POSIX_FOLDER_LISTING_H_
#define INSTALLER_PLATFORM_POSIX_FOLDER_LISTING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::posix {

/// A set of names in the order they were added (the folder's own order for
/// a listing read from disk, then the order of later changes). Compact: the
/// names' bytes and two words per name, since one folder may hold many
/// thousands of names and memory must stay flat.
class FolderListing {
 public:
  /// Adds `name`; nothing happens when it is already there.
  void Add(std::string_view name);

  /// Removes `name` (this exact spelling); nothing happens when it is not
  /// there.
  void Remove(std::string_view name);

  /// The entry `name` stands for on Windows: `name` itself when it is
  /// there, else the first name that differs from it only in letter case;
  /// empty when there is none. The view is valid until the next change.
  std::string_view Find(std::string_view name) const;

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t place = kEmpty;  // offset of the name in names_, or a mark
  };
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  static constexpr uint32_t kRemoved = 0xFFFFFFFE;

  std::string_view NameAt(uint32_t place) const;
  // The slot holding exactly `name`, or slots_.size().
  std::size_t SlotOf(std::string_view name, uint32_t hash) const;
  void Insert(uint32_t hash, uint32_t place);
  // Rebuilds the table with room for `capacity` names, dropping removed
  // names' bytes and keeping the order.
  void Rebuild(std::size_t capacity);

  std::string names_;        // every name followed by '\0', in the order added
  std::vector<Slot> slots_;  // open addressing; the size is a power of two
  std::size_t live_ = 0;
  std::size_t removed_ = 0;  // slots marked kRemoved
  std::size_t garbage_ = 0;  // bytes of removed names still in names_
};

}  // namespace platform::posix

#endif  // INSTALLER_PLATFORM_POSIX_FOLDER_LISTING_H_
