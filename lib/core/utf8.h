// Reading UTF-8 one character at a time, strictly: the text typed by people
// and shown to them is UTF-8, and a malformed sequence is never taken for a
// character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovra {

// The character at text[*at], advancing *at past it; -1, with *at unchanged,
// for a malformed sequence (cut short, a stray continuation byte, an overlong
// form, a surrogate, a value past U+10FFFF).
// REQUIRES: *at < text.size().
inline int32_t NextUtf8(std::string_view text, size_t* at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*at);
  size_t length;
  uint32_t cp;
  if (lead < 0x80) {
    ++*at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return -1;
  }
  if (text.size() - *at < length) return -1;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(*at + i);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return -1;
  }
  *at += length;
  return int32_t(cp);
}

}  // namespace kovra
