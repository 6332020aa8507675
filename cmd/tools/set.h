// kovra-set: records of an installation's file changed field by field, by
// the names kovra-dump shows, through the formats' tables of fields
// (formats.h): one record from FIELD=VALUE or from one dumped record, or a
// whole dump (kovra-dump --json) loaded back, under one hold of the file.
//
// kovra-set changes only the bytes of the fields it is given. Unlike the
// library's writes, which zero the reserved bytes and flags of every record
// (the rule of the installation's own programs, which own what their records
// mean), it leaves reserved parts it is not given as they are and writes
// those a dump gives as the dump gives them: it is the operator's editor of
// bytes, a dump loaded back must give the file as it was dumped, and
// reserved bytes that another program of the installation set are not
// kovra-set's to drop. kovra-check notes reserved parts that are not zero.
//
// What the installation's rules refuse (formats.h: a value outside a range
// the installation gives; and what kovra-check calls damage: a text without
// its NUL, a node number that is not one of the installation's nodes, ...)
// is refused in the fields that change, unless --force, which then says each
// thing it let through (FindRuleBreaks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kovra/core/layout.h"
#include "kovra/core/status.h"
#include "tools/formats.h"
#include "tools/json_reader.h"
#include "tools/site.h"

namespace kovra::tools {

// One field's new content, parsed and checked against its field.
struct FieldEdit {
  const Field* field = nullptr;
  enum class Kind : uint8_t { kInteger, kText, kExact, kFlagSet, kFlagChange };
  Kind kind = Kind::kExact;
  int64_t integer = 0;
  std::string text;             // kText: the code page 437 bytes, its NUL after it
  std::vector<uint8_t> bytes;   // kExact: the field's whole width
  std::vector<int> setFlags;    // kFlagSet: the flags in use that are set;
                                // kFlagChange: those to be set
  std::vector<int> clearFlags;  // kFlagChange: to be cleared
};

// One field whose bytes differ between the record read and the one written.
// field is null for a record of a format without fields (or a file's
// trailing part of a record): before and after are then the whole record.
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
// As PlaceRecordFile, but a file whose records have no fields is taken too
// (MCONF.DAT, DOORS.TMP, ...): a dump loads its records back as bytes.
Status PlaceInstallationFile(const Installation& site, std::string_view name,
                             std::string* path, const RecordFormat** format);

// Parses "FIELD=VALUE" against layout into *edit. Invalid, with a message
// that names the field, for no '=', an unknown field, a reserved field, and a
// value the field cannot hold or (with ValueRules::kInstallation) that lies
// outside the installation's range (CheckIntegerValue).
// What a value may be, by the field's type:
//   - an integer: a decimal number within the field's width and signedness;
//   - a text: UTF-8 that code page 437 can hold, at most width - 1 bytes once
//     encoded (the field keeps its NUL); the bytes after the NUL are left;
//   - flags: the flags to set, separated by commas or blanks ("0,3,4"; empty
//     for none), or changes to the flags there are ("+3,-5"); a reserved flag
//     cannot be named, and reserved flags are left as they are;
//   - bytes: exactly the field's width in hexadecimal, two digits a byte;
//   - reserved areas cannot be set by hand.
Status ParseAssignment(const Layout& layout, std::string_view assignment, FieldEdit* edit,
                       ValueRules rules = ValueRules::kInstallation);

// The edits that a record's object as kovra-dump --json writes it asks for:
// each field of "fields" that the format has, by its "value", and exactly by
// its "hex" where the hex agrees with the value (so that bytes after a
// text's NUL, and any reserved flags, come back as they were). A text whose
// "terminated" is false fills its field without NUL. A reserved area is set
// from its "hex", or zeroed when only "zero": true is given. Fields the object
// leaves out are not changed. Values are checked against the field's width
// only: the installation's rules are checked where they change a record
// (FindRuleBreaks), since a dump gives back what a record held. Invalid,
// naming the field, for another format, a partial record, an unknown field,
// a field whose offset, width or type differ from the format's, and a value
// the field cannot hold.
Status EditsFromJson(const RecordFormat& format, const JsonValue& object,
                     std::vector<FieldEdit>* edits);

// What is to be written into one record: the bits of bytes where mask has a
// bit set; every other bit stays as the file has it. A patch shorter than the
// record size is a file's trailing part of a record, given whole.
struct RecordPatch {
  int64_t record = 0;  // from 1
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> mask;
};

// edits as a patch of record (layout.size bytes). Pure.
RecordPatch PatchFromEdits(const Layout& layout, const std::vector<FieldEdit>& edits,
                           int64_t record);
// The patch laid over record (at least patch.bytes.size() bytes). Pure.
void ApplyPatch(const RecordPatch& patch, uint8_t* record);

// What changed between two states of a record of format (size bytes, fewer
// for a trailing part): each field whose bytes differ, in table order, or
// the whole record as one change for a format without fields. Pure.
std::vector<FieldChange> ChangesOf(const RecordFormat& format, const uint8_t* before,
                                   const uint8_t* after, size_t size);

// Applies edits to record (layout.size bytes); *changes gets every field that
// differs afterwards, in table order. Pure.
void ApplyEdits(const Layout& layout, const std::vector<FieldEdit>& edits,
                uint8_t* record, std::vector<FieldChange>* changes);

// Limits on a dump read back, checked where it comes in.
struct DumpInputLimits {
  size_t maxLine = size_t(1) << 20;  // bytes of one line
  int64_t maxRecord = INT32_MAX;     // the highest record number taken
};

// The records of a dump read back, in record order, each once.
struct DumpInput {
  std::vector<RecordPatch> records;
  // Lines that give no record but count records they leave out (kovra-dump
  // counts empty records so): the records not given are left as they are.
  int64_t countLines = 0;
  std::string file;  // the file the dump names, if it names one
};

// Reads the lines of a kovra-dump --json of a file of format, one by one:
// each a record's object (its "record" giving its number), or an object that
// names no record and carries no bytes (a line counting records left out),
// or blank. Line(N) gives line N (from 1, without its newline); Finish gives
// the records. Invalid, naming the line, for a line longer than the limit,
// one that is not a JSON object, one of another format or of another file
// than the lines before, a record number that is no number from 1 to the
// limit, a record given twice (naming both lines), a record without fields
// or hex, and what EditsFromJson refuses. Pure: for tests and fuzzers.
class DumpLineReader {
 public:
  DumpLineReader(const RecordFormat& format, DumpInputLimits limits = {});
  Status Line(std::string_view line, int64_t number);
  DumpInput Finish();

 private:
  const RecordFormat& format_;
  DumpInputLimits limits_;
  DumpInput input_;
  std::unordered_map<int64_t, int64_t> seen_;  // record -> the line that gave it
  bool haveFile_ = false;
};

// What kovra-set knows of the rest of the installation when it checks a
// change: read before the file is held, so another node may change it
// meanwhile; -1 (or empty) where it could not be read, and then the rule
// that needs it is not applied.
struct SetContext {
  int64_t nodeCount = -1;      // SYSDAT1.DAT's
  int64_t users = -1;          // records of USERS.DAT
  int64_t whosonRecords = -1;  // records of WHOSON.DAT
  struct Node {
    std::string dir;      // as shown
    int64_t number = -1;  // NODE.DAT's nodeNumber
  };
  // Every node directory found, the one given (whose NODE.DAT and
  // SYSDAT2.DAT kovra-set reaches) first.
  std::vector<Node> nodes;
  // Whether a stored system directory leads to the installation's; Invalid
  // with the reason when not. Null: not checked.
  std::function<Status(const std::string& stored)> checkSystemDir;
};

// The context of site, read as described at SetContext.
SetContext GatherSetContext(const Installation& site);

// One thing the installation's rules refuse in a changed record.
struct RuleBreak {
  int64_t record = 0;
  std::string field;
  std::string message;  // names the field and the value
};

// What the installation's rules refuse in the records of format from
// firstRecord on (size bytes: the same records before and after a change),
// where the change is to blame: a field that changed and now breaks a rule
// (CheckFieldBytes; a node's nodeNumber outside 1 to nodeCount or another
// node's number; SYSDAT1.DAT's nodeCount below a node's number or not
// WHOSON.DAT's count; a systemDirectory that is empty, too long for the
// library's paths or not the installation's), and damage that kovra-check
// finds in the records after and not before (a name an index's lookups no
// longer reach, a name twice, a user number that is no user, a message
// header's key out of order). Pure but for context.checkSystemDir.
std::vector<RuleBreak> FindRuleBreaks(const RecordFormat& format,
                                      const SetContext& context, int64_t firstRecord,
                                      const uint8_t* before, const uint8_t* after,
                                      size_t size);

struct SetOptions {
  bool dryRun = false;
  bool force = false;  // write what the rules refuse, saying so
  // Hold and read the whole file, as a dump loaded back does; otherwise a
  // single record is held with what its check needs (its neighbours in a
  // header file, the whole table of an index).
  bool wholeFile = false;
};

struct SetReport {
  struct Record {
    int64_t record = 0;
    std::vector<FieldChange> changes;
  };
  std::vector<Record> changed;        // the records that differ (or would), in order
  std::vector<RuleBreak> letThrough;  // what --force let through
  int64_t records = 0;                // whole records in the file
  int64_t written = 0;                // records written
};

// Writes patches (in record order, each record once) into the file at path:
// opened (a regular file only; never created), held by the library's
// byte-range locks (waiting by the retry policy; shared for a dry run), read,
// patched in memory and checked (every record before any is written: each
// must lie in the file, a trailing part of a record only where the file
// has one of that length, and FindRuleBreaks must find nothing, or
// options.force), and then only the records that differ are written, all in
// the one hold, so that no node's write falls between the read and the
// write. The file's length never changes. Fails, naming shown, with nothing
// written: the file cannot be opened; a record lies beyond its end, or the
// rules refuse the change (Invalid, saying what and how --force would take
// it); another program kept it locked for the whole wait (Busy, naming it
// where the system can tell). A write that fails puts back what was written
// before it and says whether that worked.
Status SetRecords(const std::string& path, const std::string& shown,
                  const RecordFormat& format, const std::vector<RecordPatch>& patches,
                  const SetContext& context, const SetOptions& options,
                  SetReport* report);

// A field's bytes as a person reads them: a number, a quoted text (decoded
// from code page 437, controls escaped), the set flags ("3 5", or "none"), or
// hexadecimal.
std::string ShowFieldValue(const Field& field, const std::vector<uint8_t>& bytes);

// "field: OLD -> NEW", one line without its newline; for a whole record,
// "bytes: 3 of 256 differ, the first at @17".
std::string FormatChange(const FieldChange& change);

// One JSON object, without a newline: file, record, field (null for a whole
// record), type, old, new (numbers, strings, arrays of flags, or
// hexadecimal for bytes, reserved areas and whole records) and written
// (false on a dry run).
std::string FormatChangeJson(const FieldChange& change, const std::string& file,
                             int64_t record, bool written);

}  // namespace kovra::tools
