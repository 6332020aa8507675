// Flag arrays: a run of bytes in which flag k is bit k mod 8 (bit 0 the
// least significant) of byte k div 8.
#pragma once

#include <cstdint>

namespace kovra {

// Clears flags first to count * 8 - 1 of the count-byte array bytes; flags
// below first are left alone. The end, count * 8, is taken in 16 bits as the
// installation's software does, so nothing changes when first is not below
// it; a first below 0 changes nothing either.
void ClearBits(uint8_t* bytes, int16_t first, uint16_t count);

inline bool GetFlag(const uint8_t* bytes, int flag) {
  return (bytes[flag / 8] >> (flag % 8)) & 1;
}
inline void SetFlag(uint8_t* bytes, int flag, bool on) {
  const uint8_t bit = uint8_t(1u << (flag % 8));
  bytes[flag / 8] = on ? uint8_t(bytes[flag / 8] | bit) : uint8_t(bytes[flag / 8] & ~bit);
}

}  // namespace kovra
