#include "set.h"

#include <algorithm>
#include <cstring>

#include "core/ascii.h"
#include "core/bytes.h"
#include "core/printable.h"
#include "core/share.h"
#include "held_file.h"
#include "json_writer.h"
#include "text.h"
#include "text/cp437.h"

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


void IntegerRange(const Field& f, int64_t* low, int64_t* high) {
  const int bits = int(f.width) * 8;
  if (f.type == FieldType::kSigned) {
    *low = -(int64_t(1) << (bits - 1));
    *high = (int64_t(1) << (bits - 1)) - 1;
  } else {
    *low = 0;
    *high = (int64_t(1) << bits) - 1;
  }
}

Status CheckInteger(const Field& f, int64_t value, const std::string& shown,
                    FieldEdit* edit) {
  int64_t low = 0, high = 0;
  IntegerRange(f, &low, &high);
  if (value < low || value > high) {
    return Status::Invalid(std::string(f.name) + " takes " + std::to_string(low) + " to " +
                           std::to_string(high) + " (" +
                           (f.type == FieldType::kSigned ? "signed" : "unsigned") + ", " +
                           std::to_string(f.width * 8) + " bits), not " + shown);
  }
  edit->kind = FieldEdit::Kind::kInteger;
  edit->integer = value;
  return Status::Ok();
}

// A whole decimal integer: one sign at most, digits, nothing else.
bool ParseDecimal(std::string_view text, int64_t* value) {
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  if (at == text.size()) return false;
  int64_t v = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    if (v > (INT64_MAX - 9) / 10) return false;  // far beyond every field
    v = v * 10 + (text[at] - '0');
  }
  *value = negative ? -v : v;
  return true;
}

Status CheckText(const Field& f, std::string_view utf8, FieldEdit* edit) {
  std::string encoded;
  if (Status s = Utf8ToCp437(utf8, &encoded); !s.ok()) {
    return Status::Invalid(std::string(f.name) + ": " + s.message());
  }
  if (encoded.find('\0') != std::string::npos) {
    return Status::Invalid(std::string(f.name) + ": a text cannot hold a NUL");
  }
  if (encoded.size() >= f.width) {
    return Status::Invalid(std::string(f.name) + " holds at most " +
                           std::to_string(f.width - 1) +
                           " characters (its width is " + std::to_string(f.width) +
                           " with the NUL); the text given has " +
                           std::to_string(encoded.size()));
  }
  edit->kind = FieldEdit::Kind::kText;
  edit->text = std::move(encoded);
  return Status::Ok();
}

Status CheckFlag(const Field& f, int64_t flag, bool allowReserved) {
  const int64_t count = int64_t(f.width) * 8;
  if (flag < 0 || flag >= count) {
    return Status::Invalid(std::string(f.name) + " has flags 0 to " +
                           std::to_string(count - 1) + ", not " + std::to_string(flag));
  }
  if (!allowReserved && f.firstReservedFlag >= 0 && flag >= f.firstReservedFlag) {
    return Status::Invalid("flag " + std::to_string(flag) + " of " + f.name +
                           " is reserved (flags " + std::to_string(f.firstReservedFlag) +
                           " to " + std::to_string(count - 1) +
                           " are zeroed in every write)");
  }
  return Status::Ok();
}

Status ParseFlags(const Field& f, std::string_view value, FieldEdit* edit) {
  std::vector<std::string> items;
  std::string item;
  for (const char c : std::string(value) + ",") {
    if (c == ',' || c == ' ') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  size_t changes = 0;
  for (const std::string& i : items) changes += (i[0] == '+' || i[0] == '-') ? 1 : 0;
  if (changes != 0 && changes != items.size()) {
    return Status::Invalid(std::string(f.name) +
                           ": either the flags to set (\"0,3\") or changes (\"+3,-5\"), "
                           "not both");
  }
  edit->kind = changes ? FieldEdit::Kind::kFlagChange : FieldEdit::Kind::kFlagSet;
  for (const std::string& i : items) {
    const bool change = i[0] == '+' || i[0] == '-';
    const std::string digits = change ? i.substr(1) : i;
    int64_t flag = 0;
    if (digits.empty() || digits[0] == '+' || digits[0] == '-' ||
        !ParseDecimal(digits, &flag)) {
      return Status::Invalid(std::string(f.name) + ": \"" + EscapeControls(i) +
                             "\" is not a flag number");
    }
    if (Status s = CheckFlag(f, flag, false); !s.ok()) return s;
    (change && i[0] == '-' ? edit->clearFlags : edit->setFlags).push_back(int(flag));
  }
  return Status::Ok();
}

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

Status ParseExactBytes(const Field& f, std::string_view hex, FieldEdit* edit) {
  if (!DecodeHex(hex, &edit->bytes) || edit->bytes.size() != f.width) {
    return Status::Invalid(std::string(f.name) + " takes its " + std::to_string(f.width) +
                           " bytes as " + std::to_string(f.width * 2) +
                           " hexadecimal digits");
  }
  edit->kind = FieldEdit::Kind::kExact;
  return Status::Ok();
}

const Field* FindField(const Layout& layout, std::string_view name) {
  for (const Field& f : layout) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

Status UnknownField(const Layout& layout, std::string_view name) {
  return Status::Invalid(std::string(layout.name) + " records have no field \"" +
                         EscapeControls(name) + "\" (kovra-dump shows their names)");
}

std::vector<int> SetBitsOf(const uint8_t* p, uint32_t width) {
  std::vector<int> bits;
  for (int k = 0; k < int(width * 8); ++k) {
    if ((p[k / 8] >> (k % 8)) & 1) bits.push_back(k);
  }
  return bits;
}

int64_t IntegerOf(const Field& f, const std::vector<uint8_t>& bytes) {
  Field at = f;
  at.offset = 0;
  return GetInteger(bytes.data(), at);
}

std::string TextOf(const Field& f, const std::vector<uint8_t>& bytes) {
  return ::kovra::Cp437ToUtf8(GetText(bytes.data(), TextField{0, f.width}));
}

const char* kNames[] = {"USERS.DAT", "USERS.SPM", "USERS.SPF", "USERS.IDX",
                        "ALIAS.IDX", "MCONF.DAT", "NETWORK.DAT", "FAREA.DAT",
                        "WHOSON.DAT"};

}  // namespace

Status PlaceRecordFile(const Installation& site, std::string_view name, std::string* path,
                       const RecordFormat** format) {
  std::string upper;
  for (const char c : name) upper += c == '/' ? '\\' : AsciiUpper(c);
  std::string dir, leaf = upper;
  if (const size_t cut = upper.find('\\'); cut != std::string::npos) {
    dir = upper.substr(0, cut);
    leaf = upper.substr(cut + 1);
  }
  const bool mworkName =
      IsHeaderFileName(leaf) ||
      std::any_of(std::begin(kNames), std::end(kNames),
                  [&](const char* n) { return leaf == n; });
  std::string place;
  if (dir.empty() && leaf == "SYSDAT1.DAT") {
    place = JoinPath(site.systemDir, leaf);
  } else if (dir.empty() && (leaf == "SYSDAT2.DAT" || leaf == "NODE.DAT")) {
    place = JoinPath(site.nodeDirs.front(), leaf);
  } else if ((dir.empty() || dir == "MWORK") && mworkName) {
    place = JoinPath(site.systemDir, "MWORK\\" + leaf);
  } else if ((dir.empty() && leaf == "DOORS.TMP") ||
             (dir == "NWORK" && !leaf.empty() && leaf.find('\\') == std::string::npos)) {
    place = JoinPath(site.nodeDirs.front(), "NWORK\\" + leaf);
  } else {
    return Status::Invalid(EscapeControls(name) +
                           ": not a file of the installation (SYSDAT1.DAT, SYSDAT2.DAT, "
                           "NODE.DAT, USERS.DAT, MWORK\\USERS.IDX, M0001.HDR, ...)");
  }
  const RecordFormat& f = FormatOfFile(place);
  if (f.layout == nullptr) {
    return Status::Invalid(EscapeControls(name) +
                           ": its records have no fields the library reads (it only "
                           "moves them); kovra-set changes fields");
  }
  *path = place;
  *format = &f;
  return Status::Ok();
}

Status ParseAssignment(const Layout& layout, std::string_view assignment,
                       FieldEdit* edit) {
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Status::Invalid(QuotedText(assignment) + " is not FIELD=VALUE");
  }
  const std::string_view name = assignment.substr(0, eq);
  const std::string_view value = assignment.substr(eq + 1);
  const Field* f = FindField(layout, name);
  if (f == nullptr) return UnknownField(layout, name);
  *edit = FieldEdit();
  edit->field = f;
  switch (f->type) {
    case FieldType::kUnsigned:
    case FieldType::kSigned: {
      int64_t v = 0;
      if (!ParseDecimal(value, &v)) {
        return Status::Invalid(std::string(f->name) + " takes a decimal number, not \"" +
                               EscapeControls(value) + "\"");
      }
      return CheckInteger(*f, v, std::string(value), edit);
    }
    case FieldType::kText:
      return CheckText(*f, value, edit);
    case FieldType::kFlags:
      return ParseFlags(*f, value, edit);
    case FieldType::kBytes:
      return ParseExactBytes(*f, value, edit);
    case FieldType::kReserved:
      break;
  }
  return Status::Invalid(std::string(f->name) +
                         " is reserved: every write zeroes it, so it cannot be set");
}

Status EditsFromJson(const RecordFormat& format, const JsonValue& object,
                     std::vector<FieldEdit>* edits) {
  using Kind = JsonValue::Kind;
  if (object.kind != Kind::kObject) {
    return Status::Invalid("the input is not an object of kovra-dump --json");
  }
  if (const JsonValue* f = object.Find("format");
      f != nullptr && (f->kind != Kind::kString || f->string != format.name)) {
    return Status::Invalid("the input is a record of format " +
                           (f->kind == Kind::kString ? QuotedText(f->string)
                                                     : std::string("(unnamed)")) +
                           ", not " + format.name);
  }
  if (const JsonValue* p = object.Find("partial");
      p != nullptr && !(p->kind == Kind::kBool && !p->boolean)) {
    return Status::Invalid("the input is a partial record, which has no fields");
  }
  const JsonValue* fields = object.Find("fields");
  if (fields == nullptr || fields->kind != Kind::kObject) {
    return Status::Invalid("the input has no \"fields\" object");
  }
  std::vector<FieldEdit> out;
  for (const auto& [name, member] : fields->members) {
    const Field* f = FindField(*format.layout, name);
    if (f == nullptr) return UnknownField(*format.layout, name);
    if (member.kind != Kind::kObject) {
      return Status::Invalid(std::string(f->name) + ": not an object");
    }
    const JsonValue* type = member.Find("type");
    const JsonValue* offset = member.Find("offset");
    const JsonValue* width = member.Find("width");
    if ((type && (type->kind != Kind::kString || type->string != FieldTypeName(f->type))) ||
        (offset && (offset->kind != Kind::kInteger || offset->integer != f->offset)) ||
        (width && (width->kind != Kind::kInteger || width->integer != f->width))) {
      return Status::Invalid(std::string(f->name) + ": the input's offset, width or type " +
                             "differ from the format's (" + FieldTypeName(f->type) + " at " +
                             std::to_string(f->offset) + ", " + std::to_string(f->width) +
                             " bytes)");
    }
    if (f->type == FieldType::kReserved) continue;
    const JsonValue* value = member.Find("value");
    const JsonValue* hex = member.Find("hex");
    FieldEdit edit;
    edit.field = f;
    auto expect = [&](const JsonValue* v, Kind kind, const char* what) -> Status {
      if (v == nullptr) return Status::Invalid(std::string(f->name) + ": no \"" + what + "\"");
      if (v->kind != kind) {
        return Status::Invalid(std::string(f->name) + ": \"" + what + "\" is " +
                               JsonValue::KindName(v->kind) + ", not " +
                               JsonValue::KindName(kind));
      }
      return Status::Ok();
    };
    // The bytes of "hex", when it is well-formed and as wide as the field.
    std::vector<uint8_t> exact;
    const bool haveExact = hex != nullptr && hex->kind == Kind::kString &&
                           DecodeHex(hex->string, &exact) && exact.size() == f->width;
    switch (f->type) {
      case FieldType::kUnsigned:
      case FieldType::kSigned:
        if (Status s = expect(value, Kind::kInteger, "value"); !s.ok()) return s;
        if (Status s = CheckInteger(*f, value->integer, std::to_string(value->integer),
                                    &edit);
            !s.ok()) {
          return s;
        }
        break;
      case FieldType::kText:
        if (Status s = expect(value, Kind::kString, "value"); !s.ok()) return s;
        if (Status s = CheckText(*f, value->string, &edit); !s.ok()) return s;
        if (haveExact && IsTerminated(exact.data(), TextField{0, f->width}) &&
            GetText(exact.data(), TextField{0, f->width}) == edit.text) {
          edit.kind = FieldEdit::Kind::kExact;
          edit.bytes = exact;
        }
        break;
      case FieldType::kFlags: {
        if (Status s = expect(value, Kind::kArray, "value"); !s.ok()) return s;
        edit.kind = FieldEdit::Kind::kFlagSet;
        for (const JsonValue& item : value->items) {
          if (item.kind != Kind::kInteger) {
            return Status::Invalid(std::string(f->name) + ": a flag is not an integer");
          }
          // Reserved flags a dump shows are taken and then zeroed like the
          // rest of the reserved bits.
          if (Status s = CheckFlag(*f, item.integer, true); !s.ok()) return s;
          edit.setFlags.push_back(int(item.integer));
        }
        std::vector<int> wanted = edit.setFlags;
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        if (haveExact && SetBitsOf(exact.data(), f->width) == wanted) {
          edit.kind = FieldEdit::Kind::kExact;
          edit.bytes = exact;
        }
        break;
      }
      case FieldType::kBytes:
        if (Status s = expect(hex, Kind::kString, "hex"); !s.ok()) return s;
        if (Status s = ParseExactBytes(*f, hex->string, &edit); !s.ok()) return s;
        break;
      case FieldType::kReserved:
        break;
    }
    out.push_back(std::move(edit));
  }
  *edits = std::move(out);
  return Status::Ok();
}

void ApplyEdits(const Layout& layout, const std::vector<FieldEdit>& edits,
                uint8_t* record, std::vector<FieldChange>* changes) {
  const std::vector<uint8_t> before(record, record + layout.size);
  for (const FieldEdit& e : edits) {
    const Field& f = *e.field;
    uint8_t* p = record + f.offset;
    switch (e.kind) {
      case FieldEdit::Kind::kInteger:
        PutInteger(record, f, uint64_t(e.integer));
        break;
      case FieldEdit::Kind::kText:
        (void)PutText(record, TextField{f.offset, f.width}, e.text);
        break;
      case FieldEdit::Kind::kExact:
        std::memcpy(p, e.bytes.data(), std::min<size_t>(e.bytes.size(), f.width));
        break;
      case FieldEdit::Kind::kFlagSet:
        std::memset(p, 0, f.width);
        [[fallthrough]];
      case FieldEdit::Kind::kFlagChange:
        for (const int k : e.setFlags) p[k / 8] |= uint8_t(1u << (k % 8));
        for (const int k : e.clearFlags) p[k / 8] &= uint8_t(~(1u << (k % 8)));
        break;
    }
  }
  ClearReservedFields(layout, record);
  changes->clear();
  for (const Field& f : layout) {
    if (std::memcmp(before.data() + f.offset, record + f.offset, f.width) != 0) {
      changes->push_back({&f,
                          {before.begin() + f.offset, before.begin() + f.offset + f.width},
                          {record + f.offset, record + f.offset + f.width}});
    }
  }
}

Status SetRecord(const std::string& path, const std::string& shown,
                 const RecordFormat& format, int64_t record,
                 const std::vector<FieldEdit>& edits, bool dryRun,
                 std::vector<FieldChange>* changes) {
  changes->clear();
  if (ShareLoaded == 0) DetectShare();
  OpenFlags flags;
  flags.read = true;
  flags.write = !dryRun;
  Status why;
  Stream* stream = OpenStream(path, flags, ShareMode::kDenyNone, &why);
  if (stream == nullptr) return why.ok() ? Status::IoError(shown + ": cannot be opened") : why;
  struct Closer {
    Stream* s;
    ~Closer() { CloseStream(s); }
  } closer{stream};
  stream->Locks().SetRecordSize(format.recordSize);
  const int64_t size = format.recordSize;
  const int64_t length = FileLength64(stream);
  if (length < 0) return Status::IoError(shown + ": its length cannot be had");
  if (record < 1 || record > length / size) {
    const int64_t records = length / size;
    return Status::Invalid(shown + ": holds " + Counted(records, format.unit) +
                           "; there is no " + format.unit + " " + std::to_string(record));
  }
  const int64_t offset = (record - 1) * size;
  const LockMode mode = dryRun ? LockMode::kShared : LockMode::kExclusive;
  const RangeHold hold = HoldRange(stream, offset, size, mode);
  if (!hold.ok()) {
    if (hold.outcome() == LockOutcome::kBusy) {
      return Status::Busy(shown + ": " + format.unit + " " + std::to_string(record) +
                          " kept locked by another program" +
                          DescribeHolder(stream, offset, size, mode) +
                          "; nothing was written");
    }
    return Status::NoLocking(shown + ": " + format.unit + " " + std::to_string(record) +
                             " cannot be locked; nothing was written");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t items = 0;
  if (stream->Seek(offset, kSeekSet) != 0) return Status::IoError(shown + ": seek");
  if (Status s = LockedTransfer(stream, bytes.data(), bytes.size(), 1, false, &items);
      !s.ok() || items != 1) {
    return s.ok() || s.IsEndOfFile()
               ? Status::Invalid(shown + ": became shorter than " + format.unit + " " +
                                 std::to_string(record))
               : s;
  }
  ApplyEdits(*format.layout, edits, bytes.data(), changes);
  if (dryRun || changes->empty()) return Status::Ok();
  if (stream->Seek(offset, kSeekSet) != 0) return Status::IoError(shown + ": seek");
  if (Status s = LockedTransfer(stream, bytes.data(), bytes.size(), 1, true, &items);
      !s.ok()) {
    const std::string what = shown + ": " + format.unit + " " + std::to_string(record) +
                             " could not be written: " + s.message();
    return s.IsNoSpace() ? Status::NoSpace(what) : Status::IoError(what);
  }
  return Status::Ok();
}

Status ReadInputFile(const std::string& path, size_t limit, std::string* text) {
  OpenFlags flags;
  flags.read = true;
  std::unique_ptr<PlatformFile> file;
  if (Status s = CurrentPlatform().Open(path, flags, ShareMode::kDenyNone, &file); !s.ok()) {
    return s;
  }
  int64_t size = 0;
  if (Status s = file->Size(&size); !s.ok()) return s;
  if (size < 0 || uint64_t(size) > limit) {
    return Status::Invalid(path + ": longer than the " + std::to_string(limit) +
                           " bytes read");
  }
  std::string all(size_t(size), '\0');
  size_t done = 0;
  if (Status s = file->ReadAt(0, all.data(), all.size(), &done); !s.ok()) return s;
  all.resize(done);
  *text = std::move(all);
  return Status::Ok();
}

std::string ShowFieldValue(const Field& field, const std::vector<uint8_t>& bytes) {
  switch (field.type) {
    case FieldType::kUnsigned:
    case FieldType::kSigned:
      return std::to_string(IntegerOf(field, bytes));
    case FieldType::kText:
      return QuotedText(TextOf(field, bytes));
    case FieldType::kFlags: {
      std::string text;
      for (const int b : SetBitsOf(bytes.data(), field.width)) {
        if (!text.empty()) text += ' ';
        text += std::to_string(b);
      }
      return text.empty() ? "none" : text;
    }
    case FieldType::kBytes:
    case FieldType::kReserved:
      if (AllZero(bytes.data(), bytes.size())) return "all zero";
      return Hex(bytes.data(), bytes.size());
  }
  return "";
}

std::string FormatChange(const FieldChange& change) {
  std::string line = std::string(change.field->name) + ": " +
                     ShowFieldValue(*change.field, change.before) + " -> " +
                     ShowFieldValue(*change.field, change.after);
  if (change.field->type == FieldType::kReserved) line += " (reserved: zeroed in every write)";
  return line;
}

std::string FormatChangeJson(const FieldChange& change, const std::string& file,
                             int64_t record, bool written) {
  const Field& f = *change.field;
  JsonWriter json;
  json.BeginObject();
  json.Key("file").String(file);
  json.Key("record").Int(record);
  json.Key("field").String(f.name);
  json.Key("type").String(FieldTypeName(f.type));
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
