/*
 * Reads the files of an installation one at a time and turns what is wrong with them into
 * findings. CheckFile drives the path: Open obtains the hold and the name for findings,
 * CheckLength counts the whole records, and ReadRecords hands pieces to a RecordAnalyser and then
 * to the caller's visitor. FileCheck gathers the findings in list_; damaged text becomes a finding
 * at once, while reserved fields are tallied until Finish makes notes of them. The free functions
 * at the end work on a buffer or a file already held and need no FileCheck.
 */
#include "tools/check_files.h"

#include <algorithm>
#include <climits>
#include <map>
#include <utility>

#include "kovra/core/bytes.h"
#include "kovra/core/platform.h"
#include "kovra/core/printable.h"
#include "kovra/core/share.h"
#include "kovra/formats/msg_header.h"
#include "kovra/formats/user_index.h"
#include "tools/progress.h"
#include "tools/site.h"
#include "tools/text.h"

namespace kovra::tools {
namespace {

// Reserved fields and reserved flags that are not zero, summed over all the
// records of a file; text fields without NUL, one finding each.
class RecordAnalyser {
 public:
  // Keeps a reference to format and pointers into its layout, so both must outlive the analyser. A
  // format without a layout leaves watched_ empty, and Records then does nothing.
  RecordAnalyser(const RecordFormat& format, std::string file)
      : format_(format), file_(std::move(file)) {
    if (format.layout == nullptr) return;
    // Only the fields there is something to look at, looked at by masks.
    for (const Field& field : *format.layout) {
      if (field.type == FieldType::kText || field.type == FieldType::kReserved) {
        watched_.push_back({&field, {}});
      } else if (field.type == FieldType::kFlags && field.firstReservedFlag >= 0) {
        std::vector<uint8_t> mask(field.width, 0);
        // Flag k is bit k % 8 of byte k / 8, lowest bit first. With a width of 2 and
        // firstReservedFlag 11, flags 11 to 15 set bits 3 to 7 of the second byte, giving the mask
        // 00 F8.
        for (uint32_t k = uint32_t(field.firstReservedFlag); k < field.width * 8; ++k) {
          mask[k / 8] |= uint8_t(1u << (k % 8));
        }
        watched_.push_back({&field, std::move(mask)});
      }
    }
  }

  void Records(const uint8_t* bytes, size_t size, int64_t first,
               std::vector<Finding>* out) {
    if (format_.layout == nullptr) return;
    const size_t n = format_.layout->size;
    for (size_t at = 0; at + n <= size; at += n) {
      Record(bytes + at, first + int64_t(at / n), out);
    }
  }

  // Has to follow the last Records call, since the reserved tallies reach no finding before. Notes
  // come out in the map's order, by field name.
  void Finish(std::vector<Finding>* out) {
    for (const auto& [field, seen] : reserved_) {
      out->push_back(MakeFinding(
          file_, seen.first, field, "reserved",
          seen.isFlags
              ? "reserved flags are set in " + Counted(seen.count, format_.unit) +
                    ", this the first; the library clears them when it writes"
              : "reserved bytes are not zero in " + Counted(seen.count, format_.unit) +
                    ", this the first; the library zeroes them when it writes",
          Severity::kNote));
    }
    reserved_.clear();
  }

 private:
  struct Seen {
    int64_t count = 0;
    int64_t first = 0;
    bool isFlags = false;
  };

  void Record(const uint8_t* record, int64_t number, std::vector<Finding>* out) {
    for (const auto& [fieldPointer, mask] : watched_) {
      const Field& field = *fieldPointer;
      const uint8_t* p = record + field.offset;
      if (field.type == FieldType::kText) {
        if (!IsTerminated(record, TextField{field.offset, field.width})) {
          out->push_back(MakeFinding(
              file_, number, field.name, "text",
              "no NUL within its " + std::to_string(field.width) + " bytes: \"" +
                  EscapeBytes(
                      std::string_view(reinterpret_cast<const char*>(p), field.width)) +
                  "\""));
        }
      } else if (field.type == FieldType::kReserved) {
        if (!AllZero(p, field.width)) Note(field.name, number, false);
      } else {
        for (size_t i = 0; i < mask.size(); ++i) {
          // One set bit is enough: leaving the loop here keeps a record from being counted twice
          // for the same field.
          if (p[i] & mask[i]) {
            Note(field.name, number, true);
            break;
          }
        }
      }
    }
  }

  void Note(const char* field, int64_t record, bool isFlags) {
    // The first hit creates a zeroed Seen, and its count of 0 marks that record as the first. This
    // relies on records being fed in rising order.
    Seen& seen = reserved_[field];
    if (seen.count++ == 0) seen.first = record;
    seen.isFlags = isFlags;
  }

  const RecordFormat& format_;
  std::string file_;
  // The text and reserved fields, and the flag fields with reserved flags
  // with the mask of those flags.
  std::vector<std::pair<const Field*, std::vector<uint8_t>>> watched_;
  std::map<std::string, Seen> reserved_;
};

}  // namespace

std::string FileCheck::Shown(const std::string& path) {
  std::string host;
  if (CurrentPlatform().HostPath(path, true, &host).ok()) return host;
  // An ambiguous or missing name: its directory mapped, the name as built.
  const size_t cut = path.find_last_of("\\/");
  if (cut != std::string::npos &&
      CurrentPlatform().HostPath(path.substr(0, cut), false, &host).ok()) {
    // USERS.DAT in a directory mapped to /srv/work becomes /srv/work/USERS.DAT. When the directory
    // cannot be mapped either, the path goes out as it came, so a finding still has a name.
    return host + "/" + path.substr(cut + 1);
  }
  return path;
}

bool FileCheck::RequireDirectory(const std::string& path) {
  const Status s = LocatePath(path.c_str());
  if (!s.ok()) {
    Add(Shown(path), 0, "", s.IsAmbiguous() ? "ambiguous" : "missing",
        s.IsAmbiguous()
            ? "several directories match this name ignoring case: " + s.message()
        : s.IsInvalid() ? "the directory cannot be entered: " + StatusReason(s)
                        : "the directory is missing");
    return false;
  }
  // The name is listed; what it leads to may still be no directory (a
  // file, a link loop, a link to nothing), and then every file in it would
  // read as missing.
  std::string host;
  Platform::EntryInfo info;
  Status entered = CurrentPlatform().HostPath(path, false, &host);
  if (entered.ok()) entered = CurrentPlatform().StatPath(host, true, &info);
  if (entered.ok() && info.kind == Platform::EntryKind::kDirectory) return true;
  // This text stands when both steps succeeded and the entry is of another kind, such as a plain
  // file; the branches below replace it when a step failed.
  std::string why = "is no directory";
  if (entered.IsInvalid()) {
    why = "cannot be entered: too many levels of links";
  } else if (entered.IsNotFound()) {
    why = "is a link that leads nowhere";
  } else if (!entered.ok()) {
    why = "cannot be entered: " + StatusReason(entered);
  }
  Add(Shown(path), 0, "", "missing", "the directory " + why);
  return false;
}

bool FileCheck::Open(const FileSpec& spec, LockMode mode, HeldFile* file,
                     std::string* shown) {
  // Opened first, so that a file that is there costs one mapping of its
  // path: the open tells the host path it reached. Only a failed open is
  // told apart (missing, ambiguous, unreadable) by mapping it again.
  const Status s = file->Open(spec.path, mode, spec.format->recordSize);
  if (s.ok()) {
    *shown = file->stream()->File().HostPath();
    ++filesChecked_;
    return true;
  }
  *shown = Shown(spec.path);
  const Status located = LocatePath(spec.path.c_str());
  if (located.IsNotFound()) {
    // An optional file that is absent gives false without a finding, so false alone does not mean
    // damage.
    if (spec.required) Add(*shown, 0, "", "missing", "the file is missing");
    return false;
  }
  if (located.IsAmbiguous()) {
    Add(*shown, 0, "", "ambiguous",
        "several files match this name ignoring case, and the library refuses it: " +
            located.message());
    return false;
  }
  // A file that is busy, refused, out of handles or without locking has shown nothing about its
  // contents, so it is unchecked; other failures to open it count as damage.
  const bool unchecked =
      s.IsBusy() || s.IsPermissionDenied() || s.IsNoHandles() || s.IsNoLocking();
  Add(*shown, 0, "", "unreadable", "cannot be checked: " + s.message(),
      unchecked ? Severity::kUnchecked : Severity::kDamage);
  return false;
}

int64_t FileCheck::CheckLength(const HeldFile& file, const FileSpec& spec,
                               const std::string& shown) {
  // Used as a divisor, so recordSize must not be zero. With 128-byte records a 300-byte file has 2
  // whole records and 44 bytes over, and the finding names record 3, the one cut short.
  const int64_t size = spec.format->recordSize;
  const int64_t records = file.length() / size;
  const int64_t rest = file.length() % size;
  if (rest != 0) {
    Add(shown, records + 1, "", "length",
        "the file ends " + Counted(rest, "byte") + " into this " + spec.format->unit +
            ": its length, " + Counted(file.length(), "byte") +
            ", is not a whole number of " + std::to_string(size) + "-byte " +
            spec.format->unit + "s");
  }
  if (records < spec.minRecords) {
    Add(shown, 0, "", "length",
        "holds " + Counted(records, spec.format->unit) + "; it needs at least " +
            std::to_string(spec.minRecords));
  }
  return records;
}

bool FileCheck::ReadPiece(HeldFile& file, const std::string& shown, int64_t offset,
                          uint8_t* buffer, size_t n) {
  size_t got = 0;
  const Status s = file.Read(offset, buffer, n, &got);
  // The length was known before the read, so fewer bytes with an ok status mean that the file
  // shrank in the meantime.
  if (s.ok() && got == n) return true;
  Add(shown, 0, "", "unreadable",
      "cannot be read to its end: " + (s.ok() ? "it became shorter" : s.message()),
      Severity::kUnchecked);
  return false;
}

bool FileCheck::ReadRecords(HeldFile& file, const FileSpec& spec,
                            const std::string& shown, const PieceVisit& visit) {
  const size_t size = size_t(spec.format->recordSize);
  // Cuts off a partial last record, so visit gets whole records only. An empty file does not enter
  // the loop and counts as read.
  const int64_t length = file.length() - file.length() % int64_t(size);
  // The buffer is the largest multiple of the record size within kReadPiece. When a record is
  // bigger than kReadPiece the division gives 0, and max makes room for one record.
  std::vector<uint8_t> buffer(std::max(size, kReadPiece / size * size));
  const std::string what = shown.substr(shown.find_last_of('/') + 1);
  for (int64_t at = 0; at < length;) {
    const size_t want = size_t(std::min<int64_t>(length - at, int64_t(buffer.size())));
    if (!ReadPiece(file, shown, at, buffer.data(), want)) return false;
    // Records count from 1: with 128-byte records, the piece at offset 1280 would begin with
    // record 11.
    visit(buffer.data(), want, at / int64_t(size) + 1);
    at += int64_t(want);
    if (progress_) progress_(what, at, length);
  }
  return true;
}

int64_t FileCheck::CheckFile(const FileSpec& spec, const FileVisit& visit) {
  HeldFile file;
  std::string shown;
  if (!Open(spec, LockMode::kShared, &file, &shown)) return -1;
  const int64_t records = CheckLength(file, spec, shown);
  RecordAnalyser analyser(*spec.format, shown);
  std::vector<Finding> found;
  const bool read =
      ReadRecords(file, spec, shown, [&](const uint8_t* p, size_t n, int64_t first) {
        analyser.Records(p, n, first, &found);
        visit(p, n, first, shown);
      });
  // Runs after a failed read too, so what was seen in the pieces before the failure is still
  // reported, although the result is then -1.
  analyser.Finish(&found);
  list_.AddAll(std::move(found));
  return read ? records : -1;
}
int64_t FileCheck::CheckFile(const FileSpec& spec) {
  return CheckFile(spec, [](const uint8_t*, size_t, int64_t, const std::string&) {});
}

Status ReadIndexTable(HeldFile& file, const std::string& shown,
                      const ProgressFunction& progress, std::vector<uint8_t>* table) {
  const int64_t tableBytes = IndexSlot::kTableBytes;
  // The table takes the file's size when that is less than a full table, and bytes past
  // kTableBytes are not read. A caller recognises a short index by table->size().
  table->assign(size_t(std::min(file.length(), tableBytes)), 0);
  for (size_t at = 0; at < table->size();) {
    const size_t want = std::min(kReadPiece, table->size() - at);
    size_t got = 0;
    const Status s = file.Read(int64_t(at), table->data() + at, want, &got);
    if (!s.ok()) return s;
    if (got != want) return Status::IoError("it became shorter");
    at += want;
    if (progress) progress(ProgressLabel(shown), int64_t(at), tableBytes);
  }
  return Status::Ok();
}

std::vector<Finding> AnalyseRecords(const RecordFormat& format, const uint8_t* bytes,
                                    size_t size, const std::string& file,
                                    int64_t firstRecord) {
  std::vector<Finding> found;
  // The tallies last for this call alone, so a file split over several calls gets its reserved
  // notes once per call.
  RecordAnalyser analyser(format, file);
  analyser.Records(bytes, size, firstRecord, &found);
  analyser.Finish(&found);
  return found;
}

// previousKey lets a caller that reads in pieces join them, by passing the last key of one piece
// along with the next. Neighbours are compared and equal keys pass. Keys 5, 9, 7, 8 give one
// finding, at record 3, because 7 then becomes the key to compare with.
std::vector<Finding> AnalyseHeaderKeys(const uint8_t* bytes, size_t size,
                                       const std::string& file, int64_t firstRecord,
                                       int32_t previousKey) {
  std::vector<Finding> found;
  const size_t n = MsgHeaderRecord::kSize;
  for (size_t at = 0; at + n <= size; at += n) {
    const int32_t key = GetI32(bytes + at, MsgHeaderRecord::headerKey);
    const int64_t record = firstRecord + int64_t(at / n);
    // Record 1 has no record before it, so whatever previousKey holds is ignored there.
    if (key < previousKey && record > 1) {
      found.push_back(MakeFinding(
          file, record, "headerKey", "key-order",
          "key " + std::to_string(key) + " is below the key " +
              std::to_string(previousKey) +
              " of the record before it: the binary search can miss records"));
    }
    previousKey = key;
  }
  return found;
}

}  // namespace kovra::tools
