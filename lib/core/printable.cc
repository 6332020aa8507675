#include "printable.h"

#include <cstddef>
#include <cstdint>

#include "utf8.h"

namespace kovra {
namespace {

// Whether cp is a control: C0, DEL or C1.
bool IsControl(int32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

// The length of the well-formed UTF-8 character of a non-control code point
// at text[at], or 0 when the byte there must be escaped.
size_t PrintableLength(std::string_view text, size_t at) {
  size_t next = at;
  const int32_t cp = NextUtf8(text, &next);
  return cp < 0 || IsControl(cp) ? 0 : next - at;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t length = PrintableLength(text, at);
    if (length > 0) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[at++]);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\x";
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
  }
  return out;
}

bool IsPrintable(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t length = PrintableLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace kovra
