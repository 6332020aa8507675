/*
 * Turns JSON text into a JsonValue tree by recursive descent in one pass, with no separate token
 * stage. ParseJson hands the text to a Reader, whose single cursor at_ moves forward through
 * Document, Value and the method for each kind; Value and the two container methods call each
 * other for nested values. Each step returns a Status, and the first error passes straight up to
 * the caller. The cursor doubles as the error position, so several methods move it back before
 * they report. Find and KindName serve callers that walk the finished tree.
 */
#include "tools/json_reader.h"

namespace kovra::tools {
namespace {

class Reader {
 public:
  Reader(std::string_view text, const JsonLimits& limits) : in_(text), limits_(limits) {}

  // The size is checked before a byte is read. Value stops right after its own value, so only the
  // end test here refuses input such as "1 2" or "truex".
  Status Document(JsonValue* out) {
    if (in_.size() > limits_.maxBytes) {
      return Status::Invalid("the input holds " + std::to_string(in_.size()) +
                             " bytes, more than the " + std::to_string(limits_.maxBytes) +
                             " read");
    }
    SkipSpace();
    if (Status s = Value(out, 0); !s.ok()) return s;
    SkipSpace();
    if (at_ != in_.size()) return Error("more after the end of the value");
    return Status::Ok();
  }

 private:
  // The message takes its offset from at_, so a caller that wants to point at the start of a token
  // must set at_ back first.
  Status Error(const std::string& what) const {
    return Status::Invalid("at byte " + std::to_string(at_) + ": " + what);
  }
  bool AtEnd() const { return at_ >= in_.size(); }
  // The '\0' at the end matches no character the grammar looks for, so tests such as Peek() == '}'
  // simply fail there and need no bounds check of their own.
  char Peek() const { return AtEnd() ? '\0' : in_[at_]; }

  void SkipSpace() {
    while (!AtEnd() && (in_[at_] == ' ' || in_[at_] == '\t' || in_[at_] == '\n' ||
                        in_[at_] == '\r')) {
      ++at_;
    }
  }

  Status Literal(std::string_view word) {
    // substr cuts off at the end of the input, so a shortened word such as "tru" compares unequal
    // rather than being read past the end.
    if (in_.substr(at_, word.size()) != word) return Error("not a JSON value");
    at_ += word.size();
    return Status::Ok();
  }

  // Expects white space already skipped and a fresh *out, because the container methods append to
  // it without clearing. depth is the number of containers around this value: 0 at the top, so an
  // outermost array is checked as depth 1.
  Status Value(JsonValue* out, size_t depth) {
    out->offset = at_;
    if (AtEnd()) return Error("the input ends where a value was expected");
    switch (Peek()) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"':
        out->kind = JsonValue::Kind::kString;
        return String(&out->string);
      case 't':
        out->kind = JsonValue::Kind::kBool;
        out->boolean = true;
        return Literal("true");
      case 'f':
        out->kind = JsonValue::Kind::kBool;
        out->boolean = false;
        return Literal("false");
      case 'n':
        out->kind = JsonValue::Kind::kNull;
        return Literal("null");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return Number(out);
        return Error("not a JSON value");
    }
  }

  Status Count() {
    // One budget for the whole document, not one per container. [[1,2],3] uses four: two items
    // outside and two inside; the outermost value is not counted. Exactly maxItems is still
    // accepted.
    if (++items_ > limits_.maxItems) {
      return Error("more than " + std::to_string(limits_.maxItems) + " values");
    }
    return Status::Ok();
  }

  Status Object(JsonValue* out, size_t depth) {
    // Checked before any member is read, which also bounds the recursion and so the use of the
    // stack.
    if (depth > limits_.maxDepth) {
      return Error("nested deeper than " + std::to_string(limits_.maxDepth));
    }
    out->kind = JsonValue::Kind::kObject;
    ++at_;
    SkipSpace();
    if (Peek() == '}') {
      ++at_;
      return Status::Ok();
    }
    for (;;) {
      if (Status s = Count(); !s.ok()) return s;
      if (Peek() != '"') return Error("expected a string as an object key");
      const size_t keyAt = at_;
      std::string key;
      if (Status s = String(&key); !s.ok()) return s;
      for (const auto& member : out->members) {
        if (member.key == key) {
          at_ = keyAt;
          return Error("the key \"" + key + "\" appears twice");
        }
      }
      SkipSpace();
      if (Peek() != ':') return Error("expected ':' after an object key");
      ++at_;
      SkipSpace();
      JsonValue value;
      if (Status s = Value(&value, depth); !s.ok()) return s;
      out->members.push_back(JsonMember{std::move(key), std::move(value)});
      SkipSpace();
      // After a comma the loop demands another key, so {"a":1,} is refused at the brace. Array
      // does the same, as Value accepts no ']'.
      if (Peek() == ',') {
        ++at_;
        SkipSpace();
        continue;
      }
      if (Peek() == '}') {
        ++at_;
        return Status::Ok();
      }
      return Error("expected ',' or '}' in an object");
    }
  }

  Status Array(JsonValue* out, size_t depth) {
    if (depth > limits_.maxDepth) {
      return Error("nested deeper than " + std::to_string(limits_.maxDepth));
    }
    out->kind = JsonValue::Kind::kArray;
    ++at_;
    SkipSpace();
    if (Peek() == ']') {
      ++at_;
      return Status::Ok();
    }
    for (;;) {
      if (Status s = Count(); !s.ok()) return s;
      JsonValue value;
      if (Status s = Value(&value, depth); !s.ok()) return s;
      out->items.push_back(std::move(value));
      SkipSpace();
      if (Peek() == ',') {
        ++at_;
        SkipSpace();
        continue;
      }
      if (Peek() == ']') {
        ++at_;
        return Status::Ok();
      }
      return Error("expected ',' or ']' in an array");
    }
  }

  Status Number(JsonValue* out) {
    const size_t begin = at_;
    const bool negative = Peek() == '-';
    if (negative) ++at_;
    if (!(Peek() >= '0' && Peek() <= '9')) return Error("a '-' without digits");
    if (Peek() == '0' && at_ + 1 < in_.size() && in_[at_ + 1] >= '0' &&
        in_[at_ + 1] <= '9') {
      return Error("a number with a leading zero");
    }
    // Gathered as a negative number, whose range is one larger.
    int64_t value = 0;
    while (Peek() >= '0' && Peek() <= '9') {
      const int digit = Peek() - '0';
      // Tests before multiplying, since signed overflow is undefined. With value at
      // -922337203685477580, a digit 8 gives the bound -922337203685477580 and passes, reaching
      // INT64_MIN exactly; a digit 9 gives -922337203685477579, rounded toward zero, and is
      // refused.
      if (value < (INT64_MIN + digit) / 10) {
        at_ = begin;
        return Error("an integer beyond 64 bits");
      }
      value = value * 10 - digit;
      ++at_;
    }
    if (Peek() == '.' || Peek() == 'e' || Peek() == 'E') {
      return Error("a number that is not an integer");
    }
    if (!negative) {
      // 9223372036854775808 without a sign fits only as a negative number, and negating INT64_MIN
      // would overflow.
      if (value == INT64_MIN) {
        at_ = begin;
        return Error("an integer beyond 64 bits");
      }
      value = -value;
    }
    out->kind = JsonValue::Kind::kInteger;
    out->integer = value;
    return Status::Ok();
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Moves the cursor only once all four digits are good, so an error points at the first digit.
  Status Hex4(uint32_t* unit) {
    if (at_ + 4 > in_.size()) return Error("a \\u escape cut short");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(in_[at_ + size_t(i)]);
      if (d < 0) return Error("a \\u escape without four hexadecimal digits");
      v = v * 16 + uint32_t(d);
    }
    at_ += 4;
    *unit = v;
    return Status::Ok();
  }

  // Takes a code point up to 0x10FFFF that is not a surrogate, which String makes sure of. For
  // example, 0xE9 becomes the bytes C3 A9.
  static void PutUtf8(uint32_t c, std::string* out) {
    if (c < 0x80) {
      *out += char(c);
    } else if (c < 0x800) {
      *out += char(0xC0 | (c >> 6));
      *out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += char(0xE0 | (c >> 12));
      *out += char(0x80 | ((c >> 6) & 0x3F));
      *out += char(0x80 | (c & 0x3F));
    } else {
      *out += char(0xF0 | (c >> 18));
      *out += char(0x80 | ((c >> 12) & 0x3F));
      *out += char(0x80 | ((c >> 6) & 0x3F));
      *out += char(0x80 | (c & 0x3F));
    }
  }

  // The length of the well-formed UTF-8 character at at_, or 0.
  size_t Utf8Length() const {
    const auto byte = [&](size_t i) { return uint8_t(in_[at_ + i]); };
    const size_t left = in_.size() - at_;
    const uint8_t b = byte(0);
    // False past the end of the input, so each byte(i) below is read only after cont(i) has proved
    // it is there.
    const auto cont = [&](size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };
    // C0 and C1 could only start overlong forms, so they fall through to 0. ASCII gives 0 too:
    // call this only for bytes from 0x80 up.
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (b == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
      if (b == 0xED && byte(1) >= 0xA0) return 0;  // a surrogate
      return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (b == 0xF0 && byte(1) < 0x90) return 0;   // overlong
      if (b == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
      return 4;
    }
    return 0;
  }

  // Called with the cursor on the opening quote; on success it ends just past the closing one.
  Status String(std::string* out) {
    ++at_;  // the opening quote
    out->clear();
    for (;;) {
      // Runs after every addition and before the closing quote is accepted, so exactly maxString
      // decoded bytes pass and one more does not.
      if (out->size() > limits_.maxString) {
        return Error("a string longer than " + std::to_string(limits_.maxString) +
                     " bytes");
      }
      if (AtEnd()) return Error("a string without its closing quote");
      const uint8_t c = uint8_t(in_[at_]);
      if (c == '"') {
        ++at_;
        return Status::Ok();
      }
      if (c < 0x20) return Error("a control character inside a string");
      if (c >= 0x80) {
        const size_t n = Utf8Length();
        if (n == 0) return Error("a string that is not well-formed UTF-8");
        out->append(in_.substr(at_, n));
        at_ += n;
        continue;
      }
      if (c != '\\') {
        // A run of plain characters at once: most of a dump's strings.
        size_t end = at_ + 1;
        // The cap on a run keeps a huge string from being copied whole before the length check
        // above sees it.
        while (end < in_.size() && end - at_ < limits_.maxString) {
          const uint8_t d = uint8_t(in_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
        out->append(in_.substr(at_, end - at_));
        at_ = end;
        continue;
      }
      ++at_;
      if (AtEnd()) return Error("a string without its closing quote");
      const char e = in_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          // The cursor is past the 'u' by now, so this is the backslash.
          const size_t escapeAt = at_ - 2;
          uint32_t unit = 0;
          if (Status s = Hex4(&unit); !s.ok()) return s;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            at_ = escapeAt;
            return Error("a low surrogate without its high one");
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (in_.substr(at_, 2) != "\\u") {
              at_ = escapeAt;
              return Error("a high surrogate without its low one");
            }
            at_ += 2;
            if (Status s = Hex4(&low); !s.ok()) return s;
            if (low < 0xDC00 || low > 0xDFFF) {
              at_ = escapeAt;
              return Error("a high surrogate without its low one");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          PutUtf8(unit, out);
          break;
        }
        default:
          // Steps back so that the offset names the unknown letter, not the byte after it.
          --at_;
          return Error("an unknown escape in a string");
      }
    }
  }

  std::string_view in_;
  // Held by reference, as in_ is a view: both must outlive the Reader. The tree copies its strings
  // and does not depend on the text.
  const JsonLimits& limits_;
  size_t at_ = 0;
  size_t items_ = 0;
};

}  // namespace

// A value of another kind has no members from the parser, so the loop finds nothing and needs no
// check of kind. The pointer lasts only while members is unchanged.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

const char* JsonValue::KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "true or false";
    case Kind::kInteger:
      return "an integer";
    case Kind::kString:
      return "a string";
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
  }
  return "a value";
}

// Parses into a local value because a failure midway leaves a half-filled tree. Each call needs a
// new Reader, since its cursor and item count are never reset.
Status ParseJson(std::string_view text, JsonValue* out, const JsonLimits& limits) {
  JsonValue value;
  Reader reader(text, limits);
  if (Status s = reader.Document(&value); !s.ok()) return s;
  *out = std::move(value);
  return Status::Ok();
}

}  // namespace kovra::tools
