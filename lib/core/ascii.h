// The installation's case rule: only the ASCII letters change case; every
// other byte, 0x80 to 0xFF included, stays as it is.
#pragma once

namespace kovra {

constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

}  // namespace kovra
