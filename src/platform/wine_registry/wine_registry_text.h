// The text conversions the Wine registry reader needs beyond the name rules
// of windows_names.h: value data stored as UTF-16 bytes, written from units
// and read back as units or as the program's narrow strings (UTF-8 on
// Linux), in this one place. Internal to the reader.
#ifndef INSTALLER_PLATFORM_WINE_REGISTRY_WINE_REGISTRY_TEXT_H_
#define INSTALLER_PLATFORM_WINE_REGISTRY_WINE_REGISTRY_TEXT_H_

#include <string>
#include <string_view>

namespace platform::wine_registry {

/// The UTF-16 units stored little-endian in `bytes`; a trailing odd byte is
/// not part of any unit and is dropped.
std::u16string Utf16FromLittleEndian(std::string_view bytes);

/// `units` stored little-endian, two bytes each, as values hold them.
std::string LittleEndianFromUtf16(std::u16string_view units);

/// The UTF-16 units stored little-endian in `bytes`, converted to UTF-8 (a
/// lone surrogate becomes U+FFFD, so its narrow size is 3 bytes like any
/// other unit from U+0800 up). A trailing odd byte is not part of any unit
/// and is dropped, as Wine's RegQueryValueExA drops it.
std::string Utf8FromUtf16Le(std::string_view bytes);

}  // namespace platform::wine_registry

#endif  // INSTALLER_PLATFORM_WINE_REGISTRY_WINE_REGISTRY_TEXT_H_
