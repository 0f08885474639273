// Letter case on Linux: glibc's C.UTF-8 locale carries the Unicode simple
// case mappings and is built into the library, so it is always there.
#include <locale.h>
#include <wctype.h>

#include "platform/names/windows_names.h"

namespace platform::names {

char16_t UpperCaseUnit(char16_t unit) {
  if (unit < 0x80) return AsciiUpperCase(unit);
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  static const locale_t kUnicode =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (kUnicode == nullptr) return unit;
  const wint_t upper = towupper_l(static_cast<wint_t>(unit), kUnicode);
  const bool fits = upper <= 0xFFFF && !(upper >= 0xD800 && upper <= 0xDFFF);
  return fits ? static_cast<char16_t>(upper) : unit;
}

}  // namespace platform::names
