// Letter case on Windows: the system's own upper-case mapping, the one its
// file systems compare names with.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/names/windows_names.h"

namespace platform::names {

char16_t UpperCaseUnit(char16_t unit) {
  if (unit < 0x80) return AsciiUpperCase(unit);
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  WCHAR buffer = static_cast<WCHAR>(unit);
  CharUpperBuffW(&buffer, 1);
  return static_cast<char16_t>(buffer);
}

}  // namespace platform::names
