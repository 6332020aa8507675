// A buffered reader for text files that other nodes may be using at the same
// time: the file is read from start to end in chunks of up to 30720 bytes,
// each with one locked read (LockedRead, share.h, with its retries), and the
// characters are handed out from memory. Nothing is locked between refills;
// the file is opened deny-none, so other nodes may read and write it
// meanwhile, and bytes already in the buffer are delivered as they were
// read. The length is taken once, at open: bytes added later are not read.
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
//
// Up to kReaderSlots readers are open at once; ReaderTable records them so
// that CloseAllTextReaders can end them all. The table is for a
// single-threaded program and takes no lock. CloseAllStreams (system.h), which
// runs at exit, closes and frees the open readers along with their streams.
//
// Decisions:
//   - Files of 2 GiB or more are read whole: the counts of a reader are
//     64-bit. A reader whose file length cannot be had is not opened.
//   - ReaderGetLine with a size below 1 (no room for the NUL) reads nothing,
//     leaves the buffer untouched and returns null, as at the end of the
//     text, so a loop that reads until null ends.
//   - A refill that fails (the chunk's lock was not obtained within the
//     retries, or the file has become shorter than at open) delivers -1 as at
//     the end; the next call tries that chunk again from the file offset
//     where it belongs, never from wherever a partial read left the stream.
//     A refill that fails while a CR run is being looked through (a CR at
//     the end of a chunk) also gives -1, with the CRs kept; the next call
//     goes on looking, so the run still comes out by the delivery rules (one
//     LF for CR LF, or all its CRs), as if the refill had not failed.
//   - CloseTextReader on a reader that is not in the table (one already
//     closed) does nothing, rather than freeing it a second time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../core/stream.h"

namespace kovra {

inline constexpr size_t kReaderBufferSize = 32000;
inline constexpr size_t kReaderChunkSize = 30720;
inline constexpr int kReaderSlots = 20;

// One open text file, owned by the caller from OpenTextReader to
// CloseTextReader (or CloseAllTextReaders). Fields are the reader's own;
// callers only pass the reader back.
struct TextReader {
  Stream* stream = nullptr;  // the file, opened "rb"
  char* buffer = nullptr;    // kReaderBufferSize bytes
  char* cursor = nullptr;    // the next byte to deliver
  uint16_t bytesLeft = 0;    // bytes of the chunk not yet looked at; 0: refill due
  int64_t bytesRead = 0;     // bytes of the file read into the buffer so far
  int64_t fileSize = 0;      // length of the file when it was opened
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

// The next character (0 to 255) by the delivery rules, or -1 at the end of
// the text, when a refill fails, or for a null reader.
int ReaderGetChar(TextReader* reader);

// Reads characters into buffer until size - 1 are stored, an LF is stored
// (the LF stays in the line), or the text ends; then stores a NUL and returns
// buffer. A longer line comes in pieces over several calls; the last line of
// a file without a final LF comes without one. Returns null, leaving buffer
// untouched, when the text ended before any character was stored, when size
// is below 1, and for a null buffer or reader. A size of 1 gives the empty
// line and reads nothing.
char* ReaderGetLine(char* buffer, int16_t size, TextReader* reader);

// Frees the reader's slot, closes its file and frees it. Null, and a reader
// not in the table, are left alone.
void CloseTextReader(TextReader* reader);

// Closes and frees every reader in the table, slot 0 first; every slot is
// free afterwards.
void CloseAllTextReaders();

}  // namespace kovra
