// Stream operations for text files that several nodes read and write at the
// same time: each call is one ordinary stream operation under one lock of the
// whole file (why: docs/design.md, "The locking protocol").
#pragma once

#include <cstdint>

#include "kovra/core/stream.h"

namespace kovra {

// The lock each call below takes: bytes 0 to the file's 64-bit length when
// the call begins (it does not grow with what the call appends), by the
// retry policy, released before the call returns whatever its result; none
// while ShareLoaded is 0 or the file is empty, and shared on a stream open
// only for reading (still keeping writers out). No lock is held between
// calls. A lock not obtained, or a length that cannot be had, gives the
// call's failure value with the stream untouched: the same value as for the
// end of the file or an error, which the caller cannot tell apart. Output
// is in the file before the lock is released. Every call positions the
// stream first; for large shared files TextReader (text_reader.h) is cheaper.

// One character as 0 to 255, read under the whole-file lock; -1 at the end
// of the file, on error, or when the lock is not obtained.
int LockedGetc(Stream* stream);

// Writes the low byte of c under the whole-file lock; returns it as 0 to
// 255, or -1 on error or when the lock is not obtained.
int LockedPutc(int16_t c, Stream* stream);

// Reads at most n - 1 characters under the whole-file lock, stopping after a
// newline (which is kept), and stores a NUL after them. Returns buffer; null
// when the file ended before any character, on error, when n is below 1 (no
// room for the NUL; buffer untouched) or when the lock is not obtained. With
// n of 1 it reads nothing and stores the empty string.
char* LockedGets(char* buffer, int16_t n, Stream* stream);

// Writes s without adding a newline, under the whole-file lock; not negative
// on success, -1 on error or when the lock is not obtained.
int LockedPuts(const char* s, Stream* stream);

// Formatted write under the whole-file lock; the number of characters
// written, or -1 on error or when the lock is not obtained.
int LockedPrintf(Stream* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Reads characters up to and including a NUL, at most max of them, into
// buffer under the whole-file lock, and keeps the result NUL-terminated.
// Returns a pointer to the string's terminating NUL (buffer itself for the
// empty string). buffer[0] is set to NUL before anything else, so when the
// lock is not obtained buffer holds the empty string and is returned. With
// max 0 nothing is read. When the file ends (or an error comes) before a
// NUL, the string ends there, holding only bytes that are in the file.
// REQUIRES: buffer holds max + 1 bytes.
char* LockedReadString(char* buffer, uint16_t max, Stream* stream);

}  // namespace kovra
