// A buffered reader for text files that other nodes may be using at the same
// time: the file is read from start to end in chunks of up to 30720 bytes,
// each with one locked read, and the characters are handed out from memory;
// nothing is locked between refills. Why, and what a failed refill or a file
// of 2 GiB or more does, is in docs/design.md ("The text reader's chunks").
//
// Delivery rules, which hold wherever the chunk boundaries fall:
//   - a byte other than CR is delivered unchanged (LF, NUL and 255 included);
//   - a run of one or more CRs followed directly by LF is one LF;
//   - a run of CRs followed by anything else (another byte, a Ctrl-Z, the end
//     of the file) is that many CRs, one per call, and the byte after the run
//     is then delivered by these same rules;
//   - the first Ctrl-Z (26) ends the text; it and everything after it are
//     never delivered;
//   - after the end, every call returns -1.
// A run of CRs may be of any length and may span any number of refills.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovra/core/stream.h"

namespace kovra {

inline constexpr size_t kReaderBufferSize = 32000;
inline constexpr size_t kReaderChunkSize = 30720;
inline constexpr int kReaderSlots = 20;
// The most CR LF pairs ReaderGetChar's fast path is given at a time: the
// clean stretch is looked at up to so many pairs, or 4096 bytes, ahead.
inline constexpr size_t kReaderStopsListed = 256;

// One open text file, owned by the caller from OpenTextReader to
// CloseTextReader (or CloseAllTextReaders). Callers pass the reader back and
// may read these fields, but never write them:
//   - fileSize and bytesRead always mean what their comments say;
//   - bytesLeft counts the chunk's bytes from the cursor on, but
//     ReaderGetChar's fast path moves only the cursor and its own fields
//     (through bytes known to hold no Ctrl-Z and no CR outside a CR LF
//     pair), so the count is behind while it runs.
//     After any call that gave -1 or a null line it is 0, with bytesRead
//     equal to fileSize once the text has ended and below it when a refill
//     failed;
//   - stream, buffer and cursor are what their comments say.
// The fields after fileSize are the reader's own.
struct TextReader {
  Stream* stream = nullptr;        // the file, opened "rb"
  char* buffer = nullptr;          // kReaderBufferSize bytes
  char* cursor = nullptr;          // the next byte to look at
  uint16_t bytesLeft = 0;          // bytes of the chunk from the cursor on (see above)
  int64_t bytesRead = 0;           // bytes of the file read into the buffer so far
  int64_t fileSize = 0;            // length of the file when it was opened
  const char* chunkEnd = nullptr;  // the end of the chunk's bytes in the buffer
  // [cursor, cleanEnd) holds no Ctrl-Z and no CR, and nothing is pending,
  // so ReaderGetChar may hand those bytes out as they are.
  const char* cleanEnd = nullptr;
  // While pairsLeft is above 0, the byte at cleanEnd is the CR of a CR LF
  // pair, which ReaderGetChar delivers as one LF, and *nextStop is the
  // offset in the buffer where the clean stretch after the pair ends: the
  // next pair's CR, or after the last pair the end of what was looked at.
  uint32_t pairsLeft = 0;
  const uint16_t* nextStop = nullptr;
  uint16_t stops[kReaderStopsListed + 1] = {};
  // CRs of a run already taken from the buffer and not yet delivered: one
  // per call once the run is known to end in something other than LF.
  uint64_t pendingCRs = 0;
  // The run's end is not seen yet: a refill failed while looking for it.
  bool crRunOpen = false;
};

struct ReaderSlot {
  int16_t inUse = 0;  // 0: free
  TextReader* reader = nullptr;
};

// Every slot is free at program start.
extern ReaderSlot ReaderTable[kReaderSlots];

// Opens path (an installation path) for reading, deny-none, waiting for it as
// ShareOpen does, and records the reader in the first free slot. Returns
// null, with no message and nothing left open, when all slots are in use (the
// file is then not opened), when memory cannot be had, or when the file
// cannot be opened or its length cannot be had.
TextReader* OpenTextReader(const char* path);

namespace text_reader_internal {
// ReaderGetChar for every case but a byte of the clean stretch: refills,
// CRs, Ctrl-Z, the end; it also finds the next clean stretch.
int GetCharSlowly(TextReader* reader);
}  // namespace text_reader_internal

// The next character (0 to 255) by the delivery rules, or -1 at the end of
// the text, when a refill fails (the lock not obtained within the retries,
// or the file become shorter; the next call tries that chunk again, and a
// CR run inside it still comes out by the rules), or for a null reader. The
// length is taken once, at open: bytes added later are not read. Inline, so that most
// characters, and the CR LF pairs between them, cost a few compares and a
// load in the caller's loop.
inline int ReaderGetChar(TextReader* reader) {
  if (reader != nullptr) {
    char* const at = reader->cursor;
    if (at < reader->cleanEnd) {
      const unsigned char c = static_cast<unsigned char>(*at);
      reader->cursor = at + 1;
      return c;
    }
    if (at == reader->cleanEnd && reader->pairsLeft != 0) {
      // A CR LF pair, as one LF; the next clean stretch is already known, so
      // the bytes between two line ends are tested against nothing but its end.
      --reader->pairsLeft;
      reader->cursor = at + 2;
      reader->cleanEnd = reader->buffer + *reader->nextStop++;
      return 10;
    }
  }
  return text_reader_internal::GetCharSlowly(reader);
}

// Reads characters into buffer until size - 1 are stored, an LF is stored
// (the LF stays in the line), or the text ends; then stores a NUL and returns
// buffer. A longer line comes in pieces over several calls; the last line of
// a file without a final LF comes without one. Returns null, leaving buffer
// untouched, when the text ended before any character was stored, when size
// is below 1, and for a null buffer or reader. A size of 1 gives the empty
// line and reads nothing.
char* ReaderGetLine(char* buffer, int16_t size, TextReader* reader);

// Frees the reader's slot, closes its file and frees it. Null, and a reader
// not in the table, are left alone. Up to kReaderSlots readers are open at
// once; the table (ReaderTable) is for a single-threaded program and takes no
// lock, and CloseAllStreams (installation.h), which runs at exit, closes and
// frees the open readers along with their streams.
void CloseTextReader(TextReader* reader);

// Closes and frees every reader in the table, slot 0 first; every slot is
// free afterwards.
void CloseAllTextReaders();

}  // namespace kovra
