/*
 * Maps file names and format names to entries of one static table holding each format's record
 * size, field layout and unit. A path is cut into its last component and the directory before it;
 * fixed file names are tried first, then the header-file pattern, then the NWORK directory, and
 * the rest falls to "bytes". Results point into the table, so callers own nothing. Each format
 * name that FormatOfFile passes to FindFormat must stay in the table, because the result is
 * dereferenced directly.
 */
#include "formats.h"

#include "core/ascii.h"
#include "formats/msg_header.h"
#include "formats/node.h"
#include "formats/sysdat1.h"
#include "formats/sysdat2.h"
#include "formats/user_index.h"
#include "formats/users.h"
#include "formats/whoson.h"

namespace kovra::tools {
namespace {

// The last component of a path with either separator, and the one before it.
std::string_view LastComponent(std::string_view path, std::string_view* parent) {
  // Trailing separators go first, so "NWORK\" gives "NWORK" and not an empty component.
  while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
    path.remove_suffix(1);
  const size_t cut = path.find_last_of("/\\");
  const std::string_view last =
      cut == std::string_view::npos ? path : path.substr(cut + 1);
  // For "C:\BBS\NWORK/MAIN" this is "C:\BBS\NWORK", cut below to "NWORK"; without a separator the
  // parent is empty.
  std::string_view before = cut == std::string_view::npos ? "" : path.substr(0, cut);
  const size_t cut2 = before.find_last_of("/\\");
  if (cut2 != std::string_view::npos) before = before.substr(cut2 + 1);
  if (parent) *parent = before;
  return last;
}

}  // namespace

const std::vector<RecordFormat>& AllFormats() {
  // Built on the first call and not changed afterwards, which keeps pointers to its elements
  // valid.
  static const std::vector<RecordFormat> formats = {
      {"sysdat1", Sysdat1Record::kSize, &Sysdat1Record::kLayout, "record", "SYSDAT1.DAT"},
      {"sysdat2", Sysdat2Record::kSize, &Sysdat2Record::kLayout, "record", "SYSDAT2.DAT"},
      {"node", NodeRecord::kSize, &NodeRecord::kLayout, "record", "NODE.DAT"},
      {"users", UserRecord::kSize, &UserRecord::kLayout, "record", "USERS.DAT"},
      {"users.spm", UserConferenceRecord::kSize, &UserConferenceRecord::kLayout, "record",
       "USERS.SPM"},
      {"index", IndexSlot::kSize, &IndexSlot::kLayout, "slot", "USERS.IDX, ALIAS.IDX"},
      {"header", MsgHeaderRecord::kSize, &MsgHeaderRecord::kLayout, "record",
       "M<nnnn>.HDR"},
      {"whoson", WhosonRecord::kSize, &WhosonRecord::kLayout, "record", "WHOSON.DAT"},
      {"mconf", 1024, nullptr, "record", "MCONF.DAT"},
      {"network", 256, nullptr, "record", "NETWORK.DAT"},
      {"farea", 4096, nullptr, "record", "FAREA.DAT"},
      {"doors", 42, nullptr, "record", "DOORS.TMP"},
      {"spf", 1, nullptr, "record", "USERS.SPF"},
      {"nwork", 256, nullptr, "record", "NWORK\\<name>"},
      {"bytes", 256, nullptr, "record", "any other file"},
  };
  return formats;
}

const RecordFormat* FindFormat(std::string_view name) {
  for (const RecordFormat& f : AllFormats()) {
    if (SameName(f.name, name)) return &f;
  }
  return nullptr;
}

bool IsHeaderFileName(std::string_view name, int64_t* conference) {
  if (name.size() < 6 || AsciiUpper(name[0]) != 'M') return false;
  // Drops the M and the four characters of the extension: "M0012.HDR" has 9 characters and leaves
  // the 4 of "0012".
  const std::string_view digits = name.substr(1, name.size() - 5);
  if (!SameName(name.substr(name.size() - 4), ".HDR") || digits.empty()) return false;
  int64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    // Past 2^40 further digits are checked but not added, so a long name cannot overflow n, and
    // the result stays beyond 32 bits.
    if (n < (int64_t(1) << 40)) n = n * 10 + (c - '0');
  }
  if (conference) *conference = n;
  return true;
}

const RecordFormat& FormatOfFile(std::string_view path) {
  std::string_view parent;
  const std::string_view name = LastComponent(path, &parent);
  struct ByName {
    const char* file;
    const char* format;
  };
  static constexpr ByName kNames[] = {
      {"SYSDAT1.DAT", "sysdat1"}, {"SYSDAT2.DAT", "sysdat2"}, {"NODE.DAT", "node"},
      {"USERS.DAT", "users"},     {"USERS.SPM", "users.spm"}, {"USERS.SPF", "spf"},
      {"USERS.IDX", "index"},     {"ALIAS.IDX", "index"},     {"WHOSON.DAT", "whoson"},
      {"MCONF.DAT", "mconf"},     {"NETWORK.DAT", "network"}, {"FAREA.DAT", "farea"},
      {"DOORS.TMP", "doors"},
  };
  // Fixed names win over the directory: a NODE.DAT inside NWORK is "node", not "nwork".
  for (const ByName& n : kNames) {
    if (SameName(name, n.file)) return *FindFormat(n.format);
  }
  if (IsHeaderFileName(name)) return *FindFormat("header");
  if (SameName(parent, "NWORK")) return *FindFormat("nwork");
  return *FindFormat("bytes");
}

std::string FormatNames() {
  std::string names;
  for (const RecordFormat& f : AllFormats()) {
    if (!names.empty()) names += ", ";
    names += f.name;
  }
  return names;
}

const char* FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::kUnsigned:
      return "unsigned";
    case FieldType::kSigned:
      return "signed";
    case FieldType::kText:
      return "text";
    case FieldType::kFlags:
      return "flags";
    case FieldType::kBytes:
      return "bytes";
    case FieldType::kReserved:
      return "reserved";
  }
  // Reached only by a value that is none of the enumerators.
  return "bytes";
}

}  // namespace kovra::tools
