#include "kovra/core/printable.h"

#include <cstddef>
#include <cstdint>

#include "kovra/core/utf8.h"

namespace kovra {
namespace {

// Whether cp is a control: C0, DEL or C1.
bool IsControl(int32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

// General category Cf (Unicode 15), with the line and paragraph separators.
struct Range {
  int32_t first, last;
};
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};


// The length of the well-formed UTF-8 character at text[at] that may be
// printed as it is, or 0 when the byte there must be escaped.
size_t PrintableLength(std::string_view text, size_t at) {
  size_t next = at;
  const int32_t cp = NextUtf8(text, &next);
  return cp < 0 || IsControl(cp) || IsFormatCharacter(cp) ? 0 : next - at;
}

}  // namespace

bool IsFormatCharacter(int32_t cp) {
  if (cp < 0xAD) return false;  // the common case: ASCII and Latin-1 letters
  for (const Range& r : kFormat) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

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
