// kovra-set: one record of an installation's file changed field by field,
// by the names kovra-dump shows, through the formats' tables of fields
// (formats.h), with the record held exclusively from its read to its write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout.h"
#include "core/status.h"
#include "formats.h"
#include "json_reader.h"
#include "site.h"

namespace kovra::tools {

// One field's new content, parsed and checked against its field.
struct FieldEdit {
  const Field* field = nullptr;
  enum class Kind : uint8_t { kInteger, kText, kExact, kFlagSet, kFlagChange };
  Kind kind = Kind::kExact;
  int64_t integer = 0;
  std::string text;            // kText: the code page 437 bytes
  std::vector<uint8_t> bytes;  // kExact: the field's whole width
  std::vector<int> setFlags;   // kFlagSet: all set; kFlagChange: to be set
  std::vector<int> clearFlags; // kFlagChange: to be cleared
};

// One field whose bytes differ between the record read and the one written.
struct FieldChange {
  const Field* field = nullptr;
  std::vector<uint8_t> before;  // the field's bytes
  std::vector<uint8_t> after;
};

// The installation file that name stands for, as the library places it:
// SYSDAT1.DAT and the MWORK files (USERS.DAT or MWORK\USERS.DAT, any case of
// the ASCII letters, either separator) in the system directory, SYSDAT2.DAT,
// NODE.DAT and NWORK\ files in the node directory given first. *path gets
// the path, *format its format. Invalid, naming it, for a name that is no
// file of the installation and for one whose records have no fields (the
// library only moves them).
Status PlaceRecordFile(const Installation& site, std::string_view name, std::string* path,
                       const RecordFormat** format);

// Parses "FIELD=VALUE" against layout into *edit. Invalid, with a message
// that names the field, for no '=', an unknown field, a reserved field, and a
// value the field cannot hold.
// What a value may be, by the field's type:
//   - an integer: a decimal number within the field's width and signedness;
//   - a text: UTF-8 that code page 437 can hold, at most width - 1 bytes once
//     encoded (the field keeps its NUL); the bytes after the NUL are left;
//   - flags: the flags to set, separated by commas or blanks ("0,3,4"; empty
//     for none), or changes to the flags there are ("+3,-5"); a reserved flag
//     cannot be set;
//   - bytes: exactly the field's width in hexadecimal, two digits a byte;
//   - reserved areas cannot be set: every write zeroes them.
Status ParseAssignment(const Layout& layout, std::string_view assignment,
                       FieldEdit* edit);

// The edits that a record's object as kovra-dump --json writes it asks for:
// each field of "fields" that the format has, by its "value" (and its "hex",
// which is taken as it is where it agrees with the value, so that the bytes
// come back exactly). Fields the object leaves out are not changed; reserved
// areas are skipped, since every write zeroes them. Invalid, naming the
// field, for another format, a partial record, an unknown field, a field
// whose offset, width or type differ from the format's, and a value as
// ParseAssignment refuses it.
Status EditsFromJson(const RecordFormat& format, const JsonValue& object,
                     std::vector<FieldEdit>* edits);

// Applies edits to record (layout.size bytes), then zeroes the reserved bytes
// and flags; *changes gets every field that differs afterwards, in table
// order. Pure.
void ApplyEdits(const Layout& layout, const std::vector<FieldEdit>& edits,
                uint8_t* record, std::vector<FieldChange>* changes);

// Record `record` (from 1) of the file at path, edited: opened (a regular
// file only; never created), the record held exclusively by the library's
// byte-range lock (waiting by the retry policy), read, edited by ApplyEdits,
// and written back unless dryRun or nothing changed, all inside the one hold,
// so that no node's write falls between the read and the write. *changes gets
// what changed (or would). Fails, naming shown, with nothing written: the
// file cannot be opened; it holds no such record (Invalid); another program
// kept the record locked for the whole wait (Busy, naming it where the system
// can tell); the write failed (the record may then be partly written, as the
// system left it).
Status SetRecord(const std::string& path, const std::string& shown,
                 const RecordFormat& format, int64_t record,
                 const std::vector<FieldEdit>& edits, bool dryRun,
                 std::vector<FieldChange>* changes);

// The whole of the file at path (a regular file only), at most limit bytes:
// for the JSON a run takes in. Invalid for a longer file; the open's failure
// as it is.
Status ReadInputFile(const std::string& path, size_t limit, std::string* text);

// A field's bytes as a person reads them: a number, a quoted text (decoded
// from code page 437, controls escaped), the set flags ("3 5", or "none"), or
// hexadecimal.
std::string ShowFieldValue(const Field& field, const std::vector<uint8_t>& bytes);

// "field: OLD -> NEW", one line without its newline.
std::string FormatChange(const FieldChange& change);

// One JSON object, without a newline: file, record, field, type, old, new
// (numbers, strings, arrays of flags, or hexadecimal for bytes and reserved
// areas) and written (false on a dry run).
std::string FormatChangeJson(const FieldChange& change, const std::string& file,
                             int64_t record, bool written);

}  // namespace kovra::tools
