// The dump of the installation's files: every record with its fields by the
// names, offsets and types of its format's table, text decoded from code page
// 437 with the raw bytes beside it, flags as the bits set, and reserved areas
// that are not zero pointed out; files without a layout as bytes. As text
// for people or as one JSON object per record.
//
// In the name indexes empty slots are the rule (65521 slots, one per name at
// most): an empty slot, all its bytes zero, is counted in one line instead of
// shown, unless every record is asked for. A slot that holds any byte is
// shown, whatever the index's own rule would call it, so that nothing that
// holds data is hidden. Every other file is shown record by record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kovra/core/status.h"
#include "tools/findings.h"
#include "tools/formats.h"

namespace kovra::tools {

struct DumpOptions {
  bool json = false;  // one JSON object per record and line
  // Every record, the empty slots of an index too: what a whole-file dump to
  // be read back needs.
  bool all = false;
  // Leave out the empty records (see IsEmptyRecord) of every format, and do
  // not count them: the output scripts written before the count know.
  bool skipEmpty = false;
};

// Whether the empty records of format are counted rather than shown (unless
// DumpOptions::all): the name indexes.
bool CountsEmptyRecords(const RecordFormat& format);

// The line that stands for the empty records left out of records first to
// last of file: text, "FILE: N of M slots empty (every byte zero), not shown;
// --all shows them"; JSON, one object {"file", "format", "unit", "empty": N,
// "first", "last"}, told from a record's by its "empty" and having no
// "record". Ends in a newline. Pure.
std::string DumpEmptyCount(const RecordFormat& format, const std::string& file,
                           int64_t empty, int64_t first, int64_t last,
                           const DumpOptions& options);

// Whether a record is empty: for an index slot, its first byte is 0 (the
// index's own rule); for every other format, all its bytes are 0.
bool IsEmptyRecord(const RecordFormat& format, const uint8_t* bytes, size_t size);

// One record of file (as it is to be shown), record number `record`:
// size bytes, fewer than the format's record size only for a trailing
// partial record, which is shown as bytes. Text: a heading line and one line
// per field (more for bytes shown in hexadecimal), each ending in a newline.
// JSON: one object and a newline, with
//   file, format, unit ("record" or "slot"), record, offset (in the file),
//   size, partial, and either fields (an object keyed by field name, in
//   table order: offset, width, type, and by type: value (a number; the set
//   flags as an array; decoded text), hex (the field's bytes), terminated
//   (text), reservedFlags (flags with a reserved part: the reserved ones set),
//   zero (reserved and bytes)) or hex (the record's bytes, when the format
//   has no layout or the record is partial).
// Text is ready for a terminal: file and every decoded text pass through
// EscapeControls. Reads nothing outside bytes[0, size). Pure: for tests and
// fuzzers.
std::string DumpRecord(const RecordFormat& format, const uint8_t* bytes, size_t size,
                       int64_t record, const std::string& file,
                       const DumpOptions& options);

// Records first to last (numbered from 1; last is clipped to the end of the
// file) of the file at path, dumped to sink record by record. The file is
// opened for reading only and read in pieces of whole records, each piece
// under a shared lock held just for its read (other readers go on; a writer
// of those records is waited for by the retry policy), and released before
// anything is written to sink, so a slow reader of the output holds no node
// up. An empty file is no failure whatever the range: nothing for JSON, one
// line "FILE: empty, no records" for text. *records gets the number of
// whole records in the file. Empty records are left out as the options say,
// and those counted are told in one line (DumpEmptyCount) after the last
// record shown. Fails with the file named (the message raw, to
// be escaped where it is shown): it cannot be opened (NotFound, Ambiguous,
// ...), first lies beyond its end (Invalid), or a piece stays locked by
// another program for the whole wait (Busy, naming the holder where the
// system can tell).
Status DumpFile(const std::string& path, const std::string& shown,
                const RecordFormat& format, int64_t first, int64_t last,
                const DumpOptions& options,
                const std::function<void(const std::string&)>& sink,
                const ProgressFunction& progress, int64_t* records);

}  // namespace kovra::tools
