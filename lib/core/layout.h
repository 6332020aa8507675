// Record layouts as tables of fields. Each record format of the library
// states its fields once, in one table: name, offset, width and type, and
// the default a new record gets. The format's accessors take their offsets
// from the table, the tools print and check records by it, and a
// static_assert proves at compile time that the fields follow one another
// without gaps and add up to the record size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kovra/core/bytes.h"

namespace kovra {

enum class FieldType : uint8_t {
  kUnsigned,  // little-endian unsigned integer of 1, 2 or 4 bytes
  kSigned,    // little-endian signed integer of 1, 2 or 4 bytes
  kText,      // at most width - 1 characters and a NUL
  kFlags,     // flag k is bit k mod 8 of byte k div 8
  kBytes,     // not interpreted by the library; carried through unchanged
  kReserved,  // zero in every write
};

struct Field {
  const char* name;
  uint32_t offset;
  uint32_t width;
  FieldType type;
  // What a new record holds: an integer or a flag array's bits (flag k is
  // bit k of the value), or a text. Zero and null mean zero bytes.
  uint64_t defaultValue = 0;
  const char* defaultText = nullptr;
  // For a flag array: the first reserved flag, cleared in every write
  // (flags from it to the end of the array); -1 when none is reserved.
  int16_t firstReservedFlag = -1;
};

// A record format: its name, its size and its fields in order.
struct Layout {
  const char* name;
  uint32_t size;
  const Field* fields;
  size_t count;

  constexpr const Field* begin() const { return fields; }
  constexpr const Field* end() const { return fields + count; }

  // The field of that name. In a constant expression a missing name, or a
  // field of another type than asked for, is a compile error.
  constexpr const Field& operator[](std::string_view fieldName) const {
    for (const Field& f : *this) {
      if (std::string_view(f.name) == fieldName) return f;
    }
    throw "no such field";
  }
  constexpr uint32_t Offset(std::string_view fieldName) const {
    return (*this)[fieldName].offset;
  }
  constexpr TextField Text(std::string_view fieldName) const {
    const Field& f = (*this)[fieldName];
    if (f.type != FieldType::kText) throw "not a text field";
    return TextField{f.offset, f.width};
  }
};

template <size_t N>
constexpr Layout MakeLayout(const char* name, uint32_t size, const Field (&fields)[N]) {
  return Layout{name, size, fields, N};
}

// Whether the fields follow one another from offset 0 without gap or
// overlap, end exactly at the record size, and have widths their types
// allow.
constexpr bool IsWellFormed(const Layout& layout) {
  uint32_t at = 0;
  for (const Field& f : layout) {
    if (f.offset != at || f.width == 0) return false;
    if ((f.type == FieldType::kUnsigned || f.type == FieldType::kSigned) &&
        f.width != 1 && f.width != 2 && f.width != 4) {
      return false;
    }
    if (f.firstReservedFlag >= 0 &&
        (f.type != FieldType::kFlags || uint32_t(f.firstReservedFlag) > f.width * 8)) {
      return false;
    }
    at += f.width;
  }
  return at == layout.size;
}

// An integer field of a record buffer, widened.
int64_t GetInteger(const uint8_t* record, const Field& field);
void PutInteger(uint8_t* record, const Field& field, uint64_t value);

// Fills record (layout.size bytes) with zeros and the defaults of the table.
void FillDefaults(const Layout& layout, uint8_t* record);
// Zeroes the reserved fields and the reserved flags of record.
void ClearReservedFields(const Layout& layout, uint8_t* record);

}  // namespace kovra
