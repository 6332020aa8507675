#include "check.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>

#include "core/bytes.h"
#include "core/data_file.h"
#include "core/locks.h"
#include "core/share.h"
#include "formats/msg_header.h"
#include "formats/node.h"
#include "formats/sysdat1.h"
#include "formats/sysdat2.h"
#include "formats/user_index.h"
#include "formats/users.h"
#include "formats/whoson.h"
#include "held_file.h"
#include "index_check.h"
#include "progress.h"
#include "site.h"
#include "text.h"

namespace kovra::tools {
namespace {

// The longest name the library joins to the system directory.
constexpr const char* kLongestSystemName = "MWORK\\NETWORK.DAT";

// Reserved fields and reserved flags that are not zero, summed over all the
// records of a file; text fields without NUL, one finding each.
class RecordAnalyser {
 public:
  RecordAnalyser(const RecordFormat& format, std::string file)
      : format_(format), file_(std::move(file)) {
    if (format.layout == nullptr) return;
    // Only the fields there is something to look at, looked at by masks.
    for (const Field& field : *format.layout) {
      if (field.type == FieldType::kText || field.type == FieldType::kReserved) {
        watched_.push_back({&field, {}});
      } else if (field.type == FieldType::kFlags && field.firstReservedFlag >= 0) {
        std::vector<uint8_t> mask(field.width, 0);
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
          if (p[i] & mask[i]) {
            Note(field.name, number, true);
            break;
          }
        }
      }
    }
  }

  void Note(const char* field, int64_t record, bool isFlags) {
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

// How one file of the installation is looked for, opened and read.
struct FileSpec {
  std::string path;  // as the library would build it
  const RecordFormat* format;
  bool required = true;
  int64_t minRecords = 0;
};

class Checker {
 public:
  Checker(std::string systemDir, std::vector<std::string> nodeDirs,
          const CheckOptions& options)
      : systemDir_(std::move(systemDir)),
        nodeDirs_(std::move(nodeDirs)),
        options_(options),
        list_(options.maxPerKind) {}

  CheckReport Run() {
    if (ShareLoaded == 0) DetectShare();
    CheckSystem();
    for (const std::string& node : nodeDirs_) CheckNode(node);
    if (nodeCount_ >= 0 && int64_t(nodeDirs_.size()) < nodeCount_) {
      Add(Shown(JoinPath(systemDir_, "SYSDAT1.DAT")), 1, "nodeCount", "node-count",
          "nodeCount is " + std::to_string(nodeCount_) +
              "; node directories found: " + std::to_string(nodeDirs_.size()) +
              " (name the others with --node to check them too)",
          Severity::kNote);
    }
    report_.findings = list_.Take();
    report_.nodeCount = nodeCount_;
    report_.users = users_;
    report_.conferences = conferences_;
    return std::move(report_);
  }

 private:
  // The host path of an installation path, or the path itself when it names
  // nothing that can be mapped.
  static std::string Shown(const std::string& path) {
    std::string host;
    if (CurrentPlatform().HostPath(path, true, &host).ok()) return host;
    // An ambiguous or missing name: its directory mapped, the name as built.
    const size_t cut = path.find_last_of("\\/");
    if (cut != std::string::npos &&
        CurrentPlatform().HostPath(path.substr(0, cut), false, &host).ok()) {
      return host + "/" + path.substr(cut + 1);
    }
    return path;
  }

  void Add(Finding f) { list_.Add(std::move(f)); }
  void Add(const std::string& file, int64_t record, const char* field, const char* kind,
           std::string message, Severity severity = Severity::kDamage) {
    Add(MakeFinding(file, record, field, kind, std::move(message), severity));
  }

  // Whether the directory path is there and can be entered; a finding when
  // it is not.
  bool RequireDirectory(const std::string& path) {
    const Status s = LocatePath(path.c_str());
    if (!s.ok()) {
      Add(Shown(path), 0, "", s.IsAmbiguous() ? "ambiguous" : "missing",
          s.IsAmbiguous()
              ? "several directories match this name ignoring case: " + s.message()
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

  // Opens and holds the file of spec (shared, or exclusive for a repair);
  // false, with the finding made, when that cannot be done. *shown gets the
  // file's name for findings.
  bool Open(const FileSpec& spec, LockMode mode, HeldFile* file, std::string* shown) {
    *shown = Shown(spec.path);
    const Status located = LocatePath(spec.path.c_str());
    if (located.IsNotFound()) {
      if (spec.required) Add(*shown, 0, "", "missing", "the file is missing");
      return false;
    }
    if (located.IsAmbiguous()) {
      Add(*shown, 0, "", "ambiguous",
          "several files match this name ignoring case, and the library refuses it: " +
              located.message());
      return false;
    }
    const Status s = file->Open(spec.path, mode, spec.format->recordSize);
    if (!s.ok()) {
      const bool unchecked =
          s.IsBusy() || s.IsPermissionDenied() || s.IsNoHandles() || s.IsNoLocking();
      Add(*shown, 0, "", "unreadable", "cannot be checked: " + s.message(),
          unchecked ? Severity::kUnchecked : Severity::kDamage);
      return false;
    }
    ++report_.filesChecked;
    return true;
  }

  // The whole-records check of an open file; returns the number of whole
  // records.
  int64_t CheckLength(const HeldFile& file, const FileSpec& spec,
                      const std::string& shown) {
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

  // Reads n bytes at offset of the held file into buffer; false, with the
  // finding made, when not all of them can be had.
  bool ReadPiece(HeldFile& file, const std::string& shown, int64_t offset,
                 uint8_t* buffer, size_t n) {
    size_t got = 0;
    const Status s = file.Read(offset, buffer, n, &got);
    if (s.ok() && got == n) return true;
    Add(shown, 0, "", "unreadable",
        "cannot be read to its end: " + (s.ok() ? "it became shorter" : s.message()),
        Severity::kUnchecked);
    return false;
  }

  // Reads every whole record of the file, in pieces inside its hold, giving
  // each piece to visit(bytes, size, firstRecord).
  template <class Visit>
  bool ReadRecords(HeldFile& file, const FileSpec& spec, const std::string& shown,
                   Visit visit) {
    const size_t size = size_t(spec.format->recordSize);
    const int64_t length = file.length() - file.length() % int64_t(size);
    std::vector<uint8_t> buffer(std::max(size, kReadPiece / size * size));
    const std::string what = shown.substr(shown.find_last_of('/') + 1);
    for (int64_t at = 0; at < length;) {
      const size_t want = size_t(std::min<int64_t>(length - at, int64_t(buffer.size())));
      if (!ReadPiece(file, shown, at, buffer.data(), want)) return false;
      visit(buffer.data(), want, at / int64_t(size) + 1);
      at += int64_t(want);
      if (options_.progress) options_.progress(what, at, length);
    }
    return true;
  }

  // Opens, holds, checks the length of and analyses the records of a file;
  // visit gets the pieces as ReadRecords gives them. Returns the number of
  // whole records, or -1 when the file could not be checked.
  template <class Visit>
  int64_t CheckFile(const FileSpec& spec, Visit visit) {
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
    analyser.Finish(&found);
    list_.AddAll(std::move(found));
    return read ? records : -1;
  }
  int64_t CheckFile(const FileSpec& spec) {
    return CheckFile(spec, [](const uint8_t*, size_t, int64_t, const std::string&) {});
  }

  std::string Mwork(const char* name) const {
    return JoinPath(systemDir_, std::string("MWORK\\") + name);
  }

  void CheckSystem() {
    // SYSDAT1.DAT: the system record, and the node count in it.
    CheckFile({JoinPath(systemDir_, "SYSDAT1.DAT"), FindFormat("sysdat1"), true, 1},
              [&](const uint8_t* p, size_t, int64_t first, const std::string&) {
                if (first == 1) {
                  nodeCount_ = GetInteger(p, Sysdat1Record::kLayout["nodeCount"]);
                }
              });
    if (!RequireDirectory(JoinPath(systemDir_, "MWORK"))) return;

    conferences_ = CheckFile({Mwork("MCONF.DAT"), FindFormat("mconf")});
    if (conferences_ > INT16_MAX) {
      Add(Shown(Mwork("MCONF.DAT")), 0, "", "conference-count",
          "holds " + std::to_string(conferences_) +
              " conferences; conference numbers are 16-bit, at most 32767");
    }
    CheckFile({Mwork("NETWORK.DAT"), FindFormat("network")});
    CheckFile({Mwork("FAREA.DAT"), FindFormat("farea")});
    CheckFile({Mwork("USERS.SPF"), FindFormat("spf")});
    users_ = CheckFile({Mwork("USERS.DAT"), FindFormat("users")});
    if (users_ > kMaxUserNumber) {
      Add(Shown(Mwork("USERS.DAT")), kMaxUserNumber + 1, "", "length",
          "holds " + std::to_string(users_) + " users; user numbers end at " +
              std::to_string(kMaxUserNumber));
    }
    const int64_t rows = CheckFile({Mwork("USERS.SPM"), FindFormat("users.spm")});
    if (rows >= 0 && users_ >= 0 && conferences_ >= 0 &&
        rows != users_ * int64_t(int16_t(conferences_))) {
      const int64_t perUser = int16_t(conferences_);
      std::string message =
          "holds " + Counted(rows, "record") + "; " + Counted(users_, "user") + " of " +
          Counted(perUser, "conference") + " need " + std::to_string(users_ * perUser);
      if (perUser > 0 && rows < users_ * perUser) {
        message += ": the rows from user " + std::to_string(rows / perUser + 1) +
                   " on are missing, and counter updates skip those users";
      }
      Add(Shown(Mwork("USERS.SPM")), 0, "", "length", std::move(message));
    }
    CheckIndexes();
    CheckWhoson();
    CheckHeaders();
  }

  // Both indexes, and the aliases that another user's name hides.
  void CheckIndexes() {
    std::vector<uint8_t> names, aliases;
    const bool haveNames = CheckIndex("USERS.IDX", &names);
    const bool haveAliases = CheckIndex("ALIAS.IDX", &aliases);
    if (!haveNames || !haveAliases) return;
    list_.AddAll(AnalyseShadowedAliases(names.data(), names.size(), aliases.data(),
                                        aliases.size(), Shown(Mwork("ALIAS.IDX"))));
  }

  // Checks (and mends) one index; *table gets its slots as they are after.
  // The check is read-only in any case, so that a repair that cannot be made
  // still reports all the damage a check reports.
  bool CheckIndex(const char* name, std::vector<uint8_t>* tableOut) {
    const FileSpec spec{Mwork(name), FindFormat("index")};
    std::vector<uint8_t> table;
    std::string shown;
    {
      HeldFile file;
      if (!Open(spec, LockMode::kShared, &file, &shown)) return false;
      CheckIndexLength(file, shown);
      if (!ReadTable(file, shown, &table)) return false;
    }
    const int64_t users = users_ < 0 ? INT64_MAX : users_;
    std::vector<Finding> found =
        AnalyseIndexTable(table.data(), table.size(), users, shown).findings;
    const bool mendable =
        std::any_of(found.begin(), found.end(), [](const Finding& f) { return f.repairable; });
    if (options_.repair && mendable && table.size() == size_t(IndexSlot::kTableBytes)) {
      Mend(spec, shown, &table, &found);
    }
    list_.AddAll(std::move(found));
    *tableOut = std::move(table);
    return true;
  }

  void CheckIndexLength(const HeldFile& file, const std::string& shown) {
    const int64_t tableBytes = IndexSlot::kTableBytes;
    if (file.length() == tableBytes) return;
    const int64_t slots = file.length() / int64_t(IndexSlot::kSize);
    std::string message =
        "holds " + std::to_string(file.length()) + " bytes, " + Counted(slots, "slot");
    if (file.length() % int64_t(IndexSlot::kSize) != 0) message += " and a part";
    message += "; an index is exactly " + std::to_string(IndexSlot::kSlots) + " slots (" +
               std::to_string(tableBytes) + " bytes)";
    if (file.length() < tableBytes) {
      message +=
          ": lookups take the missing slots as empty and may miss names, "
          "and inserts and renames refuse the file";
    }
    Add(shown, 0, "", "length", std::move(message));
  }

  // The table's bytes (at most a whole table) from the held file.
  bool ReadTable(HeldFile& file, const std::string& shown,
                 std::vector<uint8_t>* table) {
    const int64_t tableBytes = IndexSlot::kTableBytes;
    table->assign(size_t(std::min(file.length(), tableBytes)), 0);
    for (size_t at = 0; at < table->size();) {
      const size_t want = std::min(kReadPiece, table->size() - at);
      if (!ReadPiece(file, shown, int64_t(at), table->data() + at, want)) return false;
      at += want;
      if (options_.progress) options_.progress(ProgressLabel(shown), int64_t(at), tableBytes);
    }
    return true;
  }

  // Mends the index under an exclusive hold, from its state then (another
  // node may have written since it was checked). *found becomes what is
  // found after; when the index cannot be held for writing, *found stays as
  // checked and a note says why nothing was mended.
  void Mend(const FileSpec& spec, const std::string& shown,
            std::vector<uint8_t>* table, std::vector<Finding>* found) {
    auto notMended = [&](const std::string& why) {
      found->push_back(MakeFinding(shown, 0, "", "repair",
                                   "not repaired: " + why + "; the damage found is left",
                                   Severity::kNote));
    };
    HeldFile file;
    const Status s = file.Open(spec.path, LockMode::kExclusive, spec.format->recordSize);
    if (!s.ok()) {
      if (s.IsPermissionDenied()) {
        return notMended("repairing needs write access: " + s.message());
      }
      if (s.IsBusy()) {
        return notMended("another program kept the file locked for the whole wait: " +
                         s.message());
      }
      return notMended("it cannot be held for writing: " + s.message());
    }
    if (file.length() != IndexSlot::kTableBytes) {
      return notMended("its length changed since it was checked");
    }
    std::vector<uint8_t> now;
    {
      // A failure here is told by the note; the file was read whole before.
      FindingList errors;
      std::swap(errors, list_);
      const bool read = ReadTable(file, shown, &now);
      std::swap(errors, list_);
      if (!read) return notMended("it could not be read again to be mended");
    }
    Status written;
    std::vector<Finding> changes = RepairIndexTable(
        &now, shown,
        [&](int32_t slot, const uint8_t* bytes) {
          return file.Write(int64_t(slot - 1) * int64_t(IndexSlot::kSize), bytes,
                            IndexSlot::kSize);
        },
        &written);
    const int64_t users = users_ < 0 ? INT64_MAX : users_;
    std::vector<Finding> after =
        AnalyseIndexTable(now.data(), now.size(), users, shown).findings;
    if (!written.ok()) {
      after.push_back(MakeFinding(shown, 0, "", "unreadable",
                                  "the repair stopped: " + written.message()));
    }
    changes.insert(changes.end(), std::make_move_iterator(after.begin()),
                   std::make_move_iterator(after.end()));
    *found = std::move(changes);
    *table = std::move(now);
  }

  void CheckWhoson() {
    const int64_t records = CheckFile(
        {Mwork("WHOSON.DAT"), FindFormat("whoson")},
        [&](const uint8_t* p, size_t n, int64_t first, const std::string& shown) {
          for (size_t at = 0; at + WhosonRecord::kSize <= n; at += WhosonRecord::kSize) {
            const int64_t record = first + int64_t(at / WhosonRecord::kSize);
            for (const char* field : {"writeIndex", "readIndex"}) {
              const int64_t position = GetInteger(p + at, WhosonRecord::kLayout[field]);
              if (position >= WhosonRecord::kRingSize) {
                Add(shown, record, field, "queue-position",
                    std::to_string(position) +
                        " lies outside the ring of positions 0 to 1023: the queue reads "
                        "as empty and the next put starts it afresh");
              }
            }
          }
        });
    if (records >= 0 && nodeCount_ >= 0 && records != nodeCount_) {
      Add(Shown(Mwork("WHOSON.DAT")), 0, "", "node-count",
          "holds " + Counted(records, "record") + " for the " +
              Counted(nodeCount_, "node") +
              " of SYSDAT1.DAT's nodeCount: one "
              "record per node is needed");
    }
  }

  void CheckHeaders() {
    std::vector<int64_t> numbers;
    for (int64_t c = 1; c <= conferences_ && c <= INT16_MAX; ++c) numbers.push_back(c);
    // Header files in MWORK beyond the conferences are checked too.
    std::string mwork;
    if (CurrentPlatform().HostPath(JoinPath(systemDir_, "MWORK"), false, &mwork).ok()) {
      HeadersBeyond(mwork, &numbers);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (const int64_t c : numbers) {
      const std::string name = "MWORK\\" + HeaderName(c);
      const bool inRange = c >= 1 && c <= conferences_;
      int32_t previous = INT32_MIN;
      const int64_t records = CheckFile(
          {JoinPath(systemDir_, name), FindFormat("header"), true},
          [&](const uint8_t* p, size_t n, int64_t first, const std::string& shown) {
            list_.AddAll(AnalyseHeaderKeys(p, n, shown, first, previous));
            if (n >= MsgHeaderRecord::kSize) {
              const size_t last =
                  (n / MsgHeaderRecord::kSize - 1) * MsgHeaderRecord::kSize;
              previous = GetI32(p + last, MsgHeaderRecord::headerKey);
            }
          });
      if (records >= 0 && !inRange && conferences_ >= 0) {  // else MCONF.DAT unchecked
        Add(Shown(JoinPath(systemDir_, name)), 0, "", "conference-count",
            "belongs to conference " + std::to_string(c) + ", and MCONF.DAT holds " +
                Counted(std::max<int64_t>(conferences_, 0), "conference"),
            Severity::kNote);
      }
    }
  }

  // The conferences beyond those of MCONF.DAT whose header files MWORK (a
  // host path) lists. A listed name only tells the number: the file checked
  // is the one the library reaches by the name it makes for that conference,
  // and a header file listed under another name (M00012.HDR) is noted, as no
  // program reads it.
  void HeadersBeyond(const std::string& mwork, std::vector<int64_t>* numbers) {
    std::unique_ptr<Platform::Directory> dir;
    std::vector<Platform::DirEntry> entries;
    Status s = CurrentPlatform().OpenDirectory(mwork, &dir);
    if (s.ok()) s = CurrentPlatform().ListDirectory(*dir, &entries);
    if (!s.ok()) {
      Add(mwork, 0, "", "unreadable",
          "cannot be listed, so header files beyond the conferences of MCONF.DAT are "
          "not checked: " +
              s.message(),
          Severity::kUnchecked);
      return;
    }
    for (const Platform::DirEntry& entry : entries) {
      int64_t c = 0;
      if (!IsHeaderFileName(entry.name, &c) || (c >= 1 && c <= conferences_) ||
          c > INT32_MAX) {
        continue;
      }
      if (!SameName(entry.name, HeaderName(c))) {
        Add(mwork + "/" + entry.name, 0, "", "unreachable",
            "the library names the header file of conference " + std::to_string(c) +
                " " + HeaderName(c) + ", so no program reads this one",
            Severity::kNote);
        continue;
      }
      numbers->push_back(c);
    }
  }

  static std::string HeaderName(int64_t conference) {
    char name[32];
    std::snprintf(name, sizeof name, "M%04lld.HDR", static_cast<long long>(conference));
    return name;
  }

  void CheckNode(const std::string& node) {
    CheckSysdat2(node);
    CheckFile({JoinPath(node, "NODE.DAT"), FindFormat("node"), true, 1},
              [&](const uint8_t* p, size_t, int64_t first, const std::string& shown) {
                if (first != 1) return;
                const int64_t number = GetInteger(p, NodeRecord::kLayout["nodeNumber"]);
                if (nodeCount_ >= 0 && (number < 1 || number > nodeCount_)) {
                  Add(shown, 1, "nodeNumber", "node-number",
                      "node number " + std::to_string(number) + " is not one of the " +
                          Counted(nodeCount_, "node") + " of SYSDAT1.DAT's nodeCount");
                }
                const auto other = numberOwners_.find(number);
                if (other != numberOwners_.end()) {
                  Add(shown, 1, "nodeNumber", "node-number",
                      "node number " + std::to_string(number) +
                          " is also the number of " + other->second);
                } else {
                  numberOwners_[number] = shown;
                }
              });
    if (RequireDirectory(JoinPath(node, "NWORK"))) {
      CheckFile({JoinPath(node, "NWORK\\DOORS.TMP"), FindFormat("doors"), false});
    }
  }

  void CheckSysdat2(const std::string& node) {
    const std::string path = JoinPath(node, "SYSDAT2.DAT");
    std::string stored;
    bool terminated = false;
    const int64_t records =
        CheckFile({path, FindFormat("sysdat2"), true, 1},
                  [&](const uint8_t* p, size_t, int64_t first, const std::string&) {
                    if (first != 1) return;
                    terminated = IsTerminated(p, Sysdat2Record::systemDirectory);
                    stored = std::string(GetText(p, Sysdat2Record::systemDirectory));
                  });
    if (records < 1 || !terminated) return;  // the record analysis told of the NUL
    const std::string shown = Shown(path);
    auto bad = [&](std::string message, Severity severity = Severity::kDamage) {
      Add(shown, 1, "systemDirectory", "system-directory", std::move(message), severity);
    };
    if (stored.empty()) return bad("the system directory is empty");
    const std::string longest = JoinPath(stored, kLongestSystemName);
    if (int64_t(longest.size()) > kMaxPath) {
      bad("\"" + stored + "\" with " + kLongestSystemName + " makes a path of " +
          std::to_string(longest.size()) + " characters; the library takes at most " +
          std::to_string(kMaxPath));
    }
    const bool absolute =
        stored[0] == '\\' || stored[0] == '/' || (stored.size() >= 2 && stored[1] == ':');
    if (!absolute) {
      bad("\"" + stored +
              "\" is relative: programs find it only when started in the "
              "right working directory",
          Severity::kNote);
    }
    if (!options_.resolveSystemDir) return;
    std::string host;
    FileId id, checked;
    const Status resolved = ResolveSystemDir(stored, &host, &id);
    if (!resolved.ok()) return bad(resolved.message());
    if (!CurrentPlatform().Identify(systemDir_, &checked).ok() || !(checked == id)) {
      bad("names " + stored + " (" + host + "), not the system directory checked, " +
          Shown(systemDir_));
    }
  }

  const std::string systemDir_;
  const std::vector<std::string> nodeDirs_;
  const CheckOptions& options_;
  FindingList list_;
  CheckReport report_;
  int64_t nodeCount_ = -1;
  int64_t users_ = -1;
  int64_t conferences_ = -1;
  std::map<int64_t, std::string> numberOwners_;
};

}  // namespace

bool CheckReport::Clean() const {
  for (const Finding& f : findings) {
    if (f.severity != Severity::kNote && !f.repaired) return false;
  }
  return true;
}

int CheckReport::Count(Severity severity, bool repaired) const {
  int n = 0;
  for (const Finding& f : findings) {
    if (f.severity == severity && f.repaired == repaired) ++n;
  }
  return n;
}

CheckReport CheckInstallation(const std::string& systemDir,
                              const std::vector<std::string>& nodeDirs,
                              const CheckOptions& options) {
  return Checker(systemDir, nodeDirs, options).Run();
}

std::vector<Finding> AnalyseRecords(const RecordFormat& format, const uint8_t* bytes,
                                    size_t size, const std::string& file,
                                    int64_t firstRecord) {
  std::vector<Finding> found;
  RecordAnalyser analyser(format, file);
  analyser.Records(bytes, size, firstRecord, &found);
  analyser.Finish(&found);
  return found;
}

std::vector<Finding> AnalyseHeaderKeys(const uint8_t* bytes, size_t size,
                                       const std::string& file, int64_t firstRecord,
                                       int32_t previousKey) {
  std::vector<Finding> found;
  const size_t n = MsgHeaderRecord::kSize;
  for (size_t at = 0; at + n <= size; at += n) {
    const int32_t key = GetI32(bytes + at, MsgHeaderRecord::headerKey);
    const int64_t record = firstRecord + int64_t(at / n);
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

CheckReport CheckCopiedTree(const std::string& reach, const std::string& shown,
                            const std::string& systemPlace,
                            const std::vector<std::string>& nodePlaces,
                            const ProgressFunction& progress) {
  auto under = [&](const std::string& place) {
    return place == "." ? reach : reach + "/" + place;
  };
  std::vector<std::string> nodes;
  for (const std::string& place : nodePlaces) nodes.push_back(under(place));
  CheckOptions options;
  options.resolveSystemDir = false;
  options.progress = progress;
  CheckReport report = CheckInstallation(under(systemPlace), nodes, options);
  auto rename = [&](std::string* text) {
    for (size_t at = text->find(reach); at != std::string::npos;
         at = text->find(reach, at + shown.size())) {
      text->replace(at, reach.size(), shown);
    }
  };
  for (Finding& f : report.findings) {
    rename(&f.file);
    rename(&f.message);
  }
  return report;
}

}  // namespace kovra::tools
