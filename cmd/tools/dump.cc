/*
 * Turns the records of a data file into text or JSON, guided by the field table of the file's
 * format. DumpFile drives the work: it reads a piece of whole records into a buffer under a shared
 * lock, lets the lock go, then skips, counts or renders each record and hands the result to sink.
 * DumpRecord renders one record, field by field when the format has a layout and the record is
 * complete, otherwise as raw bytes. FieldText and FieldJson are parallel switches over FieldType,
 * so a new type needs a case in both. Apart from DumpFile, the functions work only on the bytes
 * and values passed to them.
 */
#include "tools/dump.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kovra/core/bytes.h"
#include "kovra/core/layout.h"
#include "kovra/core/printable.h"
#include "kovra/core/share.h"
#include "tools/held_file.h"
#include "tools/json_writer.h"
#include "tools/text.h"

namespace kovra::tools {
namespace {

// Pieces of about this size are read under one hold.
constexpr size_t kPiece = size_t(64) << 10;


// Bits are numbered from the lowest bit of the first byte upwards: the bytes 05 80 give 0, 2 and
// 15. The range runs from `from` up to but not including `to`; a negative `to` means the whole
// width.
std::vector<int> SetBits(const uint8_t* p, uint32_t width, int from = 0, int to = -1) {
  std::vector<int> bits;
  const int end = to < 0 ? int(width * 8) : to;
  for (int k = from; k < end; ++k) {
    if ((p[k / 8] >> (k % 8)) & 1) bits.push_back(k);
  }
  return bits;
}

std::string BitList(const std::vector<int>& bits) {
  std::string text;
  for (const int b : bits) {
    if (!text.empty()) text += ' ';
    text += std::to_string(b);
  }
  return text;
}

// Lines of 16 bytes in hexadecimal with their printable ASCII, offsets from
// base; a line equal to the one before it is shown once as "*".
std::string HexLines(const uint8_t* p, size_t n, size_t base, const std::string& indent) {
  std::string out;
  bool starred = false;
  for (size_t at = 0; at < n; at += 16) {
    const size_t len = std::min<size_t>(16, n - at);
    // Compares with the 16 bytes just before, not with the last line printed, so a run of equal
    // lines yields a single star. A short last line is never starred.
    if (at >= 16 && len == 16 && std::equal(p + at, p + at + 16, p + at - 16)) {
      if (!starred) out += indent + "*\n";
      starred = true;
      continue;
    }
    starred = false;
    char head[24];
    std::snprintf(head, sizeof head, "%06zx ", base + at);
    std::string line = indent + head;
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (i < len) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02x", p[at + i]);
        line += byte;
        ascii += (p[at + i] >= 0x20 && p[at + i] <= 0x7E) ? char(p[at + i]) : '.';
      } else {
        // Fills the place of a missing byte, three characters like " %02x", so that the ASCII
        // column of a short last line stays aligned.
        line += "   ";
      }
    }
    out += line + "  |" + ascii + "|\n";
  }
  return out;
}

// The decoded text comes first; the raw bytes follow only when the text is not plain printable
// ASCII, since decoding and escaping may then hide what is stored. A field without its NUL is
// reported too.
std::string TextValue(const uint8_t* record, const Field& f) {
  const TextField field{f.offset, f.width};
  const std::string_view text = GetText(record, field);
  // Built by appending: GCC 12 warns falsely at -O3 on "literal" + string.
  // Code page 437 keeps 0x00 to 0x7F as ASCII, so a stored name may decode
  // to an escape sequence.
  std::string value = "\"";
  value += EscapeControls(Cp437ToUtf8(text));
  value += '"';
  if (!IsPrintableAscii(text)) value += " (bytes \"" + EscapeBytes(text) + "\")";
  if (!IsTerminated(record, field)) {
    value += " (no NUL within " + std::to_string(f.width) + " bytes)";
  }
  return value;
}

void FieldText(const uint8_t* record, const Field& f, std::string* out) {
  char head[64];
  std::snprintf(head, sizeof head, "  @%-5u %-22s ", unsigned(f.offset), f.name);
  const uint8_t* p = record + f.offset;
  const std::string indent(10, ' ');
  *out += head;
  switch (f.type) {
    case FieldType::kUnsigned:
    case FieldType::kSigned:
      *out += std::to_string(GetInteger(record, f)) + "\n";
      break;
    case FieldType::kText:
      *out += TextValue(record, f) + "\n";
      break;
    case FieldType::kFlags: {
      const std::vector<int> bits = SetBits(p, f.width);
      *out += bits.empty() ? "no flag set" : "flags set: " + BitList(bits);
      // A negative firstReservedFlag means the format reserves no flags. Reserved flags that are
      // set appear twice, in the full list and in this warning.
      if (f.firstReservedFlag >= 0) {
        const std::vector<int> reserved = SetBits(p, f.width, f.firstReservedFlag);
        if (!reserved.empty()) *out += " (RESERVED flags set: " + BitList(reserved) + ")";
      }
      *out += "\n";
      break;
    }
    case FieldType::kBytes:
      if (AllZero(p, f.width)) {
        *out += std::to_string(f.width) + " bytes, all zero\n";
      } else {
        *out += std::to_string(f.width) + " bytes:\n" +
                HexLines(p, f.width, f.offset, indent);
      }
      break;
    case FieldType::kReserved:
      if (AllZero(p, f.width)) {
        *out += "reserved, zero\n";
      } else {
        // `set` counts the nonzero bytes, and `first` is taken only while that count is still 0.
        // For 00 00 07 01 at offset 40, set becomes 2 and first 2, so the text names @42.
        size_t set = 0, first = f.width;
        for (size_t i = 0; i < f.width; ++i) {
          if (p[i] != 0 && set++ == 0) first = i;
        }
        *out += "RESERVED BUT NOT ZERO: " + std::to_string(set) + " of " +
                std::to_string(f.width) + " bytes set, the first at @" +
                std::to_string(f.offset + first) + ":\n" +
                HexLines(p, f.width, f.offset, indent);
      }
      break;
  }
}

void FieldJson(const uint8_t* record, const Field& f, JsonWriter* json) {
  const uint8_t* p = record + f.offset;
  json->Key(f.name).BeginObject();
  json->Key("offset").Int(f.offset);
  json->Key("width").Int(f.width);
  json->Key("type").String(FieldTypeName(f.type));
  switch (f.type) {
    case FieldType::kUnsigned:
    case FieldType::kSigned:
      json->Key("value").Int(GetInteger(record, f));
      break;
    case FieldType::kText: {
      const TextField field{f.offset, f.width};
      json->Key("value").String(Cp437ToUtf8(GetText(record, field)));
      json->Key("terminated").Bool(IsTerminated(record, field));
      json->Key("hex").String(Hex(p, f.width));
      break;
    }
    case FieldType::kFlags:
      json->Key("value").BeginArray();
      for (const int b : SetBits(p, f.width)) json->Int(b);
      json->EndArray();
      // Here the reserved list is written even when it is empty, so its presence depends on the
      // format alone; the text form mentions it only when a reserved flag is set.
      if (f.firstReservedFlag >= 0) {
        json->Key("reservedFlags").BeginArray();
        for (const int b : SetBits(p, f.width, f.firstReservedFlag)) json->Int(b);
        json->EndArray();
      }
      json->Key("hex").String(Hex(p, f.width));
      break;
    case FieldType::kBytes:
      json->Key("zero").Bool(AllZero(p, f.width));
      json->Key("hex").String(Hex(p, f.width));
      break;
    case FieldType::kReserved: {
      const bool zero = AllZero(p, f.width);
      json->Key("zero").Bool(zero);
      // The bytes are left out when all are zero, as width and zero already tell them; a reader
      // must not expect hex on every reserved field.
      if (!zero) json->Key("hex").String(Hex(p, f.width));
      break;
    }
  }
  json->EndObject();
}

// Every JSON line of a dump begins by naming its file, format and unit.
void BeginDumpLine(JsonWriter& json, const RecordFormat& format, const std::string& file) {
  // The object is left open: the caller adds its own members and must call EndObject.
  json.BeginObject();
  json.Key("file").String(file);
  json.Key("format").String(format.name);
  json.Key("unit").String(format.unit);
}

}  // namespace

// For a slot, only the first byte decides: 00 41 42 counts as empty here although data follows.
// DumpFile therefore uses this rule just for skipEmpty and tests all bytes when it counts. Size 0
// is answered first, so bytes[0] is never read from nothing.
bool IsEmptyRecord(const RecordFormat& format, const uint8_t* bytes, size_t size) {
  if (size == 0) return true;
  if (format.layout != nullptr && std::string_view(format.unit) == "slot") {
    return bytes[0] == 0;
  }
  return AllZero(bytes, size);
}

bool CountsEmptyRecords(const RecordFormat& format) {
  return format.layout != nullptr && std::string_view(format.name) == "index";
}

std::string DumpEmptyCount(const RecordFormat& format, const std::string& file,
                           int64_t empty, int64_t first, int64_t last,
                           const DumpOptions& options) {
  if (options.json) {
    JsonWriter json;
    BeginDumpLine(json, format, file);
    json.Key("empty").Int(empty);
    json.Key("first").Int(first);
    json.Key("last").Int(last);
    json.EndObject();
    return json.str() + "\n";
  }
  // Both ends are included: records 5 to 8 make 4 looked at.
  const int64_t looked = last - first + 1;
  const std::string unit = format.unit;
  return EscapeControls(file) + ": " + std::to_string(empty) + " of " +
         Counted(looked, unit) +
         " empty (every byte zero), not shown; --all shows " +
         (empty == 1 ? "it" : "them") + "\n";
}

std::string DumpRecord(const RecordFormat& format, const uint8_t* bytes, size_t size,
                       int64_t record, const std::string& file,
                       const DumpOptions& options) {
  const size_t recordSize = size_t(format.recordSize);
  const bool partial = size < recordSize;
  // Fields of a partial record are not decoded, because their offsets could lie beyond the bytes
  // given.
  const bool fields = format.layout != nullptr && !partial;
  // Records are numbered from 1: with 128-byte records, record 3 starts at 256.
  const int64_t offset = (record - 1) * int64_t(recordSize);
  if (options.json) {
    JsonWriter json;
    BeginDumpLine(json, format, file);
    json.Key("record").Int(record);
    json.Key("offset").Int(offset);
    json.Key("size").Int(int64_t(size));
    json.Key("partial").Bool(partial);
    if (fields) {
      json.Key("fields").BeginObject();
      for (const Field& f : *format.layout) FieldJson(bytes, f, &json);
      json.EndObject();
    } else {
      json.Key("hex").String(Hex(bytes, size));
    }
    json.EndObject();
    return json.str() + "\n";
  }
  std::string out = EscapeControls(file) + ", " + format.unit + " " + std::to_string(record) +
                    " at offset " + std::to_string(offset) + " (" + format.name + ", " +
                    Counted(int64_t(size), "byte");
  if (partial) {
    out += "; PARTIAL: the file ends " + Counted(int64_t(size), "byte") + " into this " +
           format.unit + " of " + std::to_string(recordSize);
  }
  out += ")\n";
  if (fields) {
    for (const Field& f : *format.layout) FieldText(bytes, f, &out);
  } else if (AllZero(bytes, size)) {
    out += size == 1 ? std::string("  the byte is zero\n")
                     : "  all " + std::to_string(size) + " bytes zero\n";
  } else {
    out += HexLines(bytes, size, 0, "  ");
  }
  return out;
}

Status DumpFile(const std::string& path, const std::string& shown,
                const RecordFormat& format, int64_t first, int64_t last,
                const DumpOptions& options,
                const std::function<void(const std::string&)>& sink,
                const ProgressFunction& progress, int64_t* records) {
  *records = 0;
  if (ShareLoaded == 0) DetectShare();
  Status why;
  Stream* stream = ShareOpen(path.c_str(), "rb", ShareMode::kDenyNone, &why);
  if (stream == nullptr) return why;
  // Closes the stream on every return below. The lock hold lives in an inner scope, so it is gone
  // before the stream closes.
  struct Closer {
    Stream* s;
    ~Closer() { CloseStream(s); }
  } closer{stream};
  stream->Locks().SetRecordSize(format.recordSize);
  const int64_t length = FileLength64(stream);
  if (length < 0) return Status::IoError(shown + ": its length cannot be had");
  const int64_t size = format.recordSize;
  *records = length / size;
  // With 300 bytes and 128-byte records, *records is 2 but all is 3: the trailing 44 bytes can be
  // asked for as record 3, and only first = 4 or more is refused.
  const int64_t all = (length + size - 1) / size;  // a partial record counted
  if (length == 0) {  // nothing to show, which is no error
    if (!options.json) sink(EscapeControls(shown) + ": empty, no " + format.unit + "s\n");
    return Status::Ok();
  }
  if (first > all) {
    return Status::Invalid(shown + ": holds " + Counted(*records, format.unit) +
                           "; there is no " + format.unit + " " + std::to_string(first));
  }
  last = std::min(last, all);
  // 128-byte records go 512 to a piece; a record larger than kPiece would give 0, so at least one
  // is read.
  const int64_t perPiece = std::max<int64_t>(1, int64_t(kPiece) / size);
  // skipEmpty switches counting off, and it also wins over all, which the skip test in the loop
  // does not look at.
  const bool countEmpty = !options.all && !options.skipEmpty && CountsEmptyRecords(format);
  int64_t empty = 0, seen = first - 1;
  std::vector<uint8_t> buffer;
  for (int64_t r = first; r <= last;) {
    const int64_t count = std::min(perPiece, last - r + 1);
    const int64_t offset = (r - 1) * size;
    // Cuts the last piece at the end of the file when it finishes with a partial record: 3 records
    // of 128 bytes in a 300-byte file read 300 bytes, not 384.
    const int64_t bytes = std::min(count * size, length - offset);
    buffer.resize(size_t(bytes));
    size_t got = 0;
    {
      // The hold ends with this block, while buffer and got outlive it for the rendering below.
      // Calling sink inside the block would keep the range locked during output.
      const RangeHold hold = HoldRange(stream, offset, bytes, LockMode::kShared);
      if (!hold.ok()) {
        const std::string range = DescribeRange(offset, bytes, format.recordSize);
        if (hold.outcome() == LockOutcome::kBusy) {
          return Status::Busy(shown + ": " + range + " kept locked by another program" +
                              DescribeHolder(stream, offset, bytes, LockMode::kShared));
        }
        return Status::NoLocking(shown + ": " + range + " cannot be locked");
      }
      if (stream->Seek(offset, kSeekSet) != 0) return Status::IoError(shown + ": seek");
      // Items of one byte make got a byte count, so a short read can be measured exactly. End of
      // file is no failure here: the file may have shrunk since its length was taken, and what did
      // arrive is still shown.
      const Status s =
          LockedTransfer(stream, buffer.data(), 1, size_t(bytes), false, &got);
      if (!s.ok() && !s.IsEndOfFile()) return s;
    }
    for (int64_t i = 0; i < count && int64_t(i * size) < int64_t(got); ++i) {
      const size_t n = size_t(std::min<int64_t>(size, int64_t(got) - i * size));
      const uint8_t* p = buffer.data() + i * size;
      // Advances for skipped and counted records too, so the closing count covers exactly the
      // records examined, even when the file turned out shorter than last.
      seen = r + i;
      // Only complete records may be left out; a trailing partial one is shown even if all its
      // bytes are zero.
      if (options.skipEmpty && n == size_t(size) && IsEmptyRecord(format, p, n)) continue;
      if (countEmpty && n == size_t(size) && AllZero(p, n)) {
        ++empty;
        continue;
      }
      sink(DumpRecord(format, p, n, r + i, shown, options));
    }
    if (int64_t(got) < bytes) break;  // the file became shorter meanwhile
    r += count;
    // r has already moved past the piece, so r - first is the number of records done. A piece cut
    // short does not get here.
    if (progress) progress(shown, r - first, last - first + 1);
  }
  if (empty > 0) sink(DumpEmptyCount(format, shown, empty, first, seen, options));
  return Status::Ok();
}

}  // namespace kovra::tools
