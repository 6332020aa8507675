/*
 * Turns raw bytes and counts into readable text and tests byte ranges; the functions keep no state
 * between calls.
 */
#include "tools/text.h"

#include <cstring>

#include "kovra/text/cp437.h"

namespace kovra::tools {

// Without the kovra:: qualifier the name would find this function itself and recurse without end.
std::string Cp437ToUtf8(std::string_view bytes) { return kovra::Cp437ToUtf8(bytes); }

std::string EscapeBytes(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    // Where char is signed, 0x81 would be negative and c >> 4 would index before kDigits.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      out += char(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

bool IsPrintableAscii(std::string_view bytes) {
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// The n == 0 test must come first: it keeps bytes[0] unread and n - 1 from wrapping.
bool AllZero(const uint8_t* bytes, size_t n) {
  // Each byte equal to the one after it, and the first zero: one memcmp,
  // which the C library does many bytes at a time.
  return n == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, n - 1) == 0);
}

std::string Counted(int64_t n, std::string_view word) {
  std::string text = std::to_string(n);
  text += ' ';
  text.append(word);
  // Zero and negative counts take the s too: 0 gives "0 users".
  if (n != 1) text += 's';
  return text;
}

}  // namespace kovra::tools
