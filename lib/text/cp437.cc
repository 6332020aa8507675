#include "kovra/text/cp437.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "kovra/core/utf8.h"

namespace kovra {
namespace {

// The Unicode characters of code page 437's bytes 0x80 to 0xFF.
constexpr uint16_t kUpperHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB,
    0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4,
    0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5,
    0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592,
    0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518,
    0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0,
    0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes one to three bytes, so cp must not exceed 0xFFFF; the table's 16-bit entries keep to
// that. 0x2500 gives 0xE2 0x94 0x80, from its top 4, middle 6 and low 6 bits.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += char(cp);
  } else if (cp < 0x800) {
    *out += char(0xC0 | (cp >> 6));
    *out += char(0x80 | (cp & 0x3F));
  } else {
    *out += char(0xE0 | (cp >> 12));
    *out += char(0x80 | ((cp >> 6) & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  }
}

// The byte of code page 437 for the Unicode character cp, or -1.
int CodeOf(uint32_t cp) {
  if (cp < 0x80) return int(cp);
  for (int i = 0; i < 128; ++i) {
    // The index is the byte less 0x80: 0x00FC is at index 1 and gives 0x81.
    if (kUpperHalf[i] == cp) return 0x80 + i;
  }
  return -1;
}

std::string CodePointName(uint32_t cp) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", unsigned(cp));
  return name;
}

// The compositions of canonical composition (NFC) whose result the code
// page has: a letter and one combining mark.
struct Composition {
  uint16_t base;
  uint16_t mark;
  uint16_t composed;
};
constexpr Composition kCompositions[] = {
    {'A', 0x0308, 0x00C4}, {'A', 0x030A, 0x00C5}, {'C', 0x0327, 0x00C7},
    {'E', 0x0301, 0x00C9}, {'N', 0x0303, 0x00D1}, {'O', 0x0308, 0x00D6},
    {'U', 0x0308, 0x00DC}, {'a', 0x0300, 0x00E0}, {'a', 0x0301, 0x00E1},
    {'a', 0x0302, 0x00E2}, {'a', 0x0308, 0x00E4}, {'a', 0x030A, 0x00E5},
    {'c', 0x0327, 0x00E7}, {'e', 0x0300, 0x00E8}, {'e', 0x0301, 0x00E9},
    {'e', 0x0302, 0x00EA}, {'e', 0x0308, 0x00EB}, {'i', 0x0300, 0x00EC},
    {'i', 0x0301, 0x00ED}, {'i', 0x0302, 0x00EE}, {'i', 0x0308, 0x00EF},
    {'n', 0x0303, 0x00F1}, {'o', 0x0300, 0x00F2}, {'o', 0x0301, 0x00F3},
    {'o', 0x0302, 0x00F4}, {'o', 0x0308, 0x00F6}, {'u', 0x0300, 0x00F9},
    {'u', 0x0301, 0x00FA}, {'u', 0x0302, 0x00FB}, {'u', 0x0308, 0x00FC},
    {'y', 0x0308, 0x00FF},
};

// The characters NFC replaces by a single other one, where that one is a
// character of the code page or a mark of kCompositions.
struct Singleton {
  uint16_t from;
  uint16_t to;
};
constexpr Singleton kSingletons[] = {
    {0x0340, 0x0300}, {0x0341, 0x0301}, {0x037E, ';'}, {0x0387, 0x00B7},
    {0x1FEF, '`'},    {0x2126, 0x03A9}, {0x212A, 'K'}, {0x212B, 0x00C5},
};

uint32_t Canonical(uint32_t cp) {
  for (const Singleton& s : kSingletons) {
    if (s.from == cp) return s.to;
  }
  return cp;
}

// The blocks of combining marks: a mark belongs to the character before it.
bool IsCombiningMark(uint32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F);
}

// The code of base with mark composed, or -1.
int ComposedCode(uint32_t base, uint32_t mark) {
  for (const Composition& c : kCompositions) {
    if (c.base == base && c.mark == mark) return CodeOf(c.composed);
  }
  return -1;
}

}  // namespace

std::string Cp437ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // char may be signed: without the cast, 0x81 could be negative and pass for a byte below 0x80.
    const unsigned char c = static_cast<unsigned char>(ch);
    AppendUtf8(&out, c < 0x80 ? c : kUpperHalf[c - 0x80]);
  }
  return out;
}

Status Utf8ToCp437(std::string_view utf8, std::string* out) {
  std::string bytes;
  bytes.reserve(utf8.size());
  size_t at = 0;
  while (at < utf8.size()) {
    // One character and the combining marks that follow it; only the first
    // two are kept, since no character of the code page has more.
    const size_t start = at;
    uint32_t first = 0, second = 0;
    size_t count = 0;
    while (at < utf8.size()) {
      const size_t here = at;
      const int32_t cp = NextUtf8(utf8, &at);
      if (cp < 0) {
        return Status::Invalid("not UTF-8 at byte " + std::to_string(here + 1) +
                               " of the text");
      }
      const uint32_t c = Canonical(uint32_t(cp));
      if (count > 0 && !IsCombiningMark(c)) {
        at = here;
        break;
      }
      if (count == 0) {
        first = c;
      } else if (count == 1) {
        second = c;
      }
      ++count;
    }
    int code = -1;
    if (count == 1) {
      code = CodeOf(first);
    } else if (count == 2 && !IsCombiningMark(first)) {
      code = ComposedCode(first, second);
    }
    if (code < 0) {
      // Built by appending: GCC 12 warns falsely (-Wrestrict) on a chain of
      // operator+ that begins with a literal.
      std::string message = "'";
      message.append(utf8.substr(start, at - start));
      message += "' (";
      at = start;
      for (size_t i = 0; at < utf8.size() && i < count; ++i) {
        if (i > 0) message += ' ';
        message += CodePointName(uint32_t(NextUtf8(utf8, &at)));
      }
      message += ") has no code in code page 437";
      return Status::Invalid(std::move(message));
    }
    bytes += char(code);
  }
  *out = std::move(bytes);
  return Status::Ok();
}

bool IsCp437Letter(unsigned char code) {
  if ((code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z')) return true;
  return (code >= 0x80 && code <= 0x9A) || (code >= 0xA0 && code <= 0xA5) ||
         (code >= 0xE0 && code <= 0xEB) || code == 0xED || code == 0xEE;
}

std::string FoldCp437Case(std::string_view bytes) {
  // Capital, small: the pairs the code page has both of.
  static constexpr unsigned char kPairs[][2] = {
      {0x80, 0x87}, {0x8E, 0x84}, {0x8F, 0x86}, {0x90, 0x82}, {0x92, 0x91},
      {0x99, 0x94}, {0x9A, 0x81}, {0xA5, 0xA4}, {0xE4, 0xE5}, {0xE8, 0xED},
  };
  std::string folded;
  folded.reserve(bytes.size());
  for (const char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0xE1) {  // ß
      folded += "ss";
      continue;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    for (const auto& pair : kPairs) {
      if (pair[0] == c) c = pair[1];
    }
    folded += char(c);
  }
  return folded;
}

}  // namespace kovra
