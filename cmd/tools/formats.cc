/*
 * Maps file names to record formats, and checks or encodes single field values against the
 * layouts' field tables. FormatOfFile picks a row of AllFormats by the last path component, then
 * by the parent directory, and falls back to 256-byte rows. CheckIntegerValue tests a value
 * against WidthRange first and then, unless only the width counts, against InstallationRange;
 * CheckFieldBytes applies the same check to bytes already in a record. EncodeTextValue converts
 * UTF-8 to code page 437 before it measures the length. The functions keep no state beyond
 * constant tables.
 */
#include "tools/formats.h"

#include <cstring>

#include "kovra/core/ascii.h"
#include "kovra/core/printable.h"
#include "kovra/formats/msg_header.h"
#include "kovra/formats/node.h"
#include "kovra/formats/sysdat1.h"
#include "kovra/formats/sysdat2.h"
#include "kovra/formats/user_index.h"
#include "kovra/formats/users.h"
#include "kovra/formats/whoson.h"
#include "kovra/text/cp437.h"

namespace kovra::tools {
namespace {

// The last component of a path with either separator, and the one before it.
std::string_view LastComponent(std::string_view path, std::string_view* parent) {
  // Trailing separators go first, so "NWORK/abc/" still yields "abc" with parent "NWORK".
  while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
    path.remove_suffix(1);
  const size_t cut = path.find_last_of("/\\");
  const std::string_view last =
      cut == std::string_view::npos ? path : path.substr(cut + 1);
  std::string_view before = cut == std::string_view::npos ? "" : path.substr(0, cut);
  const size_t cut2 = before.find_last_of("/\\");
  if (cut2 != std::string_view::npos) before = before.substr(cut2 + 1);
  if (parent) *parent = before;
  return last;
}

}  // namespace

const std::vector<RecordFormat>& AllFormats() {
  // Built at the first call and unchanged afterwards, so the pointers and references that
  // FindFormat and FormatOfFile return stay valid while the program runs. A row with a null layout
  // has no field table, and its size only sets how many bytes make a record. FormatOfFile looks
  // rows up by name, so renaming one here means changing its tables too.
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
  // Six is the shortest name that fits: M, one digit and ".HDR".
  if (name.size() < 6 || AsciiUpper(name[0]) != 'M') return false;
  // Everything between the M and the four-character extension: for "M0012.HDR", nine characters
  // long, this is the four digits "0012", and n becomes 12.
  const std::string_view digits = name.substr(1, name.size() - 5);
  if (!SameName(name.substr(name.size() - 4), ".HDR") || digits.empty()) return false;
  int64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    // n stops growing once it reaches 2^40, so a very long run of digits cannot overflow it, while
    // the loop still checks that the rest are digits. Such a number stays far above 32 bits.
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
  // Known names are tried before the directory, so a USERS.DAT inside NWORK is still read as
  // "users". The result of FindFormat is dereferenced without a test: each format named in this
  // function must have a row in AllFormats.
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
  // Reached only by a value outside the enumerators.
  return "bytes";
}

const Field* FindField(const Layout& layout, std::string_view name) {
  for (const Field& f : layout) {
    // Exact comparison, unlike the format names: "securitylevel" does not find "securityLevel".
    if (name == f.name) return &f;
  }
  return nullptr;
}

void WidthRange(const Field& field, int64_t* low, int64_t* high) {
  // Widths above 4 bytes are treated as 4, which keeps the shifts within int64_t. A signed field
  // of 2 bytes gives 16 bits, so -32768 to 32767; an unsigned one gives 0 to 65535.
  const int bits = int(std::min<uint32_t>(field.width, 4)) * 8;
  if (field.type == FieldType::kSigned) {
    *low = -(int64_t(1) << (bits - 1));
    *high = (int64_t(1) << (bits - 1)) - 1;
  } else {
    *low = 0;
    *high = (int64_t(1) << bits) - 1;
  }
}

bool InstallationRange(const Layout& layout, const Field& field, int64_t* low,
                       int64_t* high, const char** rule) {
  struct Rule {
    const Layout* layout;
    const char* field;
    int64_t low, high;
    const char* why;
  };
  static const Rule kRules[] = {
      {&NodeRecord::kLayout, "securityLevel", 0, 9999,
       "the range the kovra command stores"},
      {&WhosonRecord::kLayout, "writeIndex", 0, WhosonRecord::kRingSize - 1,
       "the positions of the queue's ring"},
      {&WhosonRecord::kLayout, "readIndex", 0, WhosonRecord::kRingSize - 1,
       "the positions of the queue's ring"},
  };
  for (const Rule& r : kRules) {
    // Layouts are compared by name, not by address, so a copy of a layout gets the same rules.
    // When no rule matches, *low, *high and *rule are left as they were.
    if (std::strcmp(r.layout->name, layout.name) == 0 &&
        std::strcmp(r.field, field.name) == 0) {
      *low = r.low;
      *high = r.high;
      if (rule) *rule = r.why;
      return true;
    }
  }
  return false;
}

Status CheckIntegerValue(const Layout& layout, const Field& field, int64_t value,
                         ValueRules rules) {
  if (field.type != FieldType::kUnsigned && field.type != FieldType::kSigned) {
    return Status::Invalid(std::string(field.name) + " holds no integer");
  }
  int64_t low = 0, high = 0;
  WidthRange(field, &low, &high);
  if (value < low || value > high) {
    return Status::Invalid(std::string(field.name) + " takes " + std::to_string(low) +
                           " to " + std::to_string(high) + " (" +
                           (field.type == FieldType::kSigned ? "signed" : "unsigned") +
                           ", " + std::to_string(field.width * 8) + " bits), not " +
                           std::to_string(value));
  }
  const char* rule = nullptr;
  // The order of these conditions matters: InstallationRange overwrites low and high, and the last
  // test then uses the narrower range. For securityLevel, -1 passes the width test above but is
  // refused here, as the rule allows 0 to 9999.
  if (rules == ValueRules::kInstallation &&
      InstallationRange(layout, field, &low, &high, &rule) &&
      (value < low || value > high)) {
    return Status::Invalid(std::string(field.name) + " takes " + std::to_string(low) +
                           " to " + std::to_string(high) + " (" + rule + "), not " +
                           std::to_string(value));
  }
  return Status::Ok();
}

Status EncodeTextValue(const Layout&, const Field& field, std::string_view text,
                       bool terminated, std::string* cp437) {
  const std::string name = field.name;
  if (field.type != FieldType::kText) return Status::Invalid(name + " holds no text");
  std::string encoded;
  // Lengths are judged on the encoded bytes, not the UTF-8: an "é" is two bytes in UTF-8 but one
  // in code page 437. *cp437 is set only when every check has passed.
  if (Status s = Utf8ToCp437(text, &encoded); !s.ok()) {
    return Status::Invalid(name + ": " + s.message());
  }
  // A NUL inside would end the text early for whoever reads the field back.
  if (encoded.find('\0') != std::string::npos) {
    return Status::Invalid(name + ": a text cannot hold a NUL");
  }
  // For a field 61 bytes wide, 60 encoded bytes pass and 61 are refused, since the last byte is
  // kept for the NUL. An empty text passes.
  if (terminated && encoded.size() >= field.width) {
    return Status::Invalid(name + " holds at most " + std::to_string(field.width - 1) +
                           " characters (its width is " + std::to_string(field.width) +
                           " with the NUL); the text given has " +
                           std::to_string(encoded.size()));
  }
  // Too short is refused as well as too long: with no NUL to mark the end, only the field's width
  // can.
  if (!terminated && encoded.size() != field.width) {
    return Status::Invalid(name + ": a text without its NUL fills all " +
                           std::to_string(field.width) + " bytes; the text given has " +
                           std::to_string(encoded.size()));
  }
  *cp437 = std::move(encoded);
  return Status::Ok();
}

Status CheckFieldBytes(const Layout& layout, const Field& field, const uint8_t* record) {
  switch (field.type) {
    case FieldType::kUnsigned:
    case FieldType::kSigned:
      // The default rules apply, so a stored number must also keep to the installation's range.
      return CheckIntegerValue(layout, field, GetInteger(record, field));
    case FieldType::kText:
      if (!IsTerminated(record, TextField{field.offset, field.width})) {
        return Status::Invalid(std::string(field.name) + ": no NUL within its " +
                               std::to_string(field.width) +
                               " bytes, which kovra-check calls damage");
      }
      return Status::Ok();
    // No rule can be tested on these from the field alone, so they pass whatever they hold.
    case FieldType::kFlags:
    case FieldType::kBytes:
    case FieldType::kReserved:
      break;
  }
  return Status::Ok();
}

}  // namespace kovra::tools
