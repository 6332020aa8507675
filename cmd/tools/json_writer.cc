#include "tools/json_writer.h"

#include <cstdio>

#include "kovra/core/printable.h"
#include "kovra/core/utf8.h"

namespace kovra::tools {
namespace {

// The length of the UTF-8 sequence that starts at s[i], or 0 when the bytes
// there are not one valid sequence (overlong forms and surrogates included).
size_t Utf8Length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t min = 0, cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  // The lead byte fixes the length, and min is the smallest code point that needs it. C0 AF
  // decodes to 0x2F, below 0x80, so it is refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

int32_t NextCodePoint(std::string_view s, size_t i) { return NextUtf8(s, &i); }

// cp as \uXXXX, or as its two surrogates beyond the BMP.
void AppendUnicodeEscape(int32_t cp, std::string* out) {
  char escape[16];
  if (cp >= 0x10000) {
    const int32_t v = cp - 0x10000;
    std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x", unsigned(0xD800 + (v >> 10)),
                  unsigned(0xDC00 + (v & 0x3FF)));
  } else {
    std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(cp));
  }
  *out += escape;
}

}  // namespace

std::string JsonQuote(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
      out += escape;
      ++i;
    } else {
      const size_t n = Utf8Length(value, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD
        ++i;
      } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0) {
        // A C1 control (U+0080 to U+009F): valid JSON raw, but a terminal
        // that shows the line takes it as a command.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x",
                      unsigned(static_cast<unsigned char>(value[i + 1])));
        out += escape;
        i += 2;
      } else if (size_t at = i; n >= 2 && IsFormatCharacter(NextUtf8(value, &at))) {
        // A format character (a right-to-left override, say): valid JSON
        // raw, but it reorders or hides what a terminal shows after it.
        AppendUnicodeEscape(NextCodePoint(value, i), &out);
        i += n;
      } else {
        out.append(value.substr(i, n));
        i += n;
      }
    }
  }
  out += '"';
  return out;
}

// In {"a":1,"b":2} the first Key clears the container's flag, each value only uses up afterKey_,
// and the second Key finds the flag cleared and adds the comma.
void JsonWriter::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate, which must still see the outer container's flag.
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Needs an open container, since pop_back on an empty vector is undefined.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  out_ += JsonQuote(key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  Separate();
  out_ += JsonQuote(value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  Separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

}  // namespace kovra::tools
