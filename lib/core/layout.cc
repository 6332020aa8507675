/*
 * Reads and writes integers at a field's offset, and walks a layout's table to build a new record
 * or blank its reserved parts. FillDefaults stores integers through PutInteger. Offsets and widths
 * are used as given, so record must span layout.size bytes.
 */
#include "kovra/core/layout.h"

#include <cstring>

namespace kovra {

int64_t GetInteger(const uint8_t* record, const Field& field) {
  const uint8_t* p = record + field.offset;
  const bool isSigned = field.type == FieldType::kSigned;
  switch (field.width) {
    case 1:
      // Going through int8_t extends the sign: 0xFF gives -1, but 255 when unsigned.
      return isSigned ? int64_t(int8_t(p[0])) : int64_t(p[0]);
    case 2:
      return isSigned ? int64_t(GetI16(p, 0)) : int64_t(GetU16(p, 0));
    default:
      return isSigned ? int64_t(GetI32(p, 0)) : int64_t(GetU32(p, 0));
  }
}

void PutInteger(uint8_t* record, const Field& field, uint64_t value) {
  uint8_t* p = record + field.offset;
  switch (field.width) {
    case 1:
      p[0] = uint8_t(value);
      break;
    case 2:
      PutU16(p, 0, uint16_t(value));
      break;
    default:
      PutU32(p, 0, uint32_t(value));
      break;
  }
}

void FillDefaults(const Layout& layout, uint8_t* record) {
  // Must come first: flag bits are only ORed in below.
  std::memset(record, 0, layout.size);
  for (const Field& f : layout) {
    switch (f.type) {
      case FieldType::kUnsigned:
      case FieldType::kSigned:
        PutInteger(record, f, f.defaultValue);
        break;
      case FieldType::kText:
        if (f.defaultText != nullptr) {
          (void)PutText(record, TextField{f.offset, f.width}, f.defaultText);
        }
        break;
      case FieldType::kFlags:
        // defaultValue has 64 bits, so flags from 64 on stay zero.
        for (uint32_t k = 0; k < 64 && k < f.width * 8; ++k) {
          if ((f.defaultValue >> k) & 1u)
            record[f.offset + k / 8] |= uint8_t(1u << (k % 8));
        }
        break;
      case FieldType::kBytes:
      case FieldType::kReserved:
        break;
    }
  }
}

void ClearReservedFields(const Layout& layout, uint8_t* record) {
  for (const Field& f : layout) {
    if (f.type == FieldType::kReserved) {
      std::memset(record + f.offset, 0, f.width);
    } else if (f.type == FieldType::kFlags && f.firstReservedFlag >= 0) {
      // Flags from the first reserved one to the end: the part of its byte
      // from that bit up, then every byte after it whole.
      const uint32_t first = uint32_t(f.firstReservedFlag);
      // first may equal the flag count; the memset length below would then wrap around.
      if (first >= f.width * 8) continue;
      uint8_t* bytes = record + f.offset;
      // With first 10 and width 4, mask 0x03 keeps flags 8 and 9; bytes 2 and 3 are then zeroed.
      bytes[first / 8] &= uint8_t((1u << (first % 8)) - 1);
      std::memset(bytes + first / 8 + 1, 0, f.width - first / 8 - 1);
    }
  }
}

}  // namespace kovra
