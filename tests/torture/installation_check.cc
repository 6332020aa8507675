/*
 * Checks an installation's data files on disk and returns the faults found as text, so an empty
 * result means none was found. A checker loads each file whole, tests its length, then tests what
 * the records hold: reserved fields, index probes, ring positions and key order. Later checks rest
 * on earlier ones, since record counts taken from two files give the expected length of a third
 * and the number of header files to look for. The lock check comes last because it goes through
 * the paths that the loads have gathered.
 */
#include "torture/installation_check.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "kovra/installation.h"
#include "kit/file_bytes.h"

namespace kovra::torture {
namespace {

// Holds the problem list by pointer without owning it, so the list must outlive the checker. A
// fault is added to the list and checking goes on, so one run can report several.
class Checker {
 public:
  explicit Checker(Problems* problems) : problems_(problems) {}

  void Fault(const std::string& file, const std::string& what) {
    problems_->push_back(file + ": " + what);
  }

  // The file's bytes, reporting a missing file or one that is not whole
  // records of size (or, with exactRecords >= 0, not exactly that many).
  bool Load(const std::string& path, size_t size, int64_t exactRecords,
            std::vector<uint8_t>* bytes) {
    bool present = false;
    *bytes = test::ReadFileBytes(path, &present);
    if (!present) {
      Fault(path, "missing");
      return false;
    }
    // A wrong length or count is reported but still gives true, so the records that are there get
    // checked too. Callers must therefore not take the size for granted. With 2 records expected,
    // a file of two and a half gives only the length fault, because the division below drops the
    // part record.
    if (bytes->size() % size != 0) {
      Fault(path, "length " + std::to_string(bytes->size()) +
                      " is not whole records of " + std::to_string(size) + " bytes");
    }
    if (exactRecords >= 0 && int64_t(bytes->size() / size) != exactRecords) {
      Fault(path, std::to_string(bytes->size() / size) + " records, expected " +
                      std::to_string(exactRecords));
    }
    // Remembered for NoLocks; a missing file never gets here.
    files_.push_back(path);
    return true;
  }

  // Every record's reserved bytes and flags are zero, as every write leaves
  // them.
  void Reserved(const std::string& path, const Layout& layout,
                const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy(layout.size);
    // The bound leaves out a part record at the end, which Load has reported and which the copy
    // would otherwise read past.
    for (size_t at = 0; at + layout.size <= bytes.size(); at += layout.size) {
      std::memcpy(copy.data(), bytes.data() + at, layout.size);
      // Clearing a copy and comparing it with the original shows whether anything reserved was
      // set, without listing the fields here.
      ClearReservedFields(layout, copy.data());
      if (std::memcmp(copy.data(), bytes.data() + at, layout.size) != 0) {
        Fault(path, "record " + std::to_string(at / layout.size + 1) +
                        " has reserved bytes or flags set");
        return;  // one report per file is enough
      }
    }
  }

  void Index(const std::string& path) {
    std::vector<uint8_t> table;
    if (!Load(path, IndexSlot::kSize, IndexSlot::kSlots, &table)) return;
    // Load lets a table of the wrong length through, and slot() below would reach past the end of
    // a short one.
    if (table.size() != size_t(IndexSlot::kTableBytes)) return;
    // Slots are numbered from 1, so slot 1 lies at offset 0.
    auto slot = [&](int32_t n) {
      return table.data() + size_t(n - 1) * IndexSlot::kSize;
    };
    for (int32_t n = 1; n <= IndexSlot::kSlots; ++n) {
      const uint8_t* s = slot(n);
      // A zero first byte marks an empty slot, whose other bytes are not looked at.
      if (s[0] == 0) continue;
      const std::string where = "slot " + std::to_string(n);
      // Must come before GetText and the hash below, which need a name that ends inside its field.
      if (!IsTerminated(s, IndexSlot::name)) {
        Fault(path, where + ": name without its NUL");
        continue;
      }
      if (GetU16(s, IndexSlot::reserved) != 0)
        Fault(path, where + ": reserved bytes set");
      const uint16_t number = GetU16(s, IndexSlot::userNumber);
      if (number == 0 || number > kMaxUserNumber) {
        Fault(path, where + ": user number " + std::to_string(number));
      }
      // Reachable: no empty slot on the probe from the home slot to it.
      const std::string_view name = GetText(s, IndexSlot::name);
      // With home slot 7 and the name in slot 9, slots 7 and 8 must both be in use: a search that
      // stops at the first empty slot would never get to 9. A name in its home slot passes without
      // a step.
      for (int32_t at = HomeSlot(NameHash(name)); at != n; at = NextSlot(at)) {
        if (slot(at)[0] == 0) {
          Fault(path, where + ": \"" + std::string(name) +
                          "\" is cut off from its home slot by empty slot " +
                          std::to_string(at));
          break;
        }
      }
    }
  }

  void Whoson(const std::string& path, int nodes) {
    std::vector<uint8_t> bytes;
    if (!Load(path, WhosonRecord::kSize, nodes, &bytes)) return;
    Reserved(path, WhosonRecord::kLayout, bytes);
    for (size_t at = 0; at + WhosonRecord::kSize <= bytes.size();
         at += WhosonRecord::kSize) {
      const uint16_t w = GetU16(bytes.data() + at, WhosonRecord::writeIndex);
      const uint16_t r = GetU16(bytes.data() + at, WhosonRecord::readIndex);
      // Positions run from 0 to kRingSize - 1; the two may stand in any order or be equal.
      if (w >= WhosonRecord::kRingSize || r >= WhosonRecord::kRingSize) {
        Fault(path, "node " + std::to_string(at / WhosonRecord::kSize + 1) +
                        ": queue positions outside the ring");
      }
    }
  }

  void Headers(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!Load(path, MsgHeaderRecord::kSize, -1, &bytes)) return;
    const size_t count = bytes.size() / MsgHeaderRecord::kSize;
    // Starts at the second record, so a file of none or one passes.
    for (size_t r = 1; r < count; ++r) {
      const int32_t before = GetI32(bytes.data() + (r - 1) * MsgHeaderRecord::kSize,
                                    MsgHeaderRecord::headerKey);
      const int32_t key =
          GetI32(bytes.data() + r * MsgHeaderRecord::kSize, MsgHeaderRecord::headerKey);
      // Equal neighbouring keys are allowed; only a drop is a fault, and the first one ends the
      // check of this file.
      if (key < before) {
        Fault(path, "record " + std::to_string(r + 1) + ": key " + std::to_string(key) +
                        " below the key " + std::to_string(before) + " before it");
        return;
      }
    }
  }

  // No process holds a byte-range lock on any file checked.
  void NoLocks() {
    Platform& platform = PosixPlatform();
    for (const std::string& path : files_) {
      FileId id;
      if (!platform.Identify(path, &id).ok()) continue;
      std::vector<LockInfo> locks;
      if (!platform.ListLocks(id, &locks).ok()) {
        Fault(path, "its locks cannot be listed");
        continue;
      }
      for (const LockInfo& lock : locks) {
        Fault(path, "locked at " + std::to_string(lock.offset) + "+" +
                        std::to_string(lock.length) + " by process " +
                        std::to_string(lock.pid));
      }
    }
  }

 private:
  Problems* problems_;
  // Paths that Load found present, in load order.
  std::vector<std::string> files_;
};

}  // namespace

Problems CheckWholeInstallation(const std::string& root, int nodes) {
  Problems problems;
  Checker check(&problems);
  const std::string system = root + "/system";
  const std::string mwork = system + "/MWORK";
  std::vector<uint8_t> bytes;

  if (check.Load(system + "/SYSDAT1.DAT", Sysdat1Record::kSize, 1, &bytes)) {
    check.Reserved(system + "/SYSDAT1.DAT", Sysdat1Record::kLayout, bytes);
  }
  int64_t conferences = 0;
  // The count stays 0 if the file is missing; then no header files are looked for and USERS.SPM is
  // expected to be empty.
  if (check.Load(mwork + "/MCONF.DAT", 1024, -1, &bytes))
    conferences = bytes.size() / 1024;
  int64_t users = 0;
  if (check.Load(mwork + "/USERS.DAT", UserRecord::kSize, -1, &bytes)) {
    users = bytes.size() / UserRecord::kSize;
    check.Reserved(mwork + "/USERS.DAT", UserRecord::kLayout, bytes);
  }
  // One record for each pair of user and conference: 3 users and 4 conferences make 12.
  if (check.Load(mwork + "/USERS.SPM", UserConferenceRecord::kSize, users * conferences,
                 &bytes)) {
    check.Reserved(mwork + "/USERS.SPM", UserConferenceRecord::kLayout, bytes);
  }
  check.Index(mwork + "/USERS.IDX");
  check.Index(mwork + "/ALIAS.IDX");
  check.Whoson(mwork + "/WHOSON.DAT", nodes);
  for (int64_t c = 1; c <= conferences; ++c) {
    char name[32];
    // Conference 12 gives "/M0012.HDR".
    std::snprintf(name, sizeof name, "/M%04d.HDR", int(c));
    check.Headers(mwork + name);
  }
  for (int n = 1; n <= nodes; ++n) {
    const std::string node = root + "/node" + std::to_string(n);
    if (check.Load(node + "/SYSDAT2.DAT", Sysdat2Record::kSize, 1, &bytes)) {
      check.Reserved(node + "/SYSDAT2.DAT", Sysdat2Record::kLayout, bytes);
    }
    if (check.Load(node + "/NODE.DAT", NodeRecord::kSize, 1, &bytes)) {
      check.Reserved(node + "/NODE.DAT", NodeRecord::kLayout, bytes);
    }
  }
  // Has to follow the last Load, or files loaded later would go unchecked for locks.
  check.NoLocks();
  return problems;
}

}  // namespace kovra::torture
