// The one rule by which every platform layer reads an integer from standard
// input, kept apart from the input itself so that the Windows runtime, the
// POSIX layer and the test fake cannot drift.
#ifndef INSTALLER_PLATFORM_INTEGER_INPUT_H_
#define INSTALLER_PLATFORM_INTEGER_INPUT_H_

#include <limits>

namespace platform {

/// Reads like `std::cin >> long` from `next`, a callable returning the next
/// input byte (0–255) or -1 at the end of input: white space is skipped,
/// then an optional sign and the decimal digits are taken. A number beyond
/// the range of `long` saturates at its limit (`LONG_MAX`, or `LONG_MIN`
/// for a negative number). Returns the byte that ended the number (-1 at the
/// end of input) in `*following`, so that a caller can put it back. False,
/// with `*number` untouched, when no digit follows the white space and sign.
template <typename NextByte>
bool ParseInteger(NextByte&& next, long* number, int* following) {
  int c;
  do {
    c = next();
  } while (c == ' ' || (c >= '\t' && c <= '\r'));
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = next();
  }
  if (c < '0' || c > '9') {
    *following = c;
    return false;
  }
  // The magnitude is gathered unsigned and capped one past LONG_MAX, which
  // is exactly the magnitude of LONG_MIN.
  constexpr unsigned long kCap =
      static_cast<unsigned long>(std::numeric_limits<long>::max()) + 1;
  unsigned long magnitude = 0;
  for (; c >= '0' && c <= '9'; c = next()) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
  }
  *following = c;
  if (negative) {
    *number = magnitude == kCap ? std::numeric_limits<long>::min()
                                : -static_cast<long>(magnitude);
  } else {
    *number = magnitude >= kCap ? std::numeric_limits<long>::max()
                                : static_cast<long>(magnitude);
  }
  return true;
}

}  // namespace platform

#endif  // INSTALLER_PLATFORM_INTEGER_INPUT_H_
