// Bytes of the installation's files shown to people: text fields decoded
// from the DOS code page 437, raw bytes escaped or in hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::tools {

// bytes decoded from code page 437 into UTF-8: 0x00 to 0x7F as in ASCII, 0x80
// to 0xFF as the characters the DOS code page shows for them (0x81 is "ü",
// 0xC4 "─", 0xFF the no-break space).
std::string Cp437ToUtf8(std::string_view bytes);

// bytes as the inside of a C string literal: printable ASCII as it is, the
// quote and the backslash escaped, every other byte as \xNN.
std::string EscapeBytes(std::string_view bytes);

// Whether every byte is printable ASCII (0x20 to 0x7E).
bool IsPrintableAscii(std::string_view bytes);

// The bytes in lower-case hexadecimal, two digits each, nothing between.
std::string Hex(const uint8_t* bytes, size_t n);

// n and the word, in the plural unless n is 1: "1 user", "2 users".
std::string Counted(int64_t n, std::string_view word);

// Whether all n bytes are zero.
bool AllZero(const uint8_t* bytes, size_t n);

}  // namespace kovra::tools
