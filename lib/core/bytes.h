// Little-endian accessors and fixed-width text fields for record buffers.
// Records are byte arrays with fields at named offsets; nothing here depends
// on the host's byte order or alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kovra {

inline uint16_t GetU16(const uint8_t* record, size_t offset) {
  return uint16_t(record[offset] | (unsigned(record[offset + 1]) << 8));
}
inline int16_t GetI16(const uint8_t* record, size_t offset) {
  return static_cast<int16_t>(GetU16(record, offset));
}
inline uint32_t GetU32(const uint8_t* record, size_t offset) {
  return uint32_t(record[offset]) | (uint32_t(record[offset + 1]) << 8) |
         (uint32_t(record[offset + 2]) << 16) | (uint32_t(record[offset + 3]) << 24);
}
inline int32_t GetI32(const uint8_t* record, size_t offset) {
  return static_cast<int32_t>(GetU32(record, offset));
}

inline void PutU16(uint8_t* record, size_t offset, uint16_t value) {
  record[offset] = uint8_t(value);
  record[offset + 1] = uint8_t(value >> 8);
}
inline void PutI16(uint8_t* record, size_t offset, int16_t value) {
  PutU16(record, offset, static_cast<uint16_t>(value));
}
inline void PutU32(uint8_t* record, size_t offset, uint32_t value) {
  record[offset] = uint8_t(value);
  record[offset + 1] = uint8_t(value >> 8);
  record[offset + 2] = uint8_t(value >> 16);
  record[offset + 3] = uint8_t(value >> 24);
}
inline void PutI32(uint8_t* record, size_t offset, int32_t value) {
  PutU32(record, offset, static_cast<uint32_t>(value));
}

// A text field: width bytes holding at most width - 1 characters and a NUL.
struct TextField {
  size_t offset;
  size_t width;
};

// The characters of a field up to its first NUL, or all width bytes when it
// holds no NUL (a field written by other software may be unterminated).
inline std::string_view GetText(const uint8_t* record, TextField field) {
  const char* begin = reinterpret_cast<const char*>(record + field.offset);
  const void* nul = std::memchr(begin, '\0', field.width);
  const size_t length = nul ? size_t(static_cast<const char*>(nul) - begin) : field.width;
  return std::string_view(begin, length);
}

// Whether the field holds a NUL within its width.
inline bool IsTerminated(const uint8_t* record, TextField field) {
  return std::memchr(record + field.offset, '\0', field.width) != nullptr;
}

// Whether text fits the field with its NUL.
inline bool FitsField(std::string_view text, TextField field) {
  return text.size() < field.width;
}

// Copies text and a NUL into the field; the bytes after the NUL keep what
// they held. Writes nothing and returns false when text does not fit.
inline bool PutText(uint8_t* record, TextField field, std::string_view text) {
  if (!FitsField(text, field)) return false;
  std::memcpy(record + field.offset, text.data(), text.size());
  record[field.offset + text.size()] = 0;
  return true;
}

}  // namespace kovra
