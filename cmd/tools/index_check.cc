#include "tools/index_check.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "kovra/core/ascii.h"
#include "kovra/core/bytes.h"
#include "kovra/formats/user_index.h"
#include "tools/text.h"

namespace kovra::tools {
namespace {

constexpr int32_t kSlots = IndexSlot::kSlots;
constexpr size_t kSize = IndexSlot::kSize;

// Cyclic distance on the probe from a to b (0 when equal).
int32_t Distance(int32_t a, int32_t b) { return (b - a + kSlots) % kSlots; }

// Whether slot lies on the cyclic stretch (after, upTo]; the rule by which the
// library's deletion decides that a name stays reachable.
bool InCyclicRange(int32_t slot, int32_t after, int32_t upTo) {
  if (after < upTo) return after < slot && slot <= upTo;
  return slot > after || slot <= upTo;
}

std::string Folded(std::string_view text) {
  std::string key(text);
  for (char& c : key) c = AsciiUpper(c);
  return key;
}

// Appended rather than "\"" + ...: GCC 12 at -O2 and above warns (-Wrestrict)
// wrongly about the literal inserted in front of a temporary string.
std::string Shown(std::string_view text) {
  std::string shown(1, '"');
  shown += Cp437ToUtf8(text);
  shown += '"';
  return shown;
}

// The slots of a table with what the probe rule needs of each: whether it
// holds a name, the name's home slot and its folded form ("" for a name
// without NUL, which no lookup matches).
class SlotTable {
 public:
  // withKeys: whether to keep each name's folded form too (the repair's
  // bookkeeping); the analysis compares names where they meet instead.
  SlotTable(const uint8_t* bytes, size_t size, bool withKeys)
      : bytes_(bytes), withKeys_(withKeys) {
    present_ = int32_t(std::min<size_t>(size / kSize, size_t(kSlots)));
    home_.assign(kSlots + 1, 0);
    key_.assign(withKeys ? kSlots + 1 : 0, std::string());
    for (int32_t s = 1; s <= kSlots; ++s) Load(s);
  }

  bool Occupied(int32_t s) const { return s <= present_ && bytes_[Offset(s)] != 0; }
  const uint8_t* At(int32_t s) const { return bytes_ + Offset(s); }
  bool Terminated(int32_t s) const { return IsTerminated(At(s), IndexSlot::name); }
  std::string_view Text(int32_t s) const { return GetText(At(s), IndexSlot::name); }
  uint16_t User(int32_t s) const { return GetU16(At(s), IndexSlot::userNumber); }
  int32_t Home(int32_t s) const { return home_[size_t(s)]; }
  const std::string& Key(int32_t s) const { return key_[size_t(s)]; }

  // The slot a lookup of key (with that home) returns, or 0.
  int32_t Lookup(const std::string& key, int32_t home) const {
    int32_t s = home;
    for (int32_t probes = 0; probes < kSlots && Occupied(s); ++probes) {
      if (Key(s) == key) return s;
      s = NextSlot(s);
    }
    return 0;
  }
  // The first empty slot on the probe from home, or 0 when none is.
  int32_t FirstEmpty(int32_t home) const {
    int32_t s = home;
    for (int32_t probes = 0; probes < kSlots; ++probes) {
      if (!Occupied(s)) return s;
      s = NextSlot(s);
    }
    return 0;
  }

 protected:
  static size_t Offset(int32_t s) { return size_t(s - 1) * kSize; }
  void Load(int32_t s) {
    if (!Occupied(s)) {
      if (withKeys_) key_[size_t(s)].clear();
      return;
    }
    const std::string_view text = Text(s);
    home_[size_t(s)] = HomeSlot(NameHash(text));
    if (withKeys_) key_[size_t(s)] = Terminated(s) ? Folded(text) : std::string();
  }

  const uint8_t* bytes_;
  bool withKeys_;
  int32_t present_ = 0;
  std::vector<int32_t> home_;
  std::vector<std::string> key_;
};

// For every slot, the first slot of the run of occupied slots it belongs to
// (0 for an empty slot), and for every slot the first empty slot at or after
// it; both 0 everywhere when the table has no empty slot.
struct Runs {
  std::vector<int32_t> start;
  std::vector<int32_t> nextEmpty;
};

Runs FindRuns(const SlotTable& table) {
  Runs runs;
  runs.start.assign(kSlots + 1, 0);
  runs.nextEmpty.assign(kSlots + 1, 0);
  int32_t empty = 0;
  for (int32_t s = 1; s <= kSlots && empty == 0; ++s) {
    if (!table.Occupied(s)) empty = s;
  }
  if (empty == 0) return runs;
  int32_t s = empty, start = 0;
  for (int32_t i = 0; i < kSlots; ++i) {
    s = NextSlot(s);
    if (!table.Occupied(s)) {
      start = 0;
    } else {
      if (start == 0) start = s;
      runs.start[size_t(s)] = start;
    }
  }
  int32_t next = empty;
  s = empty;
  for (int32_t i = 0; i < kSlots; ++i) {
    if (!table.Occupied(s)) next = s;
    runs.nextEmpty[size_t(s)] = next;
    s = s == 1 ? kSlots : s - 1;
  }
  return runs;
}

bool Reachable(const Runs& runs, int32_t home, int32_t slot) {
  const int32_t start = runs.start[size_t(slot)];
  if (start == 0) return true;  // no empty slot anywhere: the probe sees all
  return Distance(start, home) <= Distance(start, slot);
}

// A table with its runs and its names by home slot (a name's copies all
// share one), so that what a lookup finds is had without probing: the first
// copy of the name, in probe order, that the probe reaches.
class IndexView {
 public:
  IndexView(const uint8_t* bytes, size_t size)
      : slots(bytes, size, false), runs(FindRuns(slots)), first_(kSlots + 2, 0) {
    for (int32_t s = 1; s <= kSlots; ++s) {
      if (Named(s)) ++first_[size_t(slots.Home(s)) + 1];
    }
    for (int32_t h = 1; h <= kSlots + 1; ++h) first_[size_t(h)] += first_[size_t(h - 1)];
    byHome_.assign(size_t(first_[kSlots + 1]), 0);
    std::vector<int32_t> next(first_.begin(), first_.end());
    for (int32_t s = 1; s <= kSlots; ++s) {
      if (Named(s)) byHome_[size_t(next[size_t(slots.Home(s))]++)] = s;
    }
  }

  // An occupied slot whose name has its NUL: one a lookup can match.
  bool Named(int32_t s) const { return slots.Occupied(s) && slots.Terminated(s); }
  bool Reaches(int32_t s) const { return Reachable(runs, slots.Home(s), s); }

  // The copies of name (slots, nearest to the home slot first on the probe).
  std::vector<int32_t> Copies(std::string_view name, int32_t home) const {
    std::vector<int32_t> list;
    for (int32_t i = first_[size_t(home)]; i < first_[size_t(home) + 1]; ++i) {
      if (SameName(slots.Text(byHome_[size_t(i)]), name))
        list.push_back(byHome_[size_t(i)]);
    }
    std::sort(list.begin(), list.end(), [&](int32_t a, int32_t b) {
      return Distance(home, a) < Distance(home, b);
    });
    return list;
  }
  // The slot a lookup of name finds, or 0.
  int32_t Find(std::string_view name) const {
    for (const int32_t s : Copies(name, HomeSlot(NameHash(name)))) {
      if (Reaches(s)) return s;
    }
    return 0;
  }

  const SlotTable slots;
  const Runs runs;

 private:
  std::vector<int32_t> first_;   // per home slot, where its names begin in byHome_
  std::vector<int32_t> byHome_;  // the named slots, by home slot
};

}  // namespace

IndexAnalysis AnalyseIndexTable(const uint8_t* table, size_t size, int64_t users,
                                const std::string& file) {
  IndexAnalysis result;
  const IndexView view(table, size);
  const SlotTable& slots = view.slots;
  auto add = [&](int32_t slot, const char* field, const char* kind, std::string message,
                 bool repairable = false) {
    Finding f = MakeFinding(file, slot, field, kind, std::move(message));
    f.repairable = repairable;
    result.findings.push_back(std::move(f));
  };

  int32_t reservedSet = 0, firstReserved = 0;
  for (int32_t s = 1; s <= kSlots; ++s) {
    if (!slots.Occupied(s)) continue;
    ++result.names;
    const uint8_t* slot = slots.At(s);
    if (!AllZero(slot + IndexSlot::reserved, 2)) {
      if (reservedSet++ == 0) firstReserved = s;
    }
    if (!slots.Terminated(s)) {
      add(s, "name", "text",
          "the name " + Shown(slots.Text(s)) +
              " has no NUL within its 61 bytes: no lookup can match it");
      continue;
    }
    const uint16_t user = slots.User(s);
    const std::string name = Shown(slots.Text(s));
    if (user == 0) {
      add(s, "userNumber", "user-number", name + " has user number 0, which is no user");
    } else if (user == 0xFFFF) {
      add(s, "userNumber", "user-number",
          name + " has user number 65535, the form of -1 that means no user");
    } else if (int64_t(user) > users) {
      add(s, "userNumber", "user-number",
          name + " has user number " + std::to_string(user) + ", beyond the " +
              Counted(users, "record") + " of USERS.DAT");
    }

    // Reachability and copies. A name alone at its place costs nothing more;
    // the copies of a name are looked at once, from the first of them.
    const int32_t home = slots.Home(s);
    const bool reachable = view.Reaches(s);
    const std::vector<int32_t> copies = view.Copies(slots.Text(s), home);
    const auto reportUnreachable = [&] {
      add(s, "name", "unreachable",
          name + " (user " + std::to_string(user) +
              ") is lost to every lookup: its probe from home slot " +
              std::to_string(home) + " stops at the empty slot " +
              std::to_string(view.runs.nextEmpty[size_t(home)]),
          true);
    };
    if (copies.size() == 1) {
      if (!reachable) reportUnreachable();
      continue;
    }
    int32_t found = 0;
    for (const int32_t c : copies) {
      if (view.Reaches(c)) {
        found = c;
        break;
      }
    }
    // Without a copy that lookups find, the first copy on the probe is the
    // one to put back; the others are its duplicates.
    const int32_t primary = found != 0 ? found : copies.front();
    if (s == primary) {
      if (!reachable) reportUnreachable();
      continue;
    }
    const bool sameUser = user == slots.User(primary);
    std::string message = name + " is stored again (user " + std::to_string(user);
    if (!reachable) {
      message +=
          ", behind the empty slot " + std::to_string(view.runs.nextEmpty[size_t(home)]);
    }
    message += found != 0 ? "); lookups find slot " : "); its first copy is slot ";
    message += std::to_string(primary);
    message += sameUser ? " with the same user"
                        : " with user " + std::to_string(slots.User(primary));
    add(s, "name", "duplicate", std::move(message), sameUser);
  }
  if (reservedSet > 0) {
    result.findings.push_back(
        MakeFinding(file, firstReserved, "reserved", "reserved",
                    "the reserved bytes are not zero in " + Counted(reservedSet, "slot") +
                        ", this the first; the library writes them as zero",
                    Severity::kNote));
  }
  std::sort(result.findings.begin(), result.findings.end(),
            [](const Finding& a, const Finding& b) { return a.record < b.record; });
  return result;
}

std::vector<Finding> AnalyseShadowedAliases(const uint8_t* names, size_t namesSize,
                                            const uint8_t* aliases, size_t aliasesSize,
                                            const std::string& file) {
  std::vector<Finding> found;
  const IndexView nameView(names, namesSize);
  const IndexView aliasView(aliases, aliasesSize);
  const SlotTable& aliasTable = aliasView.slots;
  for (int32_t s = 1; s <= kSlots; ++s) {
    if (!aliasView.Named(s)) continue;
    const std::string_view alias = aliasTable.Text(s);
    const int32_t name = nameView.Find(alias);
    if (name == 0 || nameView.slots.User(name) == aliasTable.User(s)) continue;
    if (aliasView.Find(alias) != s) continue;  // not the copy lookups find
    found.push_back(MakeFinding(
        file, s, "name", "shadowed-alias",
        "the alias " + Shown(alias) + " of user " + std::to_string(aliasTable.User(s)) +
            " is never found: USERS.IDX holds the same name for user " +
            std::to_string(nameView.slots.User(name)) + " (slot " + std::to_string(name) +
            "), and names are looked up first"));
  }
  return found;
}

namespace {

// The table as the repair changes it: each change made in memory and written
// through the writer at once, the names' groups kept up to date.
class Repairer : public SlotTable {
 public:
  Repairer(std::vector<uint8_t>* table, const SlotWriter& write, Status* status)
      : SlotTable(table->data(), table->size(), true),
        writable_(table->data()),
        write_(write),
        status_(status) {
    for (int32_t s = 1; s <= kSlots; ++s) {
      if (!Key(s).empty()) copies_[Key(s)].push_back(s);
    }
  }

  bool ok() const { return status_->ok(); }

  // Writes the bytes of slot from into slot to, reserved zeroed; from is from
  // then on vacated (its bytes stay until it is emptied or overwritten).
  bool MoveInto(int32_t from, int32_t to) {
    std::memcpy(Mutable(to), At(from), kSize);
    PutU16(Mutable(to), IndexSlot::reserved, 0);
    if (!Put(to)) return false;
    Rekey(to, from);
    home_[size_t(to)] = home_[size_t(from)];
    key_[size_t(to)] = key_[size_t(from)];
    key_[size_t(from)].clear();
    vacated_.erase(to);
    vacated_.insert(from);
    Carry(from, to);
    return true;
  }

  // Empties the vacated or removed slot hole and moves the names after it in
  // its run back as far as their probes allow (the deletion of linear
  // probing), writing each as it moves; the hole is written empty last.
  // *moved counts the names moved.
  bool EmptyAndShift(int32_t hole, int* moved) {
    Forget(hole);
    int32_t slot = hole;
    for (int32_t probes = 1; probes < kSlots; ++probes) {
      slot = NextSlot(slot);
      if (!Occupied(slot) || vacated_.count(slot)) break;
      if (InCyclicRange(Home(slot), hole, slot)) continue;
      if (!MoveInto(slot, hole)) return false;
      ++*moved;
      hole = slot;
    }
    uint8_t* p = Mutable(hole);
    p[0] = 0;
    PutU16(p, IndexSlot::userNumber, 0);
    PutU16(p, IndexSlot::reserved, 0);
    if (!Put(hole)) return false;
    key_[size_t(hole)].clear();
    vacated_.erase(hole);
    return true;
  }

  // The slots still to look at, moved along with their names.
  std::set<int32_t> pending;
  std::vector<uint8_t> reason = std::vector<uint8_t>(kSlots + 1, 0);

 private:
  uint8_t* Mutable(int32_t s) { return writable_ + Offset(s); }
  bool Put(int32_t s) {
    const Status written = write_(s, At(s));
    if (!written.ok() && status_->ok()) *status_ = written;
    return written.ok();
  }
  // The name's entry in its group moves from slot from to slot to.
  void Rekey(int32_t to, int32_t from) {
    if (key_[size_t(from)].empty()) return;
    for (int32_t& s : copies_[key_[size_t(from)]]) {
      if (s == from) s = to;
    }
  }
  void Forget(int32_t s) {
    if (!key_[size_t(s)].empty()) {
      std::vector<int32_t>& list = copies_[key_[size_t(s)]];
      list.erase(std::remove(list.begin(), list.end(), s), list.end());
      key_[size_t(s)].clear();
    }
    vacated_.insert(s);
    pending.erase(s);
    reason[size_t(s)] = 0;
  }
  void Carry(int32_t from, int32_t to) {
    reason[size_t(to)] = reason[size_t(from)];
    reason[size_t(from)] = 0;
    pending.erase(to);
    if (pending.erase(from)) pending.insert(to);
  }

  uint8_t* writable_;  // the same bytes as the table's view
  const SlotWriter& write_;
  Status* status_;
  std::unordered_map<std::string, std::vector<int32_t>> copies_;
  std::set<int32_t> vacated_;
};

}  // namespace

std::vector<Finding> RepairIndexTable(std::vector<uint8_t>* table,
                                      const std::string& file, const SlotWriter& write,
                                      Status* status) {
  std::vector<Finding> changes;
  *status = Status::Ok();
  if (table->size() != size_t(IndexSlot::kTableBytes)) return changes;
  Repairer repair(table, write, status);
  enum : uint8_t { kNone, kLost, kTwice };
  {
    const Runs runs = FindRuns(repair);
    for (int32_t s = 1; s <= kSlots; ++s) {
      if (repair.Key(s).empty()) continue;
      if (!Reachable(runs, repair.Home(s), s)) {
        repair.reason[size_t(s)] = kLost;
      } else if (repair.Lookup(repair.Key(s), repair.Home(s)) != s) {
        repair.reason[size_t(s)] = kTwice;
      } else {
        continue;
      }
      repair.pending.insert(s);
    }
  }
  auto changed = [&](int32_t slot, uint8_t why, std::string message) {
    Finding f =
        MakeFinding(file, slot, "name", why == kLost ? "unreachable" : "duplicate",
                    std::move(message));
    f.repairable = true;
    f.repaired = true;
    changes.push_back(std::move(f));
  };
  auto shifted = [](int moved) {
    if (moved == 0) return std::string();
    return "; " + Counted(moved, "name") + " after it moved back to stay reachable";
  };

  while (!repair.pending.empty() && repair.ok()) {
    const int32_t s = *repair.pending.begin();
    repair.pending.erase(repair.pending.begin());
    const uint8_t why = repair.reason[size_t(s)];
    repair.reason[size_t(s)] = kNone;
    if (repair.Key(s).empty()) continue;
    const std::string name = Shown(repair.Text(s));
    const uint16_t user = repair.User(s);
    const int32_t found = repair.Lookup(repair.Key(s), repair.Home(s));
    int moved = 0;
    if (found == s) {
      changed(s, why,
              name + " (user " + std::to_string(user) +
                  ") is found again: an earlier repair filled the empty slot "
                  "before it");
    } else if (found != 0) {
      if (repair.User(found) != user) continue;  // which user is meant is not known
      if (!repair.EmptyAndShift(s, &moved)) break;
      changed(s, why,
              "took out a second copy of " + name + " (user " + std::to_string(user) +
                  "); lookups find it in slot " + std::to_string(found) + shifted(moved));
    } else {
      const int32_t target = repair.FirstEmpty(repair.Home(s));
      if (target == 0) continue;  // a full table loses no name
      if (!repair.MoveInto(s, target) || !repair.EmptyAndShift(s, &moved)) break;
      changed(s, why,
              name + " (user " + std::to_string(user) +
                  ") was lost behind the empty slot " + std::to_string(target) +
                  "; moved into it, where lookups find it" + shifted(moved));
    }
  }
  return changes;
}

}  // namespace kovra::tools
