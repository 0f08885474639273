#include "platform/posix/folder_listing.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/names/windows_names.h"

namespace platform::posix {
namespace {

constexpr uint64_t kFnvBasis = 14695981039346656037ull;

uint64_t HashUnit(uint64_t hash, char16_t unit) {
  return (hash ^ static_cast<uint64_t>(unit)) * 1099511628211ull;
}

uint32_t Finished(uint64_t hash) {
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

// FNV-1a over the name's folded UTF-16 units (names::FoldedName): names
// that differ only in case hash alike. An ASCII name, nearly every name,
// is folded unit by unit as it is hashed, without building its folded form.
uint32_t FoldedHash(std::string_view name) {
  uint64_t hash = kFnvBasis;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      hash = kFnvBasis;
      for (char16_t unit : names::FoldedName(name)) hash = HashUnit(hash, unit);
      return Finished(hash);
    }
    hash = HashUnit(hash, names::AsciiUpperCase(byte));
  }
  return Finished(hash);
}

}  // namespace

std::string_view FolderListing::NameAt(uint32_t place) const {
  const char* start = names_.data() + place;
  return std::string_view(start, std::strlen(start));
}

std::size_t FolderListing::SlotOf(std::string_view name, uint32_t hash) const {
  if (slots_.empty()) return 0;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.place == kEmpty) return slots_.size();
    if (slot.place != kRemoved && slot.hash == hash &&
        NameAt(slot.place) == name) {
      return i;
    }
  }
}

void FolderListing::Insert(uint32_t hash, uint32_t place) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i].place == kEmpty) {
      slots_[i] = Slot{hash, place};
      return;
    }
  }
}

void FolderListing::Rebuild(std::size_t capacity) {
  std::vector<Slot> live;
  live.reserve(live_);
  for (const Slot& slot : slots_) {
    if (slot.place != kEmpty && slot.place != kRemoved) live.push_back(slot);
  }
  // The order of the names is the order of their bytes in names_.
  std::sort(live.begin(), live.end(),
            [](const Slot& a, const Slot& b) { return a.place < b.place; });
  std::string names;
  names.reserve(names_.size() - garbage_);
  std::size_t size = 16;
  while (size < capacity * 2) size *= 2;
  slots_.assign(size, Slot());
  for (Slot& slot : live) {
    const std::string_view name = NameAt(slot.place);
    const uint32_t place = static_cast<uint32_t>(names.size());
    names.append(name);
    names.push_back('\0');
    Insert(slot.hash, place);
  }
  names_ = std::move(names);
  removed_ = 0;
  garbage_ = 0;
}

void FolderListing::Add(std::string_view name) {
  const uint32_t hash = FoldedHash(name);
  if (SlotOf(name, hash) < slots_.size()) return;
  if ((live_ + removed_ + 1) * 2 > slots_.size()) Rebuild(live_ + 1);
  const uint32_t place = static_cast<uint32_t>(names_.size());
  names_.append(name);
  names_.push_back('\0');
  Insert(hash, place);
  ++live_;
}

void FolderListing::Remove(std::string_view name) {
  const uint32_t hash = FoldedHash(name);
  const std::size_t at = SlotOf(name, hash);
  if (at >= slots_.size()) return;
  slots_[at].place = kRemoved;
  --live_;
  ++removed_;
  garbage_ += name.size() + 1;
  if (garbage_ > names_.size() / 2) Rebuild(live_);
}

std::string_view FolderListing::Find(std::string_view name) const {
  if (slots_.empty()) return std::string_view();
  const uint32_t hash = FoldedHash(name);
  // Made at the first name of the same hash: a name that is not there,
  // the common case, costs no folding.
  std::optional<names::CaseMatch> match;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.place == kEmpty) break;
    if (slot.place == kRemoved || slot.hash != hash) continue;
    if (!match) match.emplace(name);
    // A name's place in names_ is its place in the listing order.
    if (match->Offer(NameAt(slot.place), slot.place) ==
        names::CaseMatch::Offered::kExact) {
      break;
    }
  }
  if (!match || match->FoundPlace() == names::CaseMatch::kNotFound) {
    return std::string_view();
  }
  return NameAt(static_cast<uint32_t>(match->FoundPlace()));
}

}  // namespace platform::posix
