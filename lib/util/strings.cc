/*
 * Edits NUL-terminated strings in the caller's own buffer: a result is never longer than what was
 * given, so no function needs to know the buffer's size.
 */
#include "kovra/util/strings.h"

#include <cstring>

#include "kovra/core/ascii.h"

namespace kovra {
namespace {

constexpr char kBlank = ' ';

}  // namespace

char* StripNewline(char* s) {
  if (s == nullptr) return s;
  const size_t length = std::strlen(s);
  if (length > 0 && s[length - 1] == '\n') s[length - 1] = '\0';
  return s;
}

char* TrimBlanks(char* s) {
  if (s == nullptr) return s;
  size_t length = std::strlen(s);
  while (length > 0 && s[length - 1] == kBlank) s[--length] = '\0';
  // For "  ab " length is now 4 and lead becomes 2, so three bytes move: a, b and the NUL.
  size_t lead = 0;
  while (s[lead] == kBlank) ++lead;
  // One move of the rest, its NUL included, instead of one per blank.
  if (lead > 0) std::memmove(s, s + lead, length - lead + 1);
  return s;
}

char* CapitaliseWords(char* s) {
  if (s == nullptr) return s;
  bool inWord = false;
  for (char* p = s; *p != '\0'; ++p) {
    if (*p == kBlank) {
      inWord = false;
    } else if (!inWord) {
      *p = AsciiUpper(*p);
      inWord = true;
    } else {
      *p = AsciiLower(*p);
    }
  }
  return s;
}

}  // namespace kovra
