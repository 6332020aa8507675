#include "text_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "../core/share.h"

namespace kovra {

ReaderSlot ReaderTable[kReaderSlots];

namespace {

constexpr unsigned char kLF = 10;
constexpr unsigned char kCR = 13;
constexpr unsigned char kCtrlZ = 26;

// The first byte of [from, from + n) that the line fast path of
// ReaderGetLine must stop at (LF, CR or Ctrl-Z), or n. Lines are short and
// these bytes rare inside them, so a library search for each is quicker than
// one pass that tests every byte.
size_t FindStop(const char* from, size_t n) {
  size_t end = n;
  if (const void* lf = std::memchr(from, kLF, end))
    end = size_t(static_cast<const char*>(lf) - from);
  if (const void* cr = std::memchr(from, kCR, end))
    end = size_t(static_cast<const char*>(cr) - from);
  if (const void* z = std::memchr(from, kCtrlZ, end))
    end = size_t(static_cast<const char*>(z) - from);
  return end;
}

enum class Fill { kReady, kEnd, kFailed };

// Makes sure a byte is at the cursor, refilling the buffer when the chunk is
// used up.
Fill EnsureByte(TextReader* reader) {
  if (reader->bytesLeft > 0) return Fill::kReady;
  if (reader->bytesRead >= reader->fileSize) return Fill::kEnd;
  const int64_t rest = reader->fileSize - reader->bytesRead;
  const uint16_t chunk = uint16_t(std::min<int64_t>(rest, int64_t(kReaderChunkSize)));
  // Each chunk is read from where it lies in the file, so a refill retried
  // after one that came up short does not start wherever that one stopped.
  reader->stream->Seek(reader->bytesRead, kSeekSet);
  if (LockedRead(reader->buffer, chunk, 1, reader->stream) != 1) return Fill::kFailed;
  reader->cursor = reader->buffer;
  reader->bytesLeft = chunk;
  reader->bytesRead += chunk;
  return Fill::kReady;
}

void Consume(TextReader* reader, size_t n) {
  reader->cursor += n;
  reader->bytesLeft = uint16_t(reader->bytesLeft - n);
}

void EndText(TextReader* reader) {
  reader->bytesLeft = 0;
  reader->bytesRead = reader->fileSize;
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
  reader->buffer = new (std::nothrow) char[kReaderBufferSize];
  reader->fileSize = reader->buffer ? FileLength64(reader->stream) : -1;
  if (reader->fileSize < 0) {
    FreeReader(reader);
    return nullptr;
  }
  reader->cursor = reader->buffer;
  // When CloseAllStreams ends the program's streams, the reader goes with its
  // stream, so that no slot is left holding a closed stream.
  reader->stream->SetCloser(
      [](void* self) { CloseTextReader(static_cast<TextReader*>(self)); }, reader);
  ReaderTable[slot].inUse = 1;
  ReaderTable[slot].reader = reader;
  return reader;
}

namespace {

// Everything but the plain byte in the buffer: pending CRs, refills, Ctrl-Z
// and the CR look-ahead.
int GetCharSlowly(TextReader* reader) {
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
    Consume(reader, 1);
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
      Consume(reader, 1);
      reader->pendingCRs = 0;
      reader->crRunOpen = false;
      return kLF;
    }
    if (next != kCR) break;
    Consume(reader, 1);
    ++reader->pendingCRs;
  }
  reader->crRunOpen = false;
  --reader->pendingCRs;
  return kCR;
}

}  // namespace

int ReaderGetChar(TextReader* reader) {
  if (reader == nullptr) return -1;
  if (reader->bytesLeft > 0 && reader->pendingCRs == 0) {
    const unsigned char byte = static_cast<unsigned char>(*reader->cursor);
    if (byte != kCR && byte != kCtrlZ) {
      Consume(reader, 1);
      return byte;
    }
  }
  return GetCharSlowly(reader);
}

char* ReaderGetLine(char* buffer, int16_t size, TextReader* reader) {
  if (buffer == nullptr || size < 1 || reader == nullptr) return nullptr;
  const size_t limit = size_t(size) - 1;
  size_t stored = 0;
  while (stored < limit) {
    if (reader->pendingCRs == 0 && reader->bytesLeft > 0) {
      // Ordinary bytes go straight from the chunk to the line.
      const size_t n = std::min(size_t(reader->bytesLeft), limit - stored);
      const char* from = reader->cursor;
      const size_t i = FindStop(from, n);
      std::memcpy(buffer + stored, from, i);
      stored += i;
      Consume(reader, i);
      if (i == n) continue;
      // The common line ends, LF and a lone CR before LF, are taken here;
      // the rest (longer CR runs, a CR at the end of the chunk, Ctrl-Z) by
      // the delivery rules below.
      const unsigned char stop = static_cast<unsigned char>(from[i]);
      size_t taken = 0;
      if (stop == kLF) {
        taken = 1;
      } else if (stop == kCR && reader->bytesLeft >= 2 &&
                 static_cast<unsigned char>(from[i + 1]) == kLF) {
        taken = 2;
      }
      if (taken > 0) {
        buffer[stored++] = char(kLF);
        Consume(reader, taken);
        break;
      }
    }
    const int c = ReaderGetChar(reader);
    if (c < 0) {
      if (stored == 0) return nullptr;
      break;
    }
    buffer[stored++] = static_cast<char>(c);
    if (c == kLF) break;
  }
  buffer[stored] = '\0';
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
