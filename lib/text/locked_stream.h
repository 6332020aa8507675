// Stream operations for text files that several nodes read and write at the
// same time. Each call locks the whole file, from offset 0 to the length the
// file has when the call begins, for one ordinary stream operation, and
// unlocks it again whatever that operation's result. Because every call locks
// from offset 0, two nodes that use these operations on the same non-empty
// file never run their stream operations at the same time; no lock is held
// between calls.
//
// The lock follows the library's lock-and-retry policy (share.h): nothing is
// locked while ShareLoaded is 0 or while the file is empty, and a lock that is
// not obtained within the retries makes the call return its failure value
// below without touching the stream. That value is the same as for the end
// of the file or an error: the caller cannot tell them apart. A stream open
// only for reading takes a shared lock, which still keeps writers out.
//
// Output is written through (the library's streams keep no output buffer):
// what a call writes is in the file before its lock is released. The range
// is the file's 64-bit length when the call begins; it does not grow with
// what the call appends. When the length cannot be had the call fails as if
// the lock were not obtained. Every call positions the stream, so reading a
// large file a character at a time this way costs a lock and a file read per
// character; TextReader (text_reader.h) reads large shared files.
#pragma once

#include <cstdint>

#include "../core/stream.h"

namespace kovra {

// One character as 0 to 255; -1 at the end of the file, on error, or when
// the lock is not obtained.
int LockedGetc(Stream* stream);

// Writes the low byte of c; returns it as 0 to 255, or -1 on error or when
// the lock is not obtained.
int LockedPutc(int16_t c, Stream* stream);

// Reads at most n - 1 characters, stopping after a newline (which is kept),
// and stores a NUL after them. Returns buffer; null when the file ended
// before any character, on error, when n is below 1 (no room for the NUL;
// buffer untouched) or when the lock is not obtained. With n of 1 it reads
// nothing and stores the empty string.
char* LockedGets(char* buffer, int16_t n, Stream* stream);

// Writes s without adding a newline; not negative on success, -1 on error or
// when the lock is not obtained.
int LockedPuts(const char* s, Stream* stream);

// Formatted write; the number of characters written, or -1 on error or when
// the lock is not obtained.
int LockedPrintf(Stream* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Reads characters up to and including a NUL, at most max of them, into
// buffer, and keeps the result NUL-terminated. Returns a pointer to the
// string's terminating NUL (buffer itself for the empty string). buffer[0] is
// set to NUL before anything else, so when the lock is not obtained buffer
// holds the empty string and is returned. With max 0 nothing is read. When
// the file ends (or an error comes) before a NUL, the string ends there,
// holding only bytes that are in the file.
// REQUIRES: buffer holds max + 1 bytes.
char* LockedReadString(char* buffer, uint16_t max, Stream* stream);

}  // namespace kovra
