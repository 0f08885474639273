/*
 * Converts value data between UTF-16 units and their little-endian byte form, with two bytes per
 * unit and the low byte first, and reads such bytes as UTF-8 by going through the units.
 */
#include "platform/wine_registry/wine_registry_text.h"

#include "platform/names/windows_names.h"

namespace platform::wine_registry {

std::u16string Utf16FromLittleEndian(std::string_view bytes) {
  // Halving rounds down, so an odd last byte is dropped: 5 bytes give 2 units.
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(
        static_cast<unsigned char>(bytes[2 * i]) |
        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return units;
}

std::string LittleEndianFromUtf16(std::u16string_view units) {
  std::string bytes(units.size() * 2, '\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  return bytes;
}

std::string Utf8FromUtf16Le(std::string_view bytes) {
  const std::u16string units = Utf16FromLittleEndian(bytes);
  std::string text;
  // Every unit yields at least one UTF-8 byte, so this is the least the result needs.
  text.reserve(units.size());
  names::AppendUtf8(units, &text);
  return text;
}

}  // namespace platform::wine_registry
