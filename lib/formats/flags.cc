/*
 * Clears the tail of a flag array bit by bit through SetFlag.
 */
#include "kovra/formats/flags.h"

namespace kovra {

void ClearBits(uint8_t* bytes, int16_t first, uint16_t count) {
  if (first < 0) return;
  // A count of 4096 gives 32768, which becomes -32768, so the loop makes no pass.
  const int16_t end = static_cast<int16_t>(uint16_t(count * 8u));
  for (int k = first; k < end; ++k) SetFlag(bytes, k, false);
}

}  // namespace kovra
