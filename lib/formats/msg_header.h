// MWORK\M<nnnn>.HDR: a conference's message headers, 1024-byte records in
// non-decreasing order of a signed 32-bit key; and the conference's other
// files MWORK\M<nnnn>.<extension>, opened as plain streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovra/core/bytes.h"
#include "kovra/core/data_file.h"
#include "kovra/core/layout.h"
#include "kovra/core/stream.h"

namespace kovra {

// The two fields of a header record that the searches interpret; every other
// byte is left to the programs that own the headers.
inline constexpr Field kMsgHeaderFields[] = {
    {"bytes0", 0, 303, FieldType::kBytes},
    {"headerKey", 303, 4, FieldType::kSigned},  // sort key, non-decreasing
    {"bytes307", 307, 8, FieldType::kBytes},
    {"headerTag", 315, 4, FieldType::kUnsigned},  // compared for equality
    {"bytes319", 319, 705, FieldType::kBytes},
};

struct MsgHeaderRecord {
  static constexpr Layout kLayout = MakeLayout("HDR", 1024, kMsgHeaderFields);
  static_assert(IsWellFormed(kLayout));
  static constexpr size_t kSize = kLayout.size;
  static constexpr size_t headerKey = kLayout.Offset("headerKey");
  static constexpr size_t headerTag = kLayout.Offset("headerTag");
};

// The searches return a record number as int32_t: 1 to Count() for a record
// found, -1 for none. Record numbers, the count and the midpoint are held
// wide enough for every file the record-file core can address (up to
// INT32_MAX records); for files of up to 16383 records the records read, and
// their order, are those of the installation's own 16-bit search.
//
// Each search is a binary search over records 1 to Count() (mid =
// (low + high) / 2; a key at or below the sought one moves low past mid, a
// larger one moves high below it; an equal key stops the search at mid),
// with the record read last as the search point. Afterwards the record
// buffer holds the last record read: the found record when one was found. A
// closed object or an empty file gives -1 without reading. None of them
// writes.
class MsgHeaderFile : public RecordFile<MsgHeaderRecord::kSize> {
 public:
  // Opens MWORK\M%04d.HDR under SystemDir for the conference (zero-padded to
  // at least four digits: 7 gives M0007.HDR).
  void OpenConference(int16_t conference);

  // The record at which the binary search meets key, or -1. Among several
  // records with the key it returns the first that the probes meet, which
  // need not be the first of the run. Records are read one at a time through
  // Read, each locked for its own transfer only; no lock spans the search.
  int32_t FindHeader(int32_t key);
  // The first record from the search point on whose key is at least key, or
  // -1. With keys unique this is the first record with a key at or past key;
  // it reads the search point again and at most one record after it. Each
  // read locked for its own transfer only, as in FindHeader.
  int32_t FindHeaderAtOrAfter(int32_t key);
  // The first record from the search point on whose key is at least key and
  // whose headerTag equals tag (all 32 bits), or -1. Note the order: the tag
  // comes before the key. The scan passes over larger keys and may read every
  // record up to the end of the file, each read locked for its own transfer
  // only, as in FindHeader.
  int32_t FindHeaderWithTag(uint32_t tag, int32_t key);

  int32_t GetKey() const { return GetI32(record, MsgHeaderRecord::headerKey); }
  uint32_t GetTag() const { return GetU32(record, MsgHeaderRecord::headerTag); }

 private:
  // The binary search; returns the search point (0 when nothing was read)
  // and sets *found when it stopped on an equal key.
  int32_t BinarySearch(int32_t key, int32_t count, bool* found);
  // The forward scan of the two at-or-after searches.
  int32_t ScanFrom(int32_t key, bool withTag, uint32_t tag);
};

// Length of the buffers in which OpenConferenceStream builds the relative
// name and the joined path, the NUL included: each holds 81 characters.
inline constexpr size_t kConferencePathBuffer = 82;

// Opens the conference's file "MWORK\M%04d.<extension>" under SystemDir (the
// extension without its dot; the path is used as built, not upper-cased) as
// a stream for reading and writing, sharing it with every other node: the
// existing file with its contents, or else a new empty file. The caller owns
// the stream and ends it with CloseStream.
// Refused, with nothing opened or created, and reported through FatalError
// before null is returned:
//   - an extension with "\", "/", ":" or ".." in it, which could name a file
//     outside the conference's set ("Unsafe conference file extension: %s");
//   - a relative name or joined path of more than 81 characters, which is
//     never truncated ("Path longer than 81 characters: %s").
// A file that can be neither opened nor created goes to FatalError as
// "Unable to open: %s" with the full path. Null is returned only when the
// hook returns.
Stream* OpenConferenceStream(int16_t conference, const char* extension);

}  // namespace kovra
