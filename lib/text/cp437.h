// The installation's code page: DOS code page 437. Text in the installation's
// files is stored in it; text shown to people and typed by them is UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "../core/status.h"

namespace kovra {

// bytes decoded from code page 437 into UTF-8: 0x00 to 0x7F as in ASCII, 0x80
// to 0xFF as the characters the DOS code page shows for them (0x81 is "ü",
// 0xC4 "─", 0xFF the no-break space). Never fails.
std::string Cp437ToUtf8(std::string_view bytes);

// utf8 encoded into code page 437, the exact inverse of Cp437ToUtf8: every
// one of the 256 codes comes back as the byte it was. Returns ok with the
// bytes in *out; Invalid when utf8 is not well-formed UTF-8 or holds a
// character that has no code there, with a message naming the character
// ("'€' (U+20AC) has no code in code page 437"), and *out left unchanged.
Status Utf8ToCp437(std::string_view utf8, std::string* out);

}  // namespace kovra
