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

#include "core/layout.h"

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

}  // namespace kovra::tools
