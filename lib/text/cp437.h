// The installation's code page: DOS code page 437. Text in the installation's
// files is stored in it; text shown to people and typed by them is UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "kovra/core/status.h"

namespace kovra {

// bytes decoded from code page 437 into UTF-8: 0x00 to 0x7F as in ASCII, 0x80
// to 0xFF as the characters the DOS code page shows for them (0x81 is "ü",
// 0xC4 "─", 0xFF the no-break space). Never fails.
std::string Cp437ToUtf8(std::string_view bytes);

// utf8 encoded into code page 437, the exact inverse of Cp437ToUtf8: every
// one of the 256 codes comes back as the byte it was. Text typed in
// decomposed form is composed first, as Unicode's canonical composition
// (NFC) would, for the characters the code page has: a letter followed by
// one combining mark ("A" U+030A) becomes the letter with its mark ("Å",
// 0x8F), and the characters NFC replaces by one that the code page has
// (U+212B ANGSTROM SIGN, U+2126 OHM SIGN, ...) become that one. Returns ok
// with the bytes in *out; Invalid when utf8 is not well-formed UTF-8 or
// holds a character that has no code there, with a message naming the
// character, with its combining marks ("'€' (U+20AC) has no code in code
// page 437", "'ć' (U+0063 U+0301) has ..."), and *out left unchanged.
Status Utf8ToCp437(std::string_view utf8, std::string* out);

// Whether code is a letter of code page 437: A to Z, a to z, and the
// letters of 0x80 to 0xFF (Ç to Ñ, the Greek letters, ß).
bool IsCp437Letter(unsigned char code);

// bytes (code page 437) with every letter that has its other case in the
// code page taken as its small letter (A to Z, Ç, Ü, É, Ä, Å, Æ, Ö, Ñ, Σ, Φ)
// and ß as "ss", as a full case fold does. For telling which stored
// spellings a typed name would match if case did not count at all; the
// installation's own rule (SameName) folds only A to Z.
std::string FoldCp437Case(std::string_view bytes);

}  // namespace kovra
