/*
 * Turns requested field values into patches of bytes and mask bits for fixed-size records, judges
 * the outcome by the installation's rules and writes it in place under a lock. A request comes as
 * FIELD=VALUE text or as lines of dumped JSON; both become FieldEdits, which PatchFromEdits folds
 * into one RecordPatch per record, while records given whole in hexadecimal become patches
 * directly. SetRecords then holds the records, reads them, patches a copy, and compares the two to
 * learn what changed. FindRuleBreaks judges that same pair of buffers before the first write,
 * using a SetContext gathered beforehand from the other files. The bytes read are kept until the
 * end, so that a failed write can be put back.
 */
#include "tools/set.h"

#include <algorithm>
#include <cstring>

#include "tools/check.h"
#include "kovra/core/ascii.h"
#include "kovra/core/bytes.h"
#include "kovra/core/globals.h"
#include "kovra/core/printable.h"
#include "kovra/core/share.h"
#include "kovra/formats/node.h"
#include "kovra/formats/sysdat1.h"
#include "kovra/formats/users.h"
#include "kovra/formats/whoson.h"
#include "tools/held_file.h"
#include "tools/index_check.h"
#include "tools/json_writer.h"
#include "tools/text.h"
#include "kovra/text/cp437.h"

namespace kovra::tools {
namespace {

// text escaped and in double quotes. Built by appending: GCC 12 warns
// falsely (-Wrestrict) on operator+ that begins with a literal.
std::string QuotedText(std::string_view text) {
  std::string quoted = "\"";
  quoted += EscapeControls(text);
  quoted += '"';
  return quoted;
}

// A whole decimal integer: one sign at most, digits, nothing else.
bool ParseDecimal(std::string_view text, int64_t* value) {
  // Leaves *value untouched on failure. A leading '+' is accepted and dropped, so "+7" and "7"
  // give the same number.
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+'))
    negative = text[at++] == '-';
  // Catches both the empty text and a sign with no digit after it.
  if (at == text.size()) return false;
  int64_t v = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    // Tested before the multiplication, so that v * 10 + 9 still fits and signed overflow cannot
    // happen. The bound is slightly tight: 9223372036854775807 itself is refused, since its first
    // 18 digits already exceed (INT64_MAX - 9) / 10.
    if (v > (INT64_MAX - 9) / 10) return false;  // far beyond every field
    v = v * 10 + (text[at] - '0');
  }
  *value = negative ? -v : v;
  return true;
}

// Flags are numbered from 0, so a field of 2 bytes has flags 0 to 15. If its first reserved flag
// were 10, flag 12 would be refused to someone typing it (ParseFlags) but accepted from a dump
// (EditsFromJson passes allowReserved), because a dump repeats what the record already holds.
Status CheckFlag(const Field& f, int64_t flag, bool allowReserved) {
  const int64_t count = int64_t(f.width) * 8;
  if (flag < 0 || flag >= count) {
    return Status::Invalid(std::string(f.name) + " has flags 0 to " +
                           std::to_string(count - 1) + ", not " + std::to_string(flag));
  }
  // A negative firstReservedFlag means that the field reserves none.
  if (!allowReserved && f.firstReservedFlag >= 0 && flag >= f.firstReservedFlag) {
    return Status::Invalid("flag " + std::to_string(flag) + " of " + f.name +
                           " is reserved (flags " + std::to_string(f.firstReservedFlag) +
                           " to " + std::to_string(count - 1) +
                           " are kept zero by the installation's programs)");
  }
  return Status::Ok();
}

// Items are split at commas and spaces alike, and empty ones are dropped, so "0, 3" gives two
// items. Either no item has a sign, and the list replaces the flags in use, or each has one, and
// only the named flags change.
Status ParseFlags(const Field& f, std::string_view value, FieldEdit* edit) {
  std::vector<std::string> items;
  std::string item;
  // The comma added at the end closes the last item, which would otherwise need a push of its own
  // after the loop.
  for (const char c : std::string(value) + ",") {
    if (c == ',' || c == ' ') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  size_t changes = 0;
  // No empty item was stored above, so i[0] exists for each of them.
  for (const std::string& i : items) changes += (i[0] == '+' || i[0] == '-') ? 1 : 0;
  // For "0,+3" one item of two has a sign, so the list is refused: it could mean a replacement or
  // a change.
  if (changes != 0 && changes != items.size()) {
    return Status::Invalid(std::string(f.name) +
                           ": either the flags to set (\"0,3\") or changes (\"+3,-5\"), "
                           "not both");
  }
  // An empty value has no items and so no changes: it becomes a set of no flags, which clears each
  // flag in use.
  edit->kind = changes ? FieldEdit::Kind::kFlagChange : FieldEdit::Kind::kFlagSet;
  for (const std::string& i : items) {
    const bool change = i[0] == '+' || i[0] == '-';
    const std::string digits = change ? i.substr(1) : i;
    int64_t flag = 0;
    // ParseDecimal takes a sign of its own, so a second one has to be caught here; otherwise "++3"
    // would pass as flag 3.
    if (digits.empty() || digits[0] == '+' || digits[0] == '-' ||
        !ParseDecimal(digits, &flag)) {
      return Status::Invalid(std::string(f.name) + ": \"" + EscapeControls(i) +
                             "\" is not a flag number");
    }
    // Passing this check bounds the number by the field's width, so the narrowing to int below
    // loses nothing.
    if (Status s = CheckFlag(f, flag, false); !s.ok()) return s;
    (change && i[0] == '-' ? edit->clearFlags : edit->setFlags).push_back(int(flag));
  }
  return Status::Ok();
}

// Upper and lower case digits are both taken: "1aF0" gives the bytes 0x1A and 0xF0. Empty text
// succeeds with no bytes, so callers must check the size themselves. After a bad digit *out holds
// the bytes decoded up to there and is not to be used.
bool DecodeHex(std::string_view hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = AsciiLower(c);
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
  };
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi * 16 + lo));
  }
  return true;
}

// The field must be given in full, with leading and trailing zeros: a field of 4 bytes takes
// exactly 8 digits. The kind is set only on success, though edit->bytes may already have been
// changed by a failed attempt.
Status ParseExactBytes(const Field& f, std::string_view hex, FieldEdit* edit) {
  if (!DecodeHex(hex, &edit->bytes) || edit->bytes.size() != f.width) {
    return Status::Invalid(std::string(f.name) + " takes its " + std::to_string(f.width) +
                           " bytes as " + std::to_string(f.width * 2) +
                           " hexadecimal digits");
  }
  edit->kind = FieldEdit::Kind::kExact;
  return Status::Ok();
}

Status UnknownField(const Layout& layout, std::string_view name) {
  return Status::Invalid(std::string(layout.name) + " records have no field \"" +
                         EscapeControls(name) + "\" (kovra-dump shows their names)");
}

// Flag k is bit k % 8 of byte k / 8, lowest bit first, the same numbering as SetBit. The bytes 09
// 01 give 0, 3 and 8. Reserved flags are listed too, so that output shows what the record really
// holds.
std::vector<int> SetBitsOf(const uint8_t* p, uint32_t width) {
  std::vector<int> bits;
  for (int k = 0; k < int(width * 8); ++k) {
    if ((p[k / 8] >> (k % 8)) & 1) bits.push_back(k);
  }
  return bits;
}

// bytes holds the field alone, as a FieldChange does, while f.offset counts from the start of the
// record. The copy with offset 0 keeps GetInteger from reading past the end of the vector.
int64_t IntegerOf(const Field& f, const std::vector<uint8_t>& bytes) {
  Field at = f;
  at.offset = 0;
  return GetInteger(bytes.data(), at);
}

// Takes the field's own bytes, hence offset 0, and converts from code page 437 to UTF-8 for
// display and JSON.
std::string TextOf(const Field& f, const std::vector<uint8_t>& bytes) {
  return ::kovra::Cp437ToUtf8(GetText(bytes.data(), TextField{0, f.width}));
}

// The bits of the flags in use of a flag field: all but the reserved ones.
int FlagsInUse(const Field& f) {
  // The number of the first reserved flag is also the count of flags below it: with 10, flags 0 to
  // 9 are in use.
  return f.firstReservedFlag >= 0 ? f.firstReservedFlag : int(f.width * 8);
}

// Flag 11 is bit 3 of byte 1, mask 0x08. The caller must keep k within the field, since nothing
// here knows its width.
void SetBit(uint8_t* p, int k, bool on) {
  if (on) {
    p[k / 8] |= uint8_t(1u << (k % 8));
  } else {
    p[k / 8] &= uint8_t(~(1u << (k % 8)));
  }
}

// Names found in MWORK, besides the header files that IsHeaderFileName knows by their pattern.
// They are compared with an upper-cased name, so an entry must be in upper case to match.
const char* kNames[] = {"USERS.DAT", "USERS.SPM",   "USERS.SPF", "USERS.IDX", "ALIAS.IDX",
                        "MCONF.DAT", "NETWORK.DAT", "FAREA.DAT", "WHOSON.DAT"};

// SetRecords holds a file of this format whole even for one record, because AnalyseIndexTable
// judges the table as a unit.
bool IsIndex(const RecordFormat& format) {
  return std::string_view(format.name) == "index";
}
// A record of this format is judged together with its neighbours, so SetRecords widens a
// single-record hold by one on each side.
bool IsHeader(const RecordFormat& format) {
  return std::string_view(format.name) == "header";
}

// "slot 17940" or "record 3".
std::string RecordName(const RecordFormat& format, int64_t record) {
  return std::string(format.unit) + " " + std::to_string(record);
}

}  // namespace

// Works from the name alone, whatever its case and whichever slash it uses: "nwork/doors.tmp"
// becomes directory NWORK and leaf DOORS.TMP. Per-node files are placed in the first node
// directory, so site.nodeDirs must not be empty. *path and *format are set only when the name is
// accepted.
Status PlaceInstallationFile(const Installation& site, std::string_view name,
                             std::string* path, const RecordFormat** format) {
  std::string upper;
  for (const char c : name) upper += c == '/' ? '\\' : AsciiUpper(c);
  std::string dir, leaf = upper;
  // The cut is at the first backslash; further ones stay in leaf. "MWORK\A\USERS.DAT" therefore
  // has the leaf "A\USERS.DAT", which is not in kNames.
  if (const size_t cut = upper.find('\\'); cut != std::string::npos) {
    dir = upper.substr(0, cut);
    leaf = upper.substr(cut + 1);
  }
  // Computed without regard to the directory; the branches below decide where such a leaf may
  // stand.
  const bool mworkName =
      IsHeaderFileName(leaf) || std::any_of(std::begin(kNames), std::end(kNames),
                                            [&](const char* n) { return leaf == n; });
  std::string place;
  if (dir.empty() && leaf == "SYSDAT1.DAT") {
    place = JoinPath(site.systemDir, leaf);
  } else if (dir.empty() && (leaf == "SYSDAT2.DAT" || leaf == "NODE.DAT")) {
    place = JoinPath(site.nodeDirs.front(), leaf);
  } else if ((dir.empty() || dir == "MWORK") && mworkName) {
    // The directory may be left out, so "USERS.DAT" and "MWORK\USERS.DAT" name the same file.
    place = JoinPath(site.systemDir, "MWORK\\" + leaf);
  } else if ((dir.empty() && leaf == "DOORS.TMP") ||
             (dir == "NWORK" && !leaf.empty() && leaf.find('\\') == std::string::npos &&
              leaf != "." && leaf != "..")) {
    // NWORK takes names that are on no list, so the leaf is held to one plain component: a further
    // backslash, "." or ".." would point outside that directory or at no file in it.
    place = JoinPath(site.nodeDirs.front(), "NWORK\\" + leaf);
  } else {
    return Status::Invalid(EscapeControls(name) +
                           ": not a file of the installation (SYSDAT1.DAT, SYSDAT2.DAT, "
                           "NODE.DAT, USERS.DAT, MWORK\\USERS.IDX, M0001.HDR, ...)");
  }
  *path = place;
  *format = &FormatOfFile(place);
  return Status::Ok();
}

// Adds to PlaceInstallationFile the demand that the format has a layout, without which no field
// can be looked up by name. Locals take the result first, so a refusal leaves the caller's path
// and format alone.
Status PlaceRecordFile(const Installation& site, std::string_view name, std::string* path,
                       const RecordFormat** format) {
  std::string place;
  const RecordFormat* f = nullptr;
  if (Status s = PlaceInstallationFile(site, name, &place, &f); !s.ok()) return s;
  if (f->layout == nullptr) {
    return Status::Invalid(EscapeControls(name) +
                           ": its records have no fields the library reads (it only "
                           "moves them); kovra-set changes fields");
  }
  *path = place;
  *format = f;
  return Status::Ok();
}

// Splits at the first '=', so the value may hold more of them: "NAME=a=b" sets "a=b". An empty
// value is passed on to the field's type to judge: a number refuses it, flags take it as none set.
// *edit is reset once the field is known, and may be half filled after a later failure.
Status ParseAssignment(const Layout& layout, std::string_view assignment, FieldEdit* edit,
                       ValueRules rules) {
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Status::Invalid(QuotedText(assignment) + " is not FIELD=VALUE");
  }
  const std::string_view name = assignment.substr(0, eq);
  const std::string_view value = assignment.substr(eq + 1);
  const Field* f = FindField(layout, name);
  if (f == nullptr) return UnknownField(layout, name);
  *edit = FieldEdit();
  // The edit keeps a pointer to the field, not a copy, so the layout must live as long as the
  // edits made from it.
  edit->field = f;
  switch (f->type) {
    case FieldType::kUnsigned:
    case FieldType::kSigned: {
      int64_t v = 0;
      if (!ParseDecimal(value, &v)) {
        return Status::Invalid(std::string(f->name) + " takes a decimal number, not \"" +
                               EscapeControls(value) + "\"");
      }
      // The caller picks how strict this check is through rules, whereas values from a dump are
      // checked by width alone.
      if (Status s = CheckIntegerValue(layout, *f, v, rules); !s.ok()) return s;
      edit->kind = FieldEdit::Kind::kInteger;
      edit->integer = v;
      return Status::Ok();
    }
    case FieldType::kText:
      edit->kind = FieldEdit::Kind::kText;
      return EncodeTextValue(layout, *f, value, true, &edit->text);
    case FieldType::kFlags:
      return ParseFlags(*f, value, edit);
    case FieldType::kBytes:
      return ParseExactBytes(*f, value, edit);
    // Leaves the switch for the refusal at the end.
    case FieldType::kReserved:
      break;
  }
  return Status::Invalid(std::string(f->name) +
                         " is reserved: it cannot be set by hand (a record set from "
                         "kovra-dump --json keeps it as dumped)");
}

// A field the object does not name gets no edit, so the record keeps its bytes there. The
// descriptive members (format, offset, width, type) may be missing but must agree with the layout
// when present. *edits is replaced only after the whole object has passed.
Status EditsFromJson(const RecordFormat& format, const JsonValue& object,
                     std::vector<FieldEdit>* edits) {
  using Kind = JsonValue::Kind;
  if (object.kind != Kind::kObject) {
    return Status::Invalid("the input is not an object of kovra-dump --json");
  }
  if (const JsonValue* f = object.Find("format");
      f != nullptr && (f->kind != Kind::kString || f->string != format.name)) {
    return Status::Invalid(
        "the input is a record of format " +
        (f->kind == Kind::kString ? QuotedText(f->string) : std::string("(unnamed)")) +
        ", not " + format.name);
  }
  // Only an explicit false, or no such member, gets through; a "partial" of another kind, such as
  // a number, is refused like true.
  if (const JsonValue* p = object.Find("partial");
      p != nullptr && !(p->kind == Kind::kBool && !p->boolean)) {
    return Status::Invalid("the input is a partial record, which has no fields");
  }
  // Records without a layout are taken in by DumpLineReader::Line from their "hex", without
  // calling this function.
  if (format.layout == nullptr) {
    return Status::Invalid(std::string("records of format ") + format.name +
                           " have no fields; they are given whole as \"hex\"");
  }
  const JsonValue* fields = object.Find("fields");
  if (fields == nullptr || fields->kind != Kind::kObject) {
    return Status::Invalid("the input has no \"fields\" object");
  }
  const Layout& layout = *format.layout;
  std::vector<FieldEdit> out;
  for (const auto& [name, member] : fields->members) {
    const Field* f = FindField(layout, name);
    if (f == nullptr) return UnknownField(layout, name);
    if (member.kind != Kind::kObject) {
      return Status::Invalid(std::string(f->name) + ": not an object");
    }
    const JsonValue* type = member.Find("type");
    const JsonValue* offset = member.Find("offset");
    const JsonValue* width = member.Find("width");
    // A dump made with a different layout could carry a field of the same name at another place or
    // size, and its value would then be written with the wrong meaning. Each of the three members
    // is compared only when given.
    if ((type &&
         (type->kind != Kind::kString || type->string != FieldTypeName(f->type))) ||
        (offset && (offset->kind != Kind::kInteger || offset->integer != f->offset)) ||
        (width && (width->kind != Kind::kInteger || width->integer != f->width))) {
      return Status::Invalid(
          std::string(f->name) + ": the input's offset, width or type " +
          "differ from the format's (" + FieldTypeName(f->type) + " at " +
          std::to_string(f->offset) + ", " + std::to_string(f->width) + " bytes)");
    }
    const JsonValue* value = member.Find("value");
    const JsonValue* hex = member.Find("hex");
    FieldEdit edit;
    edit.field = f;
    // Must succeed before a member is used: it rules out both the null pointer of a missing member
    // and a value of another kind.
    auto expect = [&](const JsonValue* v, Kind kind, const char* what) -> Status {
      if (v == nullptr)
        return Status::Invalid(std::string(f->name) + ": no \"" + what + "\"");
      if (v->kind != kind) {
        return Status::Invalid(std::string(f->name) + ": \"" + what + "\" is " +
                               JsonValue::KindName(v->kind) + ", not " +
                               JsonValue::KindName(kind));
      }
      return Status::Ok();
    };
    // The bytes of "hex", when it is well-formed and as wide as the field.
    std::vector<uint8_t> exact;
    // For text and flags a malformed or wrongly sized "hex" is no error; it is just not used, and
    // "value" decides. For byte and reserved fields ParseExactBytes reports it instead.
    const bool haveExact = hex != nullptr && hex->kind == Kind::kString &&
                           DecodeHex(hex->string, &exact) && exact.size() == f->width;
    switch (f->type) {
      case FieldType::kUnsigned:
      case FieldType::kSigned:
        if (Status s = expect(value, Kind::kInteger, "value"); !s.ok()) return s;
        // The stricter rules are not applied here, since a dump may repeat a value that already
        // breaks them. When the records are set, FindRuleBreaks judges the fields whose bytes
        // actually change.
        if (Status s =
                CheckIntegerValue(layout, *f, value->integer, ValueRules::kWidthOnly);
            !s.ok()) {
          return s;
        }
        edit.kind = FieldEdit::Kind::kInteger;
        edit.integer = value->integer;
        break;
      case FieldType::kText: {
        if (Status s = expect(value, Kind::kString, "value"); !s.ok()) return s;
        bool terminated = true;
        // Text counts as terminated unless the dump says otherwise.
        if (const JsonValue* t = member.Find("terminated"); t != nullptr) {
          if (Status s = expect(t, Kind::kBool, "terminated"); !s.ok()) return s;
          terminated = t->boolean;
        }
        std::string text;
        if (Status s = EncodeTextValue(layout, *f, value->string, terminated, &text);
            !s.ok()) {
          return s;
        }
        const TextField whole{0, f->width};
        // "hex" also holds what follows the NUL, so it is preferred while it agrees with "value".
        // Take a field of 8 bytes holding "ABC", a NUL and four leftover bytes: with "value" still
        // "ABC", all 8 are set. Once someone edits "value" to "ABD", the two disagree, the value
        // wins, and only "ABD" and its NUL are set.
        if (haveExact && IsTerminated(exact.data(), whole) == terminated &&
            GetText(exact.data(), whole) == text) {
          edit.kind = FieldEdit::Kind::kExact;
          edit.bytes = exact;
        } else if (terminated) {
          edit.kind = FieldEdit::Kind::kText;
          edit.text = std::move(text);
        } else {
          // The kText kind writes a NUL after the text, which would alter a field recorded as
          // having none, so the text's bytes are given exactly.
          edit.kind = FieldEdit::Kind::kExact;
          edit.bytes.assign(text.begin(), text.end());
        }
        break;
      }
      case FieldType::kFlags: {
        if (Status s = expect(value, Kind::kArray, "value"); !s.ok()) return s;
        // A record's flags, reserved ones included, as the dump gives them.
        std::vector<uint8_t> bits(f->width, 0);
        // Order and repetition do not matter: a flag listed twice sets the same bit again.
        for (const JsonValue& item : value->items) {
          if (item.kind != Kind::kInteger) {
            return Status::Invalid(std::string(f->name) + ": a flag is not an integer");
          }
          if (Status s = CheckFlag(*f, item.integer, true); !s.ok()) return s;
          SetBit(bits.data(), int(item.integer), true);
        }
        // Exact rather than kFlagSet, whose mask leaves the reserved flags out; the record is to
        // get those from the dump as well.
        edit.kind = FieldEdit::Kind::kExact;
        edit.bytes = haveExact && exact == bits ? exact : bits;
        break;
      }
      case FieldType::kBytes:
        // The bytes are taken from "hex" alone; a "value" on such a field is not looked at.
        if (Status s = expect(hex, Kind::kString, "hex"); !s.ok()) return s;
        if (Status s = ParseExactBytes(*f, hex->string, &edit); !s.ok()) return s;
        break;
      case FieldType::kReserved: {
        // Three cases: "hex" gives the bytes, "zero": true stands for a field of zeros, and with
        // neither the field is skipped without an edit.
        if (hex != nullptr) {
          if (Status s = expect(hex, Kind::kString, "hex"); !s.ok()) return s;
          if (Status s = ParseExactBytes(*f, hex->string, &edit); !s.ok()) return s;
          break;
        }
        const JsonValue* zero = member.Find("zero");
        if (zero == nullptr) continue;  // not given: left as it is
        if (Status s = expect(zero, Kind::kBool, "zero"); !s.ok()) return s;
        // A dump saying that the field is not zero, without its bytes, cannot be followed, and
        // leaving the field alone would hide that.
        if (!zero->boolean) {
          return Status::Invalid(std::string(f->name) +
                                 ": not zero, and no \"hex\" to say what it holds");
        }
        edit.kind = FieldEdit::Kind::kExact;
        edit.bytes.assign(f->width, 0);
        break;
      }
    }
    out.push_back(std::move(edit));
  }
  *edits = std::move(out);
  return Status::Ok();
}

// Both arrays span a whole record; a 1 bit in mask means that the bit is taken from bytes, a 0 bit
// that the record keeps its own. Edits are applied in order, so where two cover the same bits the
// later one wins. The field offsets must belong to this layout, since they index the arrays
// directly.
RecordPatch PatchFromEdits(const Layout& layout, const std::vector<FieldEdit>& edits,
                           int64_t record) {
  RecordPatch patch;
  patch.record = record;
  patch.bytes.assign(layout.size, 0);
  patch.mask.assign(layout.size, 0);
  uint8_t* bytes = patch.bytes.data();
  uint8_t* mask = patch.mask.data();
  for (const FieldEdit& e : edits) {
    const Field& f = *e.field;
    switch (e.kind) {
      case FieldEdit::Kind::kInteger:
        // The conversion to unsigned keeps the two's complement pattern, so -1 becomes all one
        // bits.
        PutInteger(bytes, f, uint64_t(e.integer));
        std::memset(mask + f.offset, 0xFF, f.width);
        break;
      case FieldEdit::Kind::kText:
        // The text and its NUL; what follows the NUL is left.
        if (PutText(bytes, TextField{f.offset, f.width}, e.text)) {
          // Marked only when PutText took the text. Otherwise the mask stays zero and the record
          // keeps its field. "ABC" marks 4 bytes, however wide the field is.
          std::memset(mask + f.offset, 0xFF, e.text.size() + 1);
        }
        break;
      case FieldEdit::Kind::kExact: {
        // Bytes beyond the field's width are cut off, so a neighbouring field is not overwritten;
        // fewer bytes set only the start of the field.
        const size_t n = std::min<size_t>(e.bytes.size(), f.width);
        std::memcpy(bytes + f.offset, e.bytes.data(), n);
        std::memset(mask + f.offset, 0xFF, n);
        break;
      }
      case FieldEdit::Kind::kFlagSet:
        // Each flag in use is first marked and cleared, then the listed ones are set, which makes
        // the list a full replacement. For 2 bytes with flags from 10 reserved, the list 0 and 3
        // gives mask FF 03 and bytes 09 00, so flags 10 to 15 stay as the record has them.
        for (int k = 0; k < FlagsInUse(f); ++k) {
          SetBit(mask + f.offset, k, true);
          SetBit(bytes + f.offset, k, false);
        }
        for (const int k : e.setFlags) SetBit(bytes + f.offset, k, true);
        break;
      case FieldEdit::Kind::kFlagChange:
        // Only the named flags are marked. Clearing comes second, so a flag in both lists, as in
        // "+3,-3", ends up cleared.
        for (const int k : e.setFlags) {
          SetBit(mask + f.offset, k, true);
          SetBit(bytes + f.offset, k, true);
        }
        for (const int k : e.clearFlags) {
          SetBit(mask + f.offset, k, true);
          SetBit(bytes + f.offset, k, false);
        }
        break;
    }
  }
  return patch;
}

// With record byte 0xF0, mask 0x0F and patch byte 0x05 the result is 0xF5. Bits of the patch
// outside its mask have no effect. The patch sets the length: one for a file's trailing part of a
// record is shorter than a record, and record must have at least that many bytes.
void ApplyPatch(const RecordPatch& patch, uint8_t* record) {
  const size_t n = std::min(patch.bytes.size(), patch.mask.size());
  for (size_t i = 0; i < n; ++i) {
    record[i] = uint8_t((record[i] & ~patch.mask[i]) | (patch.bytes[i] & patch.mask[i]));
  }
}

// Compares the bytes, not the request, so a field set to the value it already had is no change.
// Each entry holds its own copies of the old and new bytes, and a pointer to its field.
std::vector<FieldChange> ChangesOf(const RecordFormat& format, const uint8_t* before,
                                   const uint8_t* after, size_t size) {
  std::vector<FieldChange> changes;
  // Without a layout, or with less than a whole record, the field offsets cannot be used, so the
  // bytes are compared as one block and reported with a null field.
  if (format.layout == nullptr || size < format.layout->size) {
    if (std::memcmp(before, after, size) != 0) {
      changes.push_back({nullptr, {before, before + size}, {after, after + size}});
    }
    return changes;
  }
  for (const Field& f : *format.layout) {
    if (std::memcmp(before + f.offset, after + f.offset, f.width) != 0) {
      changes.push_back({&f,
                         {before + f.offset, before + f.offset + f.width},
                         {after + f.offset, after + f.offset + f.width}});
    }
  }
  return changes;
}

// Changes record in place; it must hold layout.size bytes. The former content of *changes is
// dropped.
void ApplyEdits(const Layout& layout, const std::vector<FieldEdit>& edits,
                uint8_t* record, std::vector<FieldChange>* changes) {
  const std::vector<uint8_t> before(record, record + layout.size);
  // The record number 1 is a filler: ApplyPatch does not look at it.
  ApplyPatch(PatchFromEdits(layout, edits, 1), record);
  changes->clear();
  for (const Field& f : layout) {
    if (std::memcmp(before.data() + f.offset, record + f.offset, f.width) != 0) {
      changes->push_back(
          {&f,
           {before.begin() + f.offset, before.begin() + f.offset + f.width},
           {record + f.offset, record + f.offset + f.width}});
    }
  }
}

DumpLineReader::DumpLineReader(const RecordFormat& format, DumpInputLimits limits)
    : format_(format), limits_(limits) {}

// Takes one line of the dump. Lines depend on those before them through the file name, the record
// numbers seen and the records gathered in input_. A line that fails adds no record, but its
// number and file name may already be noted. number serves the messages only.
Status DumpLineReader::Line(std::string_view line, int64_t number) {
  using Kind = JsonValue::Kind;
  const std::string at = "line " + std::to_string(number) + ": ";
  // Checked before parsing, so that no memory goes into parsing an overlong line.
  if (line.size() > limits_.maxLine) {
    return Status::Invalid(at + "longer than the " + std::to_string(limits_.maxLine) +
                           " bytes a line may have");
  }
  // Blank lines are skipped; '\r' is included so that an empty line of a file with CR LF endings
  // counts as blank.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return Status::Ok();
  JsonValue object;
  if (Status s = ParseJson(line, &object); !s.ok())
    return Status::Invalid(at + s.message());
  if (object.kind != Kind::kObject) {
    return Status::Invalid(at + "not an object of kovra-dump --json");
  }
  if (const JsonValue* f = object.Find("format");
      f != nullptr && (f->kind != Kind::kString || f->string != format_.name)) {
    return Status::Invalid(
        at + "a record of format " +
        (f->kind == Kind::kString ? QuotedText(f->string) : std::string("(unnamed)")) +
        ", not " + format_.name);
  }
  if (const JsonValue* f = object.Find("file"); f != nullptr) {
    if (f->kind != Kind::kString) return Status::Invalid(at + "\"file\" is not a string");
    // The first line that names a file settles it for the input. Lines without a "file" are
    // accepted at any point.
    if (!haveFile_) {
      input_.file = f->string;
      haveFile_ = true;
    } else if (f->string != input_.file) {
      return Status::Invalid(at + "a record of " + QuotedText(f->string) +
                             ", where the lines before are of " +
                             QuotedText(input_.file) + ": one file's records at a time");
    }
  }
  const JsonValue* record = object.Find("record");
  const JsonValue* hex = object.Find("hex");
  // With neither a number, fields nor bytes, the line describes no record and is merely counted.
  if (record == nullptr) {
    if (object.Find("fields") != nullptr || hex != nullptr) {
      return Status::Invalid(at + "a record without its \"record\" number");
    }
    ++input_.countLines;  // counts records it leaves out: they stay as they are
    return Status::Ok();
  }
  // The number is bounded before it is used, which also keeps later products of record number and
  // record size within what the caller allowed for.
  if (record->kind != Kind::kInteger || record->integer < 1 ||
      record->integer > limits_.maxRecord) {
    return Status::Invalid(at + "\"record\" is " +
                           (record->kind == Kind::kInteger
                                ? std::to_string(record->integer)
                                : JsonValue::KindName(record->kind)) +
                           ", not a " + format_.unit + " number from 1 to " +
                           std::to_string(limits_.maxRecord));
  }
  const int64_t r = record->integer;
  // emplace does not replace an existing entry, so it->second is still the line where the record
  // first appeared.
  if (const auto [it, fresh] = seen_.emplace(r, number); !fresh) {
    return Status::Invalid(
        at + RecordName(format_, r) + " is given twice (first on line " +
        std::to_string(it->second) + "): which of the two counts would be a guess");
  }
  RecordPatch patch;
  const JsonValue* partial = object.Find("partial");
  // Only a true boolean selects the partial path. Where "fields" is present, a "partial" of
  // another kind reaches EditsFromJson, which refuses it.
  const bool isPartial =
      partial != nullptr && partial->kind == Kind::kBool && partial->boolean;
  if (object.Find("fields") == nullptr || isPartial) {
    // A record given whole as bytes: of a format without fields, or a
    // file's trailing part of a record.
    std::vector<uint8_t> bytes;
    if (hex == nullptr || hex->kind != Kind::kString || !DecodeHex(hex->string, &bytes)) {
      return Status::Invalid(at + RecordName(format_, r) +
                             " has neither \"fields\" nor \"hex\" in hexadecimal");
    }
    const size_t size = size_t(format_.recordSize);
    // A partial record must have at least 1 byte and fewer than a full one: for records of 128
    // bytes, 1 to 127. A whole record must have exactly 128.
    if (isPartial ? (bytes.empty() || bytes.size() >= size) : bytes.size() != size) {
      return Status::Invalid(
          at + RecordName(format_, r) + " has " + Counted(int64_t(bytes.size()), "byte") +
          "; a " + (isPartial ? "partial " : "") + format_.unit + " of " + format_.name +
          " has " + (isPartial ? "fewer than " : "") + std::to_string(size));
    }
    patch.record = r;
    // The mask is sized before the bytes are moved away, since bytes.size() would no longer be the
    // count afterwards.
    patch.mask.assign(bytes.size(), 0xFF);
    patch.bytes = std::move(bytes);
  } else {
    std::vector<FieldEdit> edits;
    if (Status s = EditsFromJson(format_, object, &edits); !s.ok()) {
      return Status::Invalid(at + RecordName(format_, r) + ": " + s.message());
    }
    patch = PatchFromEdits(*format_.layout, edits, r);
  }
  input_.records.push_back(std::move(patch));
  return Status::Ok();
}

// Hands over the records in ascending order, whatever order the lines had, so that SetRecords
// finds neighbours next to each other and can write them in one run. To be called once, after the
// last line: input_ is emptied, but the numbers seen and haveFile_ stay set.
DumpInput DumpLineReader::Finish() {
  std::vector<size_t> order(input_.records.size());
  // Positions are sorted instead of the patches, and each patch is then moved once. Records 7, 2,
  // 5 give the order 1, 2, 0.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return input_.records[a].record < input_.records[b].record;
  });
  DumpInput out;
  out.countLines = input_.countLines;
  out.file = input_.file;
  for (const size_t i : order) out.records.push_back(std::move(input_.records[i]));
  input_ = DumpInput();
  return out;
}

namespace {

// Record 1 of the file at path (size bytes), read under a shared hold of the
// file; false when it cannot be had.
bool ReadFirstRecord(const std::string& path, int32_t size, std::vector<uint8_t>* bytes) {
  // A file that cannot be held, is shorter than one record or gives a short read yields false, so
  // the caller treats the value as unknown instead of using half a record.
  HeldFile file;
  if (!file.Open(path, LockMode::kShared, size).ok() || file.length() < size)
    return false;
  bytes->assign(size_t(size), 0);
  size_t got = 0;
  return file.Read(0, bytes->data(), bytes->size(), &got).ok() && got == bytes->size();
}

// The whole records of the file at path, or -1.
int64_t RecordsOf(const std::string& path, int32_t size) {
  // A trailing part of a record is not counted: 300 bytes of 128-byte records are 2. The -1 keeps
  // "unknown" apart from an empty file, which gives 0.
  HeldFile file;
  if (!file.Open(path, LockMode::kShared, size).ok()) return -1;
  return file.length() / size;
}

// The longest name the library joins to the system directory.
constexpr const char* kLongestNameJoined = "MWORK\\NETWORK.DAT";

bool SameFinding(const Finding& a, const Finding& b) {
  // Message and severity are left out, so damage of one kind in one field counts as the same even
  // when its wording changed with the value.
  return a.record == b.record && a.field == b.field && a.kind == b.kind;
}

// A failure to hold the file, saying that nothing was written.
Status NotHeld(const Status& s) {
  // Other failures pass through with their message unchanged.
  if (s.IsBusy()) return Status::Busy(s.message() + "; nothing was written");
  if (s.IsNoLocking()) return Status::NoLocking(s.message() + "; nothing was written");
  return s;
}

// The records kovra-set holds: the whole file (HeldFile), or the records
// first to last, held by a range of the open stream.
class HeldRecords {
 public:
  // Exactly one of Whole and Range is to be called, and must succeed, before length, Read and
  // Write are used; whole_ then steers each transfer to the right holder.
  HeldRecords() = default;
  ~HeldRecords() {
    // The hold is on a range of the stream, so it must go before the stream is closed. Left to its
    // own destructor it would be released after this body, when the stream is gone.
    hold_.Release();
    if (stream_ != nullptr) CloseStream(stream_);
  }
  // A copy would close the same stream a second time.
  HeldRecords(const HeldRecords&) = delete;
  HeldRecords& operator=(const HeldRecords&) = delete;

  Status Whole(const std::string& path, LockMode mode, int32_t recordSize) {
    whole_ = true;
    if (Status s = file_.Open(path, mode, recordSize); !s.ok()) return NotHeld(s);
    length_ = file_.length();
    return Status::Ok();
  }

  // Records count from 1 and last is included: records 3 to 5 of 128 bytes are 384 bytes from
  // offset 256. Other programs may go on using the rest of the file, since it is opened without
  // denying them anything.
  Status Range(const std::string& path, const std::string& shown,
               const RecordFormat& format, LockMode mode, int64_t first, int64_t last) {
    OpenFlags flags;
    flags.read = true;
    // A dry run uses a shared lock and so opens the file for reading only.
    flags.write = mode == LockMode::kExclusive;
    Status why;
    stream_ = OpenStream(path, flags, ShareMode::kDenyNone, &why);
    if (stream_ == nullptr) {
      // A null stream may come with a status that is still ok; returned as it is, it would pass
      // for success.
      return why.ok() ? Status::IoError(shown + ": cannot be opened") : why;
    }
    stream_->Locks().SetRecordSize(format.recordSize);
    const int64_t size = format.recordSize;
    const int64_t offset = (first - 1) * size;
    const int64_t length = (last - first + 1) * size;
    hold_ = HoldRange(stream_, offset, length, mode);
    if (!hold_.ok()) {
      const std::string what = shown + ": " + RecordName(format, first) +
                               (last > first ? " to " + std::to_string(last) : "");
      if (hold_.outcome() == LockOutcome::kBusy) {
        return Status::Busy(what + " kept locked by another program" +
                            DescribeHolder(stream_, offset, length, mode) +
                            "; nothing was written");
      }
      return Status::NoLocking(what + " cannot be locked; nothing was written");
    }
    // Measured once the range is held. The range may reach past the end, as with the neighbour
    // after a header file's last record, and SetRecords trims its window by this length.
    length_ = FileLength64(stream_);
    if (length_ < 0) return Status::IoError(shown + ": its length cannot be had");
    return Status::Ok();
  }

  int64_t length() const { return length_; }

  Status Read(int64_t offset, uint8_t* buffer, size_t n, size_t* got) {
    if (whole_) return file_.Read(offset, buffer, n, got);
    *got = 0;
    if (stream_->Seek(offset, kSeekSet) != 0) return Status::IoError("seek");
    const Status s = LockedTransfer(stream_, buffer, 1, n, false, got);
    // The end of the file is not an error here; the caller sees it as *got smaller than n.
    return s.IsEndOfFile() ? Status::Ok() : s;
  }

  Status Write(int64_t offset, const uint8_t* buffer, size_t n) {
    if (whole_) return file_.Write(offset, buffer, n);
    if (stream_->Seek(offset, kSeekSet) != 0) return Status::IoError("seek");
    size_t done = 0;
    // One function transfers both ways and so takes a plain pointer; the cast does not lead to a
    // write into the buffer, as the call with true sends it to the file.
    return LockedTransfer(stream_, const_cast<uint8_t*>(buffer), 1, n, true, &done);
  }

 private:
  bool whole_ = false;
  HeldFile file_;
  Stream* stream_ = nullptr;
  RangeHold hold_;
  int64_t length_ = 0;
};

// Writes are made in runs of consecutive records of about this many bytes.
constexpr size_t kWriteRun = size_t(1) << 20;

}  // namespace

// Collects what the rules need to know of other files, as it stands at this moment. What cannot be
// read stays marked as unknown, and FindRuleBreaks then skips the comparisons that need a known
// count, so a missing file does not stop the setting of another.
SetContext GatherSetContext(const Installation& site) {
  SetContext context;
  std::vector<uint8_t> record;
  if (ReadFirstRecord(JoinPath(site.systemDir, "SYSDAT1.DAT"), Sysdat1Record::kSize,
                      &record)) {
    context.nodeCount = GetInteger(record.data(), Sysdat1Record::kLayout["nodeCount"]);
  }
  context.users =
      RecordsOf(JoinPath(site.systemDir, "MWORK\\USERS.DAT"), UserRecord::kSize);
  context.whosonRecords =
      RecordsOf(JoinPath(site.systemDir, "MWORK\\WHOSON.DAT"), WhosonRecord::kSize);
  // The order of site.nodeDirs is kept, and a node is added even when its NODE.DAT cannot be read:
  // FindRuleBreaks relies on nodes[0] being the first node directory.
  for (const std::string& dir : site.nodeDirs) {
    SetContext::Node node;
    node.dir = dir;
    if (ReadFirstRecord(JoinPath(dir, "NODE.DAT"), NodeRecord::kSize, &record)) {
      node.number = GetInteger(record.data(), NodeRecord::kLayout["nodeNumber"]);
    }
    context.nodes.push_back(std::move(node));
  }
  FileId system;
  // Directories are compared by identity, not by spelling, so a different path to the same place
  // is accepted. If the identity cannot be had, checkSystemDir stays empty and the check is left
  // out.
  if (CurrentPlatform().Identify(site.systemDir, &system).ok()) {
    const std::string systemDir = site.systemDir;
    // Captures by value, because the function is called after this one has returned.
    context.checkSystemDir = [system, systemDir](const std::string& stored) -> Status {
      std::string host;
      FileId id;
      if (Status s = ResolveSystemDir(stored, &host, &id); !s.ok()) return s;
      if (!(id == system)) {
        return Status::Invalid("\"" + stored + "\" names " + host +
                               ", not the installation's system directory " + systemDir);
      }
      return Status::Ok();
    };
  }
  return context;
}

// before and after must both start at record firstRecord and have size bytes. There are two
// passes: the changed fields one by one, then damage that shows only across records. Both blame
// just what the change brought about, so a record with old damage elsewhere can still be set.
std::vector<RuleBreak> FindRuleBreaks(const RecordFormat& format,
                                      const SetContext& context, int64_t firstRecord,
                                      const uint8_t* before, const uint8_t* after,
                                      size_t size) {
  std::vector<RuleBreak> out;
  if (format.layout == nullptr || std::memcmp(before, after, size) == 0) return out;
  const Layout& layout = *format.layout;
  const size_t n = layout.size;
  const std::string_view formatName = format.name;
  auto changed = [&](size_t at, const Field& f) {
    return std::memcmp(before + at + f.offset, after + at + f.offset, f.width) != 0;
  };
  // A trailing part of a record is left out, as its fields may lie beyond the buffer.
  for (size_t at = 0; at + n <= size; at += n) {
    // With firstRecord 7 and records of 128 bytes, at 256 is record 9.
    const int64_t record = firstRecord + int64_t(at / n);
    const uint8_t* p = after + at;
    for (const Field& f : layout) {
      if (!changed(at, f)) continue;
      auto add = [&](std::string message) {
        out.push_back({record, f.name, std::move(message)});
      };
      if (Status s = CheckFieldBytes(layout, f, p); !s.ok()) add(s.message());
      // The rules below concern fields of a file's first record, the same one that
      // GatherSetContext reads.
      if (record != 1) continue;
      const std::string_view name = f.name;
      const int64_t value = f.type == FieldType::kUnsigned || f.type == FieldType::kSigned
                                ? GetInteger(p, f)
                                : 0;
      if (formatName == "node" && name == "nodeNumber") {
        // A negative nodeCount means SYSDAT1.DAT could not be read, and then no upper limit is
        // known.
        if (context.nodeCount >= 0 && (value < 1 || value > context.nodeCount)) {
          add("nodeNumber: node number " + std::to_string(value) + " is not one of the " +
              std::to_string(context.nodeCount) + " nodes of SYSDAT1.DAT's nodeCount");
        }
        // Starts at 1: nodes[0] is the node directory where PlaceInstallationFile puts NODE.DAT,
        // and its own old number must not count as a clash.
        for (size_t i = 1; i < context.nodes.size(); ++i) {
          if (context.nodes[i].number == value) {
            add("nodeNumber: node number " + std::to_string(value) +
                " is also the number of the node " + context.nodes[i].dir);
          }
        }
      } else if (formatName == "sysdat1" && name == "nodeCount") {
        // Lowering the count from 4 to 3 is reported for a node numbered 4, which would then lie
        // outside the range.
        for (const SetContext::Node& node : context.nodes) {
          if (node.number > value) {
            add("nodeCount: " + std::to_string(value) + " leaves out the node " +
                node.dir + ", number " + std::to_string(node.number));
          }
        }
        if (context.whosonRecords >= 0 && context.whosonRecords != value) {
          add("nodeCount: " + std::to_string(value) + " nodes, where WHOSON.DAT holds " +
              Counted(context.whosonRecords, "record") + ", one per node");
        }
      } else if (formatName == "sysdat2" && name == "systemDirectory" &&
                 IsTerminated(p, TextField{f.offset, f.width})) {
        const std::string stored(GetText(p, TextField{f.offset, f.width}));
        if (stored.empty()) {
          add("systemDirectory: empty, so no program finds the installation");
        } else {
          // The longest name joined decides: if that path fits, the shorter names fit as well.
          const std::string longest = JoinPath(stored, kLongestNameJoined);
          if (int64_t(longest.size()) > kMaxPath) {
            add("systemDirectory: with " + std::string(kLongestNameJoined) +
                " it makes a path of " + std::to_string(longest.size()) +
                " characters; the library takes at most " + std::to_string(kMaxPath));
          }
          if (context.checkSystemDir) {
            if (Status s = context.checkSystemDir(stored); !s.ok()) {
              add("systemDirectory: " + s.message());
            }
          }
        }
      }
    }
  }
  // Damage that lies between records: the check's own analyses, before and
  // after, the damage to blame on the change kept.
  std::vector<Finding> was, now;
  // The table is analysed only from its first record; SetRecords meets this by holding index files
  // whole.
  if (IsIndex(format) && firstRecord == 1) {
    // With the number of users unknown the largest integer stands in, so that no entry is reported
    // merely for exceeding it.
    const int64_t users = context.users < 0 ? INT64_MAX : context.users;
    was = AnalyseIndexTable(before, size, users, "").findings;
    now = AnalyseIndexTable(after, size, users, "").findings;
  } else if (IsHeader(format)) {
    // Works on a window too, since firstRecord tells where it starts; the neighbours that
    // SetRecords adds let a changed key be compared with those beside it.
    was = AnalyseHeaderKeys(before, size, "", firstRecord);
    now = AnalyseHeaderKeys(after, size, "", firstRecord);
  }
  for (const Finding& f : now) {
    if (f.severity != Severity::kDamage || f.kind == "text") continue;  // texts: above
    const Field* field = FindField(layout, f.field);
    const int64_t index = f.record - firstRecord;
    // The bounds are tested first, since changed reads both buffers at that record and a finding
    // may concern one outside them or name no field of the layout.
    const bool fieldChanged = field != nullptr && index >= 0 &&
                              size_t(index + 1) * n <= size &&
                              changed(size_t(index) * n, *field);
    const bool wasThere = std::any_of(
        was.begin(), was.end(), [&](const Finding& w) { return SameFinding(w, f); });
    // Damage present before and after in a field left alone is not blamed on this change. It is
    // kept when the field named was changed, even if it was already wrong, or when the finding is
    // new.
    if (fieldChanged || !wasThere)
      out.push_back({f.record, f.field, f.field + ": " + f.message});
  }
  return out;
}

// The order matters: hold, measure, check that each record exists, read, patch a copy, judge, and
// only then write, so a refusal leaves the file as it was. A request that changes nothing, and a
// dry run, return Ok with report->written at 0. The patches may come in any order, but ascending
// ones make the fewest writes.
Status SetRecords(const std::string& path, const std::string& shown,
                  const RecordFormat& format, const std::vector<RecordPatch>& patches,
                  const SetContext& context, const SetOptions& options,
                  SetReport* report) {
  *report = SetReport();
  // Done before the first hold is asked for.
  if (ShareLoaded == 0) DetectShare();
  const int64_t size = format.recordSize;
  const LockMode mode = options.dryRun ? LockMode::kShared : LockMode::kExclusive;
  // A range hold is used just for a single patch in a file that is not an index; an empty list
  // also goes the whole-file way, as patches.front() below needs an entry.
  const bool whole = options.wholeFile || patches.size() != 1 || IsIndex(format);
  HeldRecords held;
  int64_t first = 1, last = 1;
  if (whole) {
    if (Status s = held.Whole(path, mode, format.recordSize); !s.ok()) return s;
  } else {
    // One record, and for a header file its neighbours, whose keys its own
    // must keep in order.
    const int64_t r = patches.front().record;
    // For record 5 of a header file, records 4 to 6 are held; for record 1, records 1 and 2, as
    // there is none before it.
    first = IsHeader(format) ? std::max<int64_t>(1, r - 1) : r;
    last = IsHeader(format) ? r + 1 : r;
    if (Status s = held.Range(path, shown, format, mode, first, last); !s.ok()) return s;
  }
  const int64_t length = held.length();
  const int64_t records = length / size;
  const int64_t tail = length % size;
  report->records = records;
  // A trailing part counts as one more record here: 300 bytes of 128-byte records are 2 records
  // and a tail of 44, so last is 3.
  if (whole) last = records + (tail ? 1 : 0);
  // For a range this drops the neighbour after the last record when the file has none.
  last = std::min(last, records + (tail ? 1 : 0));

  // Every record must lie in the file as it is: kovra-set never changes a
  // file's length.
  std::vector<int64_t> beyond;
  for (const RecordPatch& p : patches) {
    // A full-size patch needs a whole record that exists. A shorter one fits only the file's
    // trailing part, and only with the same number of bytes: with a tail of 44, record 3 and 44
    // bytes.
    const bool fits = p.bytes.size() == size_t(size)
                          ? p.record <= records
                          : p.record == records + 1 && int64_t(p.bytes.size()) == tail;
    if (!fits) beyond.push_back(p.record);
  }
  if (!beyond.empty()) {
    std::string message = shown + ": holds " + Counted(records, format.unit);
    if (tail) message += " and " + Counted(tail, "byte") + " of one more";
    if (beyond.size() == 1 && patches.size() == 1 &&
        patches.front().bytes.size() == size_t(size)) {
      message += "; there is no " + RecordName(format, beyond.front());
    } else {
      message += "; the input gives " + Counted(int64_t(beyond.size()), format.unit) +
                 " it does not hold, the first " + RecordName(format, beyond.front()) +
                 " (kovra-set keeps every file's length: a file of another length is put "
                 "back whole by kovra-restore)";
    }
    return Status::Invalid(message + "; nothing was written");
  }

  const int64_t windowOffset = (first - 1) * size;
  // Ends at the file's end when the last record is a partial one: for 300 bytes and last 3 the
  // window is 300 bytes, not 384.
  const int64_t windowBytes =
      std::max<int64_t>(0, std::min(length, last * size) - windowOffset);
  std::vector<uint8_t> before(static_cast<size_t>(windowBytes), 0);
  for (int64_t at = 0; at < windowBytes;) {
    const size_t want = size_t(std::min<int64_t>(windowBytes - at, int64_t(kReadPiece)));
    size_t got = 0;
    if (Status s = held.Read(windowOffset + at, before.data() + at, want, &got);
        !s.ok()) {
      return Status::IoError(shown + ": cannot be read: " + s.message() +
                             "; nothing was written");
    }
    // The length was measured under the hold, so a short read means the file no longer matches it,
    // and patching the zeros left in the buffer would be wrong.
    if (got != want) {
      return Status::Invalid(shown +
                             ": became shorter while it was held; nothing was written");
    }
    at += int64_t(want);
  }
  // before is kept unchanged to the end: it serves the comparison, the rules and the putting back.
  std::vector<uint8_t> after = before;
  for (const RecordPatch& p : patches) {
    // Offsets in the buffers count from the window's start: record 5 in a window from record 4,
    // with 128 bytes each, is at 512 - 384 = 128.
    const int64_t at = (p.record - 1) * size - windowOffset;
    ApplyPatch(p, after.data() + at);
    std::vector<FieldChange> changes =
        ChangesOf(format, before.data() + at, after.data() + at, p.bytes.size());
    if (!changes.empty()) report->changed.push_back({p.record, std::move(changes)});
  }
  // Comes before the rules, so asking for what the file already holds is not refused.
  if (report->changed.empty()) return Status::Ok();

  std::vector<RuleBreak> breaks =
      FindRuleBreaks(format, context, first, before.data(), after.data(), before.size());
  if (!breaks.empty() && !options.force) {
    std::string message =
        shown + ": refused, since the installation's rules do not allow ";
    message += breaks.size() == 1 ? "it" : "these " + std::to_string(breaks.size());
    // At most ten breaks are spelled out; the rest are given as a number, to keep the message
    // readable.
    for (size_t i = 0; i < breaks.size() && i < 10; ++i) {
      message += "; " + RecordName(format, breaks[i].record) + ": " + breaks[i].message;
    }
    if (breaks.size() > 10)
      message += "; and " + std::to_string(breaks.size() - 10) + " more";
    return Status::Invalid(message +
                           "; nothing was written (--force writes it all the same)");
  }
  // Reached with breaks only under force; the report hands them to the caller, who can still tell
  // of them.
  report->letThrough = std::move(breaks);
  // Ends here, after the rules, so that a dry run meets the same refusals as a real one and
  // reports the same changes.
  if (options.dryRun) return Status::Ok();

  // Only the records that differ, in runs of consecutive ones.
  struct Run {
    int64_t offset;
    size_t bytes;
    int64_t records;
  };
  std::vector<Run> written;
  // Joins changed records that follow one another: 4, 5, 6 and 9 make two runs, 4 to 6 and 9
  // alone. i moves to the first record not yet written.
  for (size_t i = 0; i < report->changed.size();) {
    const int64_t r = report->changed[i].record;
    // Cut at the file's length, so that writing a trailing part of a record does not lengthen the
    // file.
    int64_t endOffset = std::min((r - 1) * size + size, length);
    size_t j = i + 1;
    // The size is tested before a record is added, so a run can exceed kWriteRun by less than one
    // record.
    while (j < report->changed.size() &&
           report->changed[j].record == report->changed[j - 1].record + 1 &&
           size_t(endOffset - (r - 1) * size) < kWriteRun) {
      endOffset = std::min(report->changed[j].record * size, length);
      ++j;
    }
    const Run run{(r - 1) * size, size_t(endOffset - (r - 1) * size), int64_t(j - i)};
    if (Status s =
            held.Write(run.offset, after.data() + (run.offset - windowOffset), run.bytes);
        !s.ok()) {
      // Put back what this run and those before it wrote, from the bytes read.
      Status undone =
          held.Write(run.offset, before.data() + (run.offset - windowOffset), run.bytes);
      // The failed run was put back first, since part of it may have reached the file. Then come
      // the runs finished earlier, until one cannot be restored.
      for (const Run& w : written) {
        if (!undone.ok()) break;
        undone = held.Write(w.offset, before.data() + (w.offset - windowOffset), w.bytes);
      }
      std::string what = shown + ": " + RecordName(format, r) +
                         " could not be written: " + s.message() + "; ";
      what += undone.ok() ? "the records written before it were put back, so the file is "
                            "as it was"
                          : "putting back the " + Counted(report->written, format.unit) +
                                " written before it failed too (" + undone.message() +
                                "): the file is part old, part new";
      // After a full return to the old bytes the count is 0 again; otherwise it keeps the records
      // written before the failure.
      report->written = undone.ok() ? 0 : report->written;
      // A full disk keeps its own status, so that the caller can tell it from other failures.
      return s.IsNoSpace() ? Status::NoSpace(what) : Status::IoError(what);
    }
    written.push_back(run);
    // Counted only after the whole run was written.
    report->written += run.records;
    i = j;
  }
  return Status::Ok();
}

// For people to read; FormatChangeJson has the form for programs. bytes must hold the field alone,
// at its full width, as ChangesOf and ApplyEdits store it.
std::string ShowFieldValue(const Field& field, const std::vector<uint8_t>& bytes) {
  switch (field.type) {
    case FieldType::kUnsigned:
    case FieldType::kSigned:
      return std::to_string(IntegerOf(field, bytes));
    case FieldType::kText: {
      std::string shown = QuotedText(TextOf(field, bytes));
      // Without this mark, text that fills the field to its last byte would look like any other.
      if (!IsTerminated(bytes.data(), TextField{0, field.width})) shown += " (no NUL)";
      return shown;
    }
    case FieldType::kFlags: {
      std::string text;
      for (const int b : SetBitsOf(bytes.data(), field.width)) {
        if (!text.empty()) text += ' ';
        text += std::to_string(b);
      }
      // An empty list would print as nothing at all, which is hard to read in "old -> new".
      return text.empty() ? "none" : text;
    }
    case FieldType::kBytes:
    case FieldType::kReserved:
      if (AllZero(bytes.data(), bytes.size())) return "all zero";
      return Hex(bytes.data(), bytes.size());
  }
  return "";
}

// A change without a field, from a format without a layout or from a partial record, is summed up
// by count and place, as the bytes may be many.
std::string FormatChange(const FieldChange& change) {
  if (change.field == nullptr) {
    size_t differ = 0, firstAt = 0;
    for (size_t i = 0; i < change.before.size() && i < change.after.size(); ++i) {
      // The count is raised only where bytes differ, and firstAt is set at the first of them. 01
      // 02 03 against 01 05 06 gives "2 of 3 differ, the first at @1".
      if (change.before[i] != change.after[i] && differ++ == 0) firstAt = i;
    }
    return "bytes: " + std::to_string(differ) + " of " +
           std::to_string(change.after.size()) + " differ, the first at @" +
           std::to_string(firstAt);
  }
  return std::string(change.field->name) + ": " +
         ShowFieldValue(*change.field, change.before) + " -> " +
         ShowFieldValue(*change.field, change.after);
}

// One JSON object per change, with integers as numbers, flags as an array of flag numbers and
// bytes as hexadecimal digits. written is passed through as the caller states it.
std::string FormatChangeJson(const FieldChange& change, const std::string& file,
                             int64_t record, bool written) {
  JsonWriter json;
  json.BeginObject();
  json.Key("file").String(file);
  json.Key("record").Int(record);
  // The field is null here, and old and new carry the bytes in full, unlike the summary
  // FormatChange gives.
  if (change.field == nullptr) {
    json.Key("field").Null();
    json.Key("type").String("bytes");
    json.Key("old").String(Hex(change.before.data(), change.before.size()));
    json.Key("new").String(Hex(change.after.data(), change.after.size()));
    json.Key("written").Bool(written);
    json.EndObject();
    return json.str();
  }
  const Field& f = *change.field;
  json.Key("field").String(f.name);
  json.Key("type").String(FieldTypeName(f.type));
  // Both sides go through the same switch, so old and new have the same JSON type and can be
  // compared directly.
  for (const bool old : {true, false}) {
    const std::vector<uint8_t>& bytes = old ? change.before : change.after;
    json.Key(old ? "old" : "new");
    switch (f.type) {
      case FieldType::kUnsigned:
      case FieldType::kSigned:
        json.Int(IntegerOf(f, bytes));
        break;
      case FieldType::kText:
        json.String(TextOf(f, bytes));
        break;
      case FieldType::kFlags:
        json.BeginArray();
        // Reserved flags appear as well, since SetBitsOf looks at the full width.
        for (const int b : SetBitsOf(bytes.data(), f.width)) json.Int(b);
        json.EndArray();
        break;
      case FieldType::kBytes:
      case FieldType::kReserved:
        json.String(Hex(bytes.data(), bytes.size()));
        break;
    }
  }
  json.Key("written").Bool(written);
  json.EndObject();
  return json.str();
}

}  // namespace kovra::tools
