// The record formats of the installation's files as the tools know them:
// for each, the record size and, where the library interprets the records,
// the layout's table of fields (lib/core/layout.h), which the dump prints and
// the check reads by. Files the library only moves have no layout and are
// shown as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/core/layout.h"
#include "kovra/core/status.h"

namespace kovra::tools {

struct RecordFormat {
  const char* name;      // as --format takes it: "index", "users.spm", ...
  int32_t recordSize;    // bytes per record
  const Layout* layout;  // the fields; null for a file shown as bytes
  const char* unit;      // what a record is called: "record", or "slot"
  const char* about;     // the files of this format, for --help
};

// Every format, the interpreted ones first.
const std::vector<RecordFormat>& AllFormats();

// The format of that name (ASCII letters in any case), or null.
const RecordFormat* FindFormat(std::string_view name);

// The name of a field's type as the dump's JSON gives it and kovra-set reads
// it back: "unsigned", "signed", "text", "flags", "bytes" or "reserved".
const char* FieldTypeName(FieldType type);

// The format a file has by its name (the last component of path, ASCII
// letters in any case): SYSDAT1.DAT, SYSDAT2.DAT, NODE.DAT, USERS.DAT,
// USERS.SPM, USERS.SPF, USERS.IDX and ALIAS.IDX, M<digits>.HDR, WHOSON.DAT,
// MCONF.DAT, NETWORK.DAT, FAREA.DAT, DOORS.TMP, and any other file in a
// directory named NWORK; everything else is "bytes", 256-byte records.
const RecordFormat& FormatOfFile(std::string_view path);

// The names of all formats, separated by ", ", for messages and --help.
std::string FormatNames();

// Whether name (a last path component) is a conference's header file,
// M<digits>.HDR; *conference gets the number when it fits 32 bits.
bool IsHeaderFileName(std::string_view name, int64_t* conference = nullptr);

// The field of that name in layout, or null.
const Field* FindField(const Layout& layout, std::string_view name);

// The values an integer field can hold: what its width and signedness allow
// (a 16-bit signed field -32768 to 32767).
void WidthRange(const Field& field, int64_t* low, int64_t* high);

// The narrower range that a rule of the installation gives an integer field
// of layout, and that rule in words for messages; false for a field whose
// only limit is its width. The rules:
//   - NODE securityLevel: 0 to 9999, "the range the kovra command stores";
//   - WHOSON writeIndex and readIndex: 0 to 1023, "the positions of the
//     queue's ring" (a value beyond reads as an empty queue).
// Counts and numbers that depend on other records (a node's number, a slot's
// user number) are rules of the installation too, but need those records:
// kovra-set checks them where it sees them (set.h).
bool InstallationRange(const Layout& layout, const Field& field, int64_t* low,
                       int64_t* high, const char** rule);

// Which limits a check of a value keeps to.
enum class ValueRules : uint8_t {
  kInstallation,  // the field's width and the installation's range
  kWidthOnly,     // only what the field can hold (what --force allows)
};

// Whether value fits the integer field of layout. Invalid, naming the field,
// when it lies outside the field's width ("securityLevel takes -32768 to
// 32767 (signed, 16 bits), not 40000") or, with ValueRules::kInstallation,
// outside the installation's range ("securityLevel takes 0 to 9999 (the
// range the kovra command stores), not 10000"). Also Invalid for a field
// that holds no integer. Pure: for every caller of the tables.
Status CheckIntegerValue(const Layout& layout, const Field& field, int64_t value,
                         ValueRules rules = ValueRules::kInstallation);

// text (UTF-8) encoded for the text field of layout into *cp437. With
// terminated, the text must leave room for its NUL (at most width - 1
// bytes once encoded); without, it must fill the field exactly, as DOS
// programs leave a full field (kovra-check reports such a field). Invalid,
// naming the field, for a character code page 437 lacks, a NUL in the
// text, a text too long (or, unterminated, not exactly the width), and a
// field that holds no text. Pure.
Status EncodeTextValue(const Layout& layout, const Field& field, std::string_view text,
                       bool terminated, std::string* cp437);

// Whether the bytes of field as they stand in record (layout.size bytes) keep
// to the installation's rules that need nothing but the field: an integer in
// the installation's range, a text with its NUL. Invalid, naming the field
// and the value, when they do not. Pure.
Status CheckFieldBytes(const Layout& layout, const Field& field, const uint8_t* record);

}  // namespace kovra::tools
