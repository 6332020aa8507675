#include "kovra/text/locked_stream.h"

#include <cstdarg>

#include "kovra/core/share.h"

namespace kovra {
namespace {

// Runs operation with [0, length of the file) held by the retry policy and
// returns its result; returns failed, without running it, when the length
// cannot be had or the lock is not obtained. The hold is released when this
// returns, after the operation, whatever it gave.
template <typename Result, typename Operation>
Result WithWholeFile(Stream* stream, Result failed, Operation operation) {
  if (stream == nullptr) return failed;
  const int64_t length = FileLength64(stream);
  if (length < 0) return failed;
  const RangeHold hold = HoldRange(stream, 0, length);
  if (!hold.ok()) return failed;
  return operation();
}

}  // namespace

int LockedGetc(Stream* stream) {
  return WithWholeFile(stream, -1, [&] { return stream->Getc(); });
}

int LockedPutc(int16_t c, Stream* stream) {
  return WithWholeFile(stream, -1, [&] { return stream->Putc(c); });
}

char* LockedGets(char* buffer, int16_t n, Stream* stream) {
  return WithWholeFile(stream, static_cast<char*>(nullptr),
                       [&] { return stream->Gets(buffer, n); });
}

int LockedPuts(const char* s, Stream* stream) {
  if (s == nullptr) return -1;
  return WithWholeFile(stream, -1, [&] { return stream->Puts(s); });
}

int LockedPrintf(Stream* stream, const char* format, ...) {
  if (format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int result =
      WithWholeFile(stream, -1, [&] { return stream->VPrintf(format, args); });
  va_end(args);
  return result;
}

char* LockedReadString(char* buffer, uint16_t max, Stream* stream) {
  buffer[0] = '\0';
  return WithWholeFile(stream, buffer, [&] {
    size_t length = 0;
    while (length < max) {
      const int c = stream->Getc();
      if (c < 0) break;  // the end or an error: no character to store
      buffer[length] = static_cast<char>(c);
      if (c == 0) break;
      buffer[++length] = '\0';
    }
    return buffer + length;
  });
}

}  // namespace kovra
