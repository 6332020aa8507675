#include "kovra/text/text_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kovra/core/share.h"

namespace kovra {

ReaderSlot ReaderTable[kReaderSlots];

namespace {

constexpr unsigned char kLF = 10;
constexpr unsigned char kCR = 13;
constexpr unsigned char kCtrlZ = 26;

// The scans below find the first byte that the reader must stop at (CR,
// Ctrl-Z and, for lines, LF) in one pass over groups of bytes, a group at a
// time. The last group may reach past the chunk into the rest of the
// buffer, which holds bytes of earlier chunks or zeros; what lies past the
// chunk is ignored.
#if defined(__SSE2__) && !defined(KOVRA_PORTABLE_SCAN)

// Groups of 32 bytes, looked at and copied in pieces of 16: lines of
// ordinary length end in the second or third group, and a group costs one
// branch. (Groups of 16 and of 64 bytes were no faster.)
constexpr size_t kGroup = 32;
constexpr size_t kPiece = 16;
using StopMask = uint64_t;  // bit i: byte i of the group is a stop

template <bool kLineEnds>
unsigned PieceStops(const char* piece) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece));
  __m128i crs = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(char(kCR)));
  if constexpr (kLineEnds) {
    crs = _mm_or_si128(crs, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(char(kLF))));
  } else {
    // A CR directly before an LF is no stop for a character scan.
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece + 1));
    crs = _mm_andnot_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8(char(kLF))), crs);
  }
  const __m128i hits = _mm_or_si128(crs, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(char(kCtrlZ))));
  return unsigned(_mm_movemask_epi8(hits));
}
template <bool kLineEnds>
StopMask Stops(const char* group) {
  StopMask stops = 0;
  for (size_t k = 0; k < kGroup; k += kPiece)
    stops |= StopMask(PieceStops<kLineEnds>(group + k)) << k;
  return stops;
}
// The CRs of a group, marked as Stops marks its stops.
StopMask CrMarks(const char* group) {
  StopMask crs = 0;
  for (size_t k = 0; k < kGroup; k += kPiece) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + k));
    const __m128i hits = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(char(kCR)));
    crs |= StopMask(unsigned(_mm_movemask_epi8(hits))) << k;
  }
  return crs;
}
// The mask that marks byte i alone.
StopMask Marker(size_t i) { return StopMask(1) << i; }
// The first byte marked in a mask that marks one at least.
size_t FirstMarked(StopMask mask) { return size_t(std::countr_zero(mask)); }
// The marks of mask before byte i, and mask without its first mark.
StopMask MarksBefore(StopMask mask, size_t i) { return mask & (Marker(i) - 1); }
StopMask WithoutFirst(StopMask mask) { return mask & (mask - 1); }

#else  // eight bytes at a time in a 64-bit word

constexpr size_t kGroup = 8;
constexpr size_t kPiece = 8;
using StopMask = uint64_t;  // the high bit of each byte that is a stop

constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
constexpr uint64_t kOnes = 0x0101010101010101ull;
// The high bit of each byte of word equal to c, and no other bit: the sum
// cannot carry from one byte into the next.
uint64_t Equal(uint64_t word, unsigned char c) {
  const uint64_t x = word ^ (kOnes * c);
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}
template <bool kLineEnds>
StopMask Stops(const char* group) {
  uint64_t word;
  std::memcpy(&word, group, sizeof word);
  StopMask crs = Equal(word, kCR);
  if constexpr (kLineEnds) {
    crs |= Equal(word, kLF);
  } else {
    // A CR directly before an LF is no stop for a character scan.
    uint64_t next;
    std::memcpy(&next, group + 1, sizeof next);
    crs &= ~Equal(next, kLF);
  }
  return crs | Equal(word, kCtrlZ);
}
StopMask CrMarks(const char* group) {
  uint64_t word;
  std::memcpy(&word, group, sizeof word);
  return Equal(word, kCR);
}
constexpr bool kLittle = std::endian::native == std::endian::little;
StopMask Marker(size_t i) {
  return kLittle ? 0x80ull << (8 * i) : 0x80ull << (56 - 8 * i);
}
size_t FirstMarked(StopMask mask) {
  return size_t(kLittle ? std::countr_zero(mask) : std::countl_zero(mask)) / 8;
}
StopMask MarksBefore(StopMask mask, size_t i) {
  return kLittle ? mask & (Marker(i) - 1) : mask & ~((Marker(i) << 1) - 1);
}
StopMask WithoutFirst(StopMask mask) {
  return kLittle ? mask & (mask - 1)
                 : mask & ~(0x8000000000000000ull >> std::countl_zero(mask));
}

#endif

// Every scan starts inside a chunk and stays within it, so the groups it
// reads (and the byte after them, for a CR's LF) stay within the buffer.
static_assert(kReaderChunkSize + kGroup + 1 <= kReaderBufferSize);

// Copies n bytes, fewer than 16, without a call: two moves that overlap in
// the middle.
void CopyShort(char* to, const char* from, size_t n) {
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Copies bytes at to run of from to to, where at is the start of the group
// that holds the run's end: the same fixed set of pieces for every length,
// each moved back where needed to end at or before run (copying some bytes
// twice), so that nothing past the run is written and no branch depends on
// the length. A run shorter than a piece is copied byte-wise.
void CopyRunEnd(char* to, const char* from, size_t at, size_t run) {
  if (run < kPiece) {
    CopyShort(to, from, run);
    return;
  }
  for (size_t k = 0; k < kGroup; k += kPiece) {
    const size_t piece = std::min(at + k, run - kPiece);
    std::memcpy(to + piece, from + piece, kPiece);
  }
}

// The length of the run of bytes at from, at most n, that holds no stop; with
// kCopy the run is also copied to to, which is written nowhere else.
template <bool kLineEnds, bool kCopy>
size_t PlainRun(char* to, const char* from, size_t n) {
  size_t at = 0;
  StopMask stops = 0;
  for (; at + kGroup <= n; at += kGroup) {
    stops = Stops<kLineEnds>(from + at);
    if (stops != 0) break;
    if constexpr (kCopy) std::memcpy(to + at, from + at, kGroup);
  }
  // The last group is partial: byte n is marked as if it were a stop.
  if (stops == 0) stops = Stops<kLineEnds>(from + at) | Marker(n - at);
  const size_t run = at + FirstMarked(stops);
  if constexpr (kCopy) CopyRunEnd(to, from, at, run);
  return run;
}

// How many bytes the stop at from[i] takes when it is one of the common line
// ends that the fast paths deliver as LF themselves: 1 for an LF, 2 for a
// lone CR before an LF, both among the left bytes from from. 0 for any other
// stop (longer CR runs, a CR at the end of the chunk, Ctrl-Z), which the
// delivery rules handle.
size_t CommonLineEnd(const char* from, size_t i, size_t left) {
  const unsigned char stop = static_cast<unsigned char>(from[i]);
  if (stop == kLF) return 1;
  if (stop == kCR && i + 1 < left && static_cast<unsigned char>(from[i + 1]) == kLF)
    return 2;
  return 0;
}

enum class Fill { kReady, kEnd, kFailed };

// The bytes of the chunk from the cursor on.
size_t Left(const TextReader* reader) {
  return size_t(reader->chunkEnd - reader->cursor);
}

// Makes sure a byte is at the cursor, refilling the buffer when the chunk is
// used up.
Fill EnsureByte(TextReader* reader) {
  if (reader->cursor < reader->chunkEnd) return Fill::kReady;
  if (reader->bytesRead >= reader->fileSize) return Fill::kEnd;
  const int64_t rest = reader->fileSize - reader->bytesRead;
  const uint16_t chunk = uint16_t(std::min<int64_t>(rest, int64_t(kReaderChunkSize)));
  // Each chunk is read from where it lies in the file, so a refill retried
  // after one that came up short does not start wherever that one stopped.
  reader->stream->Seek(reader->bytesRead, kSeekSet);
  if (LockedRead(reader->buffer, chunk, 1, reader->stream) != 1) return Fill::kFailed;
  reader->cursor = reader->buffer;
  reader->cleanEnd = reader->buffer;
  reader->pairsLeft = 0;
  reader->chunkEnd = reader->buffer + chunk;
  reader->bytesRead += chunk;
  return Fill::kReady;
}

// Lets ReaderGetChar hand out the bytes from the cursor up to the next
// Ctrl-Z or CR that is not the first of a CR LF pair in the chunk without
// coming here again, looking at most 4096 bytes or kReaderStopsListed pairs
// ahead: the pairs inside the stretch are listed, and it delivers each as LF
// itself.
void MarkCleanStretch(TextReader* reader) {
  constexpr size_t kLookedAt = 4096;
  const size_t left = Left(reader);
  char* const from = reader->cursor;
  size_t run = PlainRun<false, false>(nullptr, from, std::min(left, kLookedAt));
  // The byte after the chunk was taken for the last CR's partner: whether
  // that CR is one of a pair is for the next chunk to tell.
  if (run == left && run > 0 && static_cast<unsigned char>(from[run - 1]) == kCR) --run;
  // Every CR of the run is the first of a pair (any other is a stop); the
  // list ends where the run does, or after its last listed pair. Groups
  // read past the run stay inside the buffer, as the scan's do.
  const uint16_t base = uint16_t(from - reader->buffer);
  uint16_t* out = reader->stops;
  const uint16_t* const full = reader->stops + kReaderStopsListed;
  for (size_t at = 0; at < run && out < full; at += kGroup) {
    StopMask crs = CrMarks(from + at);
    if (run - at < kGroup) crs = MarksBefore(crs, run - at);
    for (; crs != 0 && out < full; crs = WithoutFirst(crs)) {
      *out++ = uint16_t(base + at + FirstMarked(crs));
    }
  }
  if (out == full) run = std::min(run, size_t(out[-1] - base) + 2);
  *out = uint16_t(base + run);
  reader->pairsLeft = uint32_t(out - reader->stops);
  reader->cleanEnd = reader->buffer + reader->stops[0];
  reader->nextStop = reader->stops + 1;
}

void EndText(TextReader* reader) {
  reader->bytesRead = reader->fileSize;
  reader->chunkEnd = reader->cursor;
  reader->cleanEnd = reader->cursor;
  reader->pairsLeft = 0;
}

void FreeReader(TextReader* reader) {
  CloseStream(reader->stream);
  delete[] reader->buffer;
  delete reader;
}

}  // namespace

TextReader* OpenTextReader(const char* path) {
  if (path == nullptr) return nullptr;
  int slot = 0;
  while (slot < kReaderSlots && ReaderTable[slot].inUse != 0) ++slot;
  if (slot == kReaderSlots) return nullptr;

  TextReader* reader = new (std::nothrow) TextReader;
  if (reader == nullptr) return nullptr;
  reader->stream = ShareOpen(path, "rb", ShareMode::kDenyNone);
  if (reader->stream == nullptr) {
    delete reader;
    return nullptr;
  }
  // Zeroed, so that a scan's block past the first chunk reads known bytes.
  reader->buffer = new (std::nothrow) char[kReaderBufferSize]();
  reader->fileSize = reader->buffer ? FileLength64(reader->stream) : -1;
  if (reader->fileSize < 0) {
    FreeReader(reader);
    return nullptr;
  }
  reader->cursor = reader->buffer;
  reader->cleanEnd = reader->buffer;
  reader->pairsLeft = 0;
  reader->chunkEnd = reader->buffer;
  // When CloseAllStreams ends the program's streams, the reader goes with its
  // stream, so that no slot is left holding a closed stream.
  reader->stream->SetCloser(
      [](void* self) { CloseTextReader(static_cast<TextReader*>(self)); }, reader);
  ReaderTable[slot].inUse = 1;
  ReaderTable[slot].reader = reader;
  return reader;
}

namespace {

// Everything but a byte of the clean stretch: pending CRs, refills, Ctrl-Z
// and the CR look-ahead.
int NextChar(TextReader* reader) {
  if (reader->pendingCRs > 0 && !reader->crRunOpen) {
    --reader->pendingCRs;
    return kCR;
  }
  if (!reader->crRunOpen) {
    if (EnsureByte(reader) != Fill::kReady) return -1;
    const unsigned char byte = static_cast<unsigned char>(*reader->cursor);
    if (byte == kCtrlZ) {
      EndText(reader);
      return -1;
    }
    ++reader->cursor;
    if (byte != kCR) return byte;
    reader->pendingCRs = 1;
    reader->crRunOpen = true;
  }

  // Inside a CR run: find where it ends, across refills if need be. The CRs
  // are taken from the buffer and counted, so a refill can overwrite them;
  // the byte that ends the run stays at the cursor for the next call. A
  // failed refill leaves the run open, and the next call looks on from here.
  while (true) {
    const Fill fill = EnsureByte(reader);
    if (fill == Fill::kFailed) return -1;
    if (fill == Fill::kEnd) break;
    const unsigned char next = static_cast<unsigned char>(*reader->cursor);
    if (next == kLF) {
      ++reader->cursor;
      reader->pendingCRs = 0;
      reader->crRunOpen = false;
      return kLF;
    }
    if (next != kCR) break;
    ++reader->cursor;
    ++reader->pendingCRs;
  }
  reader->crRunOpen = false;
  --reader->pendingCRs;
  return kCR;
}

// The clean stretch moves only the cursor; every other call brings the
// count of bytes left up to date on its way out.
void Settle(TextReader* reader) { reader->bytesLeft = uint16_t(Left(reader)); }

}  // namespace

int text_reader_internal::GetCharSlowly(TextReader* reader) {
  if (reader == nullptr) return -1;
  // How a stretch ends in most texts: a line end, taken here without the
  // general handling of CR runs.
  const size_t left = Left(reader);
  const size_t taken =
      reader->pendingCRs == 0 && left > 0 ? CommonLineEnd(reader->cursor, 0, left) : 0;
  int c;
  if (taken > 0) {
    reader->cursor += taken;
    c = kLF;
  } else {
    c = NextChar(reader);
  }
  if (c >= 0 && reader->pendingCRs == 0) MarkCleanStretch(reader);
  Settle(reader);
  return c;
}

namespace {

// ReaderGetLine from the point where its fast path stops: stored characters
// of the line are in buffer already.
char* GetLineSlowly(char* buffer, size_t limit, size_t stored, TextReader* reader) {
  while (stored < limit) {
    char* const from = reader->cursor;
    const size_t left = Left(reader);
    if (left > 0 && reader->pendingCRs == 0) {
      const size_t n = std::min(left, limit - stored);
      const size_t i = PlainRun<true, true>(buffer + stored, from, n);
      stored += i;
      reader->cursor = from + i;
      if (i == n) continue;
      if (const size_t taken = CommonLineEnd(from, i, left); taken > 0) {
        reader->cursor += taken;
        buffer[stored++] = char(kLF);
        break;
      }
    }
    const int c = NextChar(reader);
    if (c < 0) {
      if (stored == 0) {
        Settle(reader);
        return nullptr;
      }
      break;
    }
    buffer[stored++] = static_cast<char>(c);
    if (c == kLF) break;
  }
  buffer[stored] = '\0';
  Settle(reader);
  return buffer;
}

}  // namespace

char* ReaderGetLine(char* buffer, int16_t size, TextReader* reader) {
  if (buffer == nullptr || size < 1 || reader == nullptr) return nullptr;
  const size_t limit = size_t(size) - 1;
  // The fast path: a line that ends in the chunk and fits, with nothing
  // pending. It calls nothing, so that it needs few registers; the general
  // path goes on from wherever it stops, and what it copied is the start of
  // the line the general path delivers.
  char* const from = reader->cursor;
  const size_t left = Left(reader);
  if (left == 0 || reader->pendingCRs != 0)
    return GetLineSlowly(buffer, limit, 0, reader);
  const size_t n = std::min(left, limit);
  const size_t i = PlainRun<true, true>(buffer, from, n);
  const size_t taken = i < n ? CommonLineEnd(from, i, left) : 0;
  if (taken == 0) {
    reader->cursor = from + i;
    return GetLineSlowly(buffer, limit, i, reader);
  }
  const size_t end = i + taken;
  reader->cursor = from + end;
  reader->bytesLeft = uint16_t(left - end);
  buffer[i] = char(kLF);
  buffer[i + 1] = '\0';
  return buffer;
}

void CloseTextReader(TextReader* reader) {
  if (reader == nullptr) return;
  for (ReaderSlot& slot : ReaderTable) {
    if (slot.inUse != 0 && slot.reader == reader) {
      slot.inUse = 0;
      slot.reader = nullptr;
      FreeReader(reader);
      return;
    }
  }
}

void CloseAllTextReaders() {
  for (ReaderSlot& slot : ReaderTable) {
    if (slot.inUse == 0) continue;
    TextReader* reader = slot.reader;
    slot.inUse = 0;
    slot.reader = nullptr;
    if (reader != nullptr) FreeReader(reader);
  }
}

}  // namespace kovra
