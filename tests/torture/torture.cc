// kovra-torture: several processes at once run random operations on one
// installation, each as a node of its own, while (in kill mode) processes
// are killed at random moments, inside operations too, and replaced; at the
// end the whole installation is checked against what every process recorded
// that it had done.
//
//   kovra-torture [--processes=N] [--operations=M] [--seconds=S] [--seed=X]
//                 [--kill] [--dir=DIR] [--keep] [--timeout=S] [--lock-delay=US]
//                 [--hot]
//
// Each slot (1 to N) is one node: node directory node<slot>, and its queue in
// WHOSON.DAT record <slot>. A slot's process journals every operation before
// it starts and after it returns (model.h); a process that takes over a
// killed slot rebuilds the slot's state from its journal and goes on. The
// run is repeated exactly, as far as the processes' interleaving allows, by
// the same seed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kovra/core/ascii.h"
#include "kovra/core/fatal.h"
#include "kovra/core/share.h"
#include "kovra/core/wait.h"
#include "kovra/installation.h"
#include "torture/installation_check.h"
#include "kit/file_bytes.h"
#include "kit/forwarding_platform.h"
#include "torture/model.h"
#include "tools/check.h"

namespace kovra::torture {
namespace {

namespace fs = std::filesystem;

// A worker ends with one of these; any other end is a failure.
constexpr int kWorkerDone = 0;
constexpr int kWorkerFailed = 3;
constexpr int kWorkerFatal = 4;
constexpr int kWorkerDiedInCall = 77;  // killed itself inside a file call

struct Options {
  int processes = 8;
  int64_t operations = 2000;
  double seconds = 0;  // 0: no time limit
  uint64_t seed = 0;
  bool seedGiven = false;
  bool kill = false;
  std::string dir;
  bool keep = false;
  double timeout = 0;  // 0: derived from the run
  std::string mkinstall = KOVRA_MKINSTALL;
  // A pause of up to this many microseconds before each lock reaches the
  // system: the gap between two transfers of one operation grows from
  // microseconds to the time another node needs for a whole operation, so
  // a read-modify-write without its hold is overtaken.
  int lockDelayUs = 0;
  // Counters on one hot user and one conference only, raised only, more
  // renames and more lookups of the names they move.
  bool hot = false;
};

uint64_t NowMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

void SleepMs(uint32_t ms) {
  struct timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------------------
// The worker: one slot's process.

class Worker {
 public:
  Worker(const Options& options, const std::string& root, int slot, int generation,
         uint64_t deadlineMs)
      : options_(options),
        root_(root),
        slot_(slot),
        deadlineMs_(deadlineMs),
        rng_(options.seed * 1000003u + uint64_t(slot) * 7919u + uint64_t(generation)),
        journalPath_(JournalPath(root, slot)) {}

  int Run();

 private:
  [[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends a line to the journal and feeds it to the model.
  void Journal(const std::string& line);
  void Begin(const std::string& line);
  void End(const std::string& line);
  int Pick(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng_);
  }
  bool Chance(int percent) { return Pick(1, 100) <= percent; }
  std::string Cased(const std::string& name);
  std::string MakeName(int64_t origin, int64_t generation);
  std::vector<std::string> NamesWith(NameEntry::Status status);
  UserIndexFile& Index(int which) { return which == 0 ? usersIdxFile : aliasIdxFile; }

  void Raise();
  void Add();
  void Insert();
  void Rename(bool toEmpty);
  // kind: 0 a hot user, 1 one of this slot's names, 2 a name never
  // entered; -1 picks one.
  void Lookup(int kind = -1);
  void LookupBurst();
  void ScanIndex();
  void Put();
  void Take();
  void UpdateNode();
  void AppendHeader();
  void SearchHeaders();
  void NumberNode();
  int HotUser() { return Pick(1, options_.hot ? 1 : kHotUsers); }
  int HotConference() { return Pick(1, options_.hot ? 1 : kConferences); }

  const Options& options_;
  const std::string root_;
  const int slot_;
  const uint64_t deadlineMs_;
  std::mt19937_64 rng_;
  std::string journalPath_;
  int journal_ = -1;
  SlotModel model_;
  // The lowest and highest home slots of the two clusters names are made
  // for: one across the end of the table, one beside a hot user's name.
  int32_t clusterLow_[2] = {0, 0};
};

void Worker::Fail(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "kovra-torture: slot %d, operation %" PRId64 ": %s\n", slot_,
               model_.started, text);
  std::fflush(stderr);
  ::_exit(kWorkerFailed);
}

void Worker::Journal(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(journal_, text.data(), text.size()) != ssize_t(text.size())) {
    Fail("the journal cannot be written");
  }
  model_.Feed(line);
}

void Worker::Begin(const std::string& line) { Journal("B " + line); }

void Worker::End(const std::string& line) { Journal(line.empty() ? "E" : "E " + line); }

std::string Worker::Cased(const std::string& name) {
  std::string s = name;
  for (char& ch : s) {
    if (((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) && Chance(50)) ch ^= 0x20;
  }
  return s;
}

std::string Worker::MakeName(int64_t origin, int64_t generation) {
  // Names crowd into two narrow clusters of home slots, so that inserts
  // probe long runs, renames move names back over the end of the table, and
  // the hot users' names sit among the names that come and go.
  const int cluster = Pick(0, 1);
  const int32_t low = clusterLow_[cluster];
  constexpr int32_t kWidth = 12;
  auto inCluster = [&](int32_t hash) {
    return (HomeSlot(hash) - low + IndexSlot::kSlots) % IndexSlot::kSlots < kWidth;
  };
  // Three letters after the digits steer the hash into the cluster: the
  // hash is v = (v * 256 + c) % 65521 over the bytes, so the letters' part
  // can be computed from the prefix's hash without hashing whole names.
  for (int64_t salt = 0;; ++salt) {
    const std::string prefix = "Tor" + std::to_string(slot_) + "." +
                               std::to_string(origin) + "." + std::to_string(generation) +
                               "." + std::to_string(salt);
    const int32_t h = NameHash(prefix);
    for (int a = 'A'; a <= 'Z'; ++a) {
      for (int b = 'A'; b <= 'Z'; ++b) {
        const int32_t hb = ((h * 256 + a) % 65521 * 256 + b) % 65521;
        for (int c = 'A'; c <= 'Z'; ++c) {
          if (inCluster((hb * 256 + c) % 65521)) {
            std::string name = prefix + char(a) + char(b) + char(c);
            if (!inCluster(NameHash(name)))
              Fail("the name steering is wrong: %s", name.c_str());
            return name;
          }
        }
      }
    }
  }
}

std::vector<std::string> Worker::NamesWith(NameEntry::Status status) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : model_.names) {
    if (entry.status == status) names.push_back(name);
  }
  return names;
}

// A hot user's user counter, and maybe a conference counter of another.
void Worker::Raise() {
  const int first = HotUser(), second = HotUser();
  int conf = HotConference();
  const int64_t limit = 30000 / options_.processes;
  if (model_.conferenceCounter[second][conf].High() + 1 > limit) conf = 0;
  const std::string firstName = Chance(50) ? HotName(first) : HotAlias(first);
  const std::string secondName = Chance(50) ? HotName(second) : HotAlias(second);
  Begin("raise " + std::to_string(first) + " " + std::to_string(second) + " " +
        std::to_string(conf));
  RaiseUserCounters(Cased(firstName).c_str(), Cased(secondName).c_str(), int16_t(conf));
  End("");
}

// Every slot keeps its own share of a conference counter within 0 and
// 30000 / N, so that the sum never meets the counter's bounds and the final
// value is exactly the sum of the changes.
void Worker::Add() {
  const int user = HotUser(), conf = HotConference();
  const int64_t limit = 30000 / options_.processes;
  const CounterChange& mine = model_.conferenceCounter[user][conf];
  int amount = Pick(1, 20);
  // With --hot, only raises, so that a change lost to another node's
  // shows as a counter too low instead of cancelling out.
  if (options_.hot) {
    if (mine.High() + amount > limit) return;
  } else if (Chance(50) && mine.Low() - amount >= 0) {
    amount = -amount;
  } else if (mine.High() + amount > limit) {
    if (mine.Low() - amount < 0) return;
    amount = -amount;
  }
  Begin("add " + std::to_string(user) + " " + std::to_string(conf) + " " +
        std::to_string(amount));
  AddConferenceCounter(Cased(HotAlias(user)).c_str(), int16_t(conf), int16_t(amount));
  End("");
}

void Worker::Insert() {
  const int which = Pick(0, 1);
  const int64_t origin = model_.started;
  const std::string name = MakeName(origin, 0);
  const uint16_t number = NumberFor(slot_, origin);
  Begin("insert " + std::to_string(which) + " " + name + " " + std::to_string(number));
  const int32_t slot = Index(which).Insert(name.c_str(), number);
  End(std::to_string(slot));
  if (slot > 0 && (!SameName(GetText(Index(which).record, IndexSlot::name), name) ||
                   GetU16(Index(which).record, IndexSlot::userNumber) != number)) {
    Fail("insert of %s reported slot %d, which does not hold it", name.c_str(), slot);
  }
}

void Worker::Rename(bool toEmpty) {
  const std::vector<std::string> present = NamesWith(NameEntry::kPresent);
  if (present.empty()) return Insert();
  const std::string old = present[size_t(Pick(0, int(present.size()) - 1))];
  const NameEntry entry = model_.names[old];
  TortureName parsed;
  ParseName(old, &parsed);
  const std::string renamed = toEmpty ? "" : MakeName(parsed.origin, model_.started);
  if (toEmpty) {
    Begin("delete " + std::to_string(entry.which) + " " + old);
  } else {
    Begin("rename " + std::to_string(entry.which) + " " + old + " " + renamed);
  }
  const int32_t slot = Index(entry.which).Rename(Cased(old).c_str(), renamed.c_str());
  End(std::to_string(slot));
  if (slot > 0 && !toEmpty &&
      (!SameName(GetText(Index(entry.which).record, IndexSlot::name), renamed) ||
       GetU16(Index(entry.which).record, IndexSlot::userNumber) != entry.number)) {
    Fail("rename of %s to %s reported slot %d, which does not hold it", old.c_str(),
         renamed.c_str(), slot);
  }
}

// Looks up a hot user, one of this slot's names, or a name never entered,
// and checks the answer against what must be.
void Worker::Lookup(int kind) {
  // With --hot, mostly this slot's names, which sit far from their home
  // slots among the names other nodes move.
  if (kind < 0) kind = options_.hot ? (Chance(75) ? 1 : Pick(0, 2)) : Pick(0, 2);
  if (kind == 0) {
    const int user = Pick(1, kHotUsers);
    const std::string name = Chance(50) ? HotName(user) : HotAlias(user);
    Begin("lookup hot " + std::to_string(user));
    const int32_t number = FindUserNumber(Cased(name).c_str());
    End(std::to_string(number));
    if (number != user) Fail("%s has user number %d, not %d", name.c_str(), number, user);
    return;
  }
  if (kind == 1 && !model_.names.empty()) {
    auto it = model_.names.begin();
    std::advance(it, Pick(0, int(model_.names.size()) - 1));
    const std::string name = it->first;
    const NameEntry entry = it->second;
    Begin("lookup own " + std::to_string(entry.which));
    const int32_t slot = Index(entry.which).Lookup(Cased(name).c_str());
    const uint16_t number =
        slot > 0 ? GetU16(Index(entry.which).record, IndexSlot::userNumber) : 0;
    End(std::to_string(slot));
    if (slot > 0 && number != entry.number) {
      Fail("%s found with user number %u, not %u", name.c_str(), number, entry.number);
    }
    if (entry.status == NameEntry::kPresent && slot == 0) {
      Fail("%s, entered, is not found", name.c_str());
    }
    // A rename cut short by a kill leaves a name twice; the copy it leaves
    // outlives a later rename of the name, so only a run without kills
    // requires a name taken out to be gone.
    if (!options_.kill && slot > 0 &&
        (entry.status == NameEntry::kGone || entry.status == NameEntry::kAbsent)) {
      Fail("%s, never entered or taken out, is found in slot %d", name.c_str(), slot);
    }
    return;
  }
  const std::string never =
      "Never" + std::to_string(slot_) + "." + std::to_string(Pick(0, 999));
  Begin("lookup never");
  const int32_t slot = Index(Pick(0, 1)).Lookup(never.c_str());
  End(std::to_string(slot));
  if (slot != 0) Fail("%s, never entered, is found in slot %d", never.c_str(), slot);
}

// Lookups of this slot's names one straight after the other: all but the
// first come within the gate's period of the one before and so skip the
// gate, and only the index table's own holds keep them from meeting a
// rename half done.
void Worker::LookupBurst() {
  for (int i = Pick(4, 8); i > 0; --i) Lookup(1);
}

// The names' clusters of one index read as the operator's check reads a
// table, under the lookups' shared hold of it and without the gate: no name
// in two slots. The moves of a rename copy a name before they empty its old
// slot, so a rename seen half done leaves one twice, and only a writer's
// hold of the whole table keeps a reader from seeing that. Without kills no
// rename is ever left half done; with them, copies may stay, and the scan
// is not made.
void Worker::ScanIndex() {
  constexpr int32_t kWindow = 512;  // past the longest run of a cluster
  const int which = Pick(0, 1);
  UserIndexFile& index = Index(which);
  Begin("scan " + std::to_string(which));
  std::map<std::string, int32_t> seen;
  std::string twice;
  int32_t first = 0, second = 0;
  {
    const RangeHold hold = index.HoldBytes(0, IndexSlot::kTableBytes, LockMode::kShared,
                                           Deadline::AsRecords());
    for (int cluster = 0; cluster < 2 && hold.ok(); ++cluster) {
      int32_t slot = clusterLow_[cluster];
      for (int32_t i = 0; i < kWindow; ++i, slot = NextSlot(slot)) {
        if (!index.ReadIfPresent(slot) || index.record[0] == 0) continue;
        std::string name(GetText(index.record, IndexSlot::name));
        for (char& ch : name) ch = AsciiUpper(ch);
        const auto [at, fresh] = seen.emplace(name, slot);
        if (!fresh && at->second != slot && twice.empty()) {
          twice = name;
          first = at->second;
          second = slot;
        }
      }
    }
  }
  End("");
  if (!twice.empty()) {
    Fail("%s holds \"%s\" in slots %d and %d: a change seen half done",
         which == 0 ? "USERS.IDX" : "ALIAS.IDX", twice.c_str(), first, second);
  }
}

void Worker::Put() {
  if (slot_ > kMaxProducers) return Take();
  const int node = Pick(1, options_.processes);
  const uint32_t seq = model_.nextSeq[node];
  const int length = Chance(50) ? 1 : Pick(2, 6);
  std::string bytes;
  for (int i = 0; i < length; ++i) {
    bytes += char((slot_ << 4) | int((seq + uint32_t(i)) & 15));
  }
  Begin("put " + std::to_string(node) + " " + std::to_string(seq) + " " +
        std::to_string(length));
  const int queued =
      length == 1 ? whosonFile.QueuePutChar(int16_t(node), int16_t(uint8_t(bytes[0])))
                  : whosonFile.QueuePutString(int16_t(node), bytes.c_str());
  End(std::to_string(queued));
  if (queued != 0 && queued != length) {
    Fail("a put of %d characters queued %d", length, queued);
  }
}

void Worker::Take() {
  Begin("take");
  const int c = whosonFile.QueueGetChar(int16_t(slot_));
  End(std::to_string(c));
  if (c >= 0 &&
      ((c >> 4) < 1 || (c >> 4) > std::min(options_.processes, kMaxProducers))) {
    Fail("took %d from node %d's queue, which no slot put there", c, slot_);
  }
}

// A read-modify-write of a node's record: a count in setting175, and the
// security level.
void Worker::UpdateNode() {
  const int node = Pick(1, options_.processes);
  const std::string dir = root_ + "/node" + std::to_string(node);
  if (!SetNodeDir(dir.c_str())) Fail("node directory too long: %s", dir.c_str());
  const int16_t level = int16_t(Pick(0, 9999));
  Begin("node " + std::to_string(node));
  bool wrongNumber = false;
  const bool written = nodeFile.Update([&](NodeFile& file) {
    wrongNumber = GetU16(file.record, NodeRecord::nodeNumber) != node;
    constexpr size_t kCount = NodeRecord::kLayout.Offset("setting175");
    PutU32(file.record, kCount, GetU32(file.record, kCount) + 1);
    file.SetSecurityLevel(level);
    return true;
  });
  End(written ? "1" : "0");
  if (wrongNumber) Fail("node %d's record holds another node number", node);
}

// The library has no append: this one holds a gate byte far beyond any
// record, so that appends of all nodes follow one another, reads the last
// key and writes a record after it with a key no smaller.
constexpr int64_t kAppendGate = int64_t(1) << 40;
constexpr int32_t kMaxHeaders = 12000;

void Worker::AppendHeader() {
  const int conf = Pick(1, kConferences);
  msgHeaderFile.OpenConference(int16_t(conf));
  RangeHold gate = msgHeaderFile.HoldBytes(kAppendGate, 1, LockMode::kExclusive,
                                           Deadline::AsRecords());
  if (!gate.ok()) Fail("the append gate of conference %d cannot be held", conf);
  const int32_t count = msgHeaderFile.Count();
  if (count >= kMaxHeaders) {
    gate.Release();
    return SearchHeaders();
  }
  int32_t last = 0;
  if (count > 0) {
    msgHeaderFile.Read(count);
    last = msgHeaderFile.GetKey();
  }
  const int32_t key = last + Pick(0, 2);
  const uint32_t tag = uint32_t(Pick(0, 3));
  const int64_t op = model_.started;
  Begin("append " + std::to_string(conf) + " " + std::to_string(key) + " " +
        std::to_string(tag));
  FillHeader(msgHeaderFile.record, slot_, op, key, tag);
  msgHeaderFile.Write(count + 1);
  End(std::to_string(count + 1));
}

void Worker::SearchHeaders() {
  const int conf = Pick(1, kConferences);
  msgHeaderFile.OpenConference(int16_t(conf));
  // What this slot appended, complete, before the search began, is there.
  const std::vector<Append>& mine = model_.appends[conf];
  std::vector<const Append*> known;
  for (const Append& a : mine) {
    if (a.certain) known.push_back(&a);
  }
  int32_t key;
  const Append* target = nullptr;
  if (!known.empty() && Chance(60)) {
    target = known[size_t(Pick(0, int(known.size()) - 1))];
    key = target->key + (Chance(50) ? 0 : Pick(-2, 1));
  } else {
    key = Pick(-2, known.empty() ? 50 : known.back()->key + 3);
  }
  const int kind = Pick(0, 2);
  const uint32_t tag = uint32_t(Pick(0, 3));
  Begin("search " + std::to_string(conf) + " " + std::to_string(kind) + " " +
        std::to_string(key));
  int32_t found = -1;
  if (kind == 0) found = msgHeaderFile.FindHeader(key);
  if (kind == 1) found = msgHeaderFile.FindHeaderAtOrAfter(key);
  if (kind == 2) found = msgHeaderFile.FindHeaderWithTag(tag, key);
  End(std::to_string(found));

  if (found > 0) {
    int writer = 0;
    int64_t op = 0;
    if (!HeaderIntact(msgHeaderFile.record, &writer, &op)) {
      Fail("conference %d: record %d found by a search is not a whole header", conf,
           found);
    }
    const int32_t at = msgHeaderFile.GetKey();
    if ((kind == 0 && at != key) || (kind != 0 && at < key) ||
        (kind == 2 && msgHeaderFile.GetTag() != tag)) {
      Fail(
          "conference %d: search %d for key %d (tag %u) returned record %d with key %d "
          "and tag %u",
          conf, kind, key, tag, found, at, msgHeaderFile.GetTag());
    }
  }
  // What must be found: a record of this slot's with the key itself, or
  // (for the searches from a point) with a larger key.
  for (const Append* a : known) {
    const bool must = (kind == 0 && a->key == key) || (kind == 1 && a->key >= key) ||
                      (kind == 2 && a->key > key && a->tag == tag);
    if (must && found < 0) {
      Fail(
          "conference %d: search %d for key %d (tag %u) found nothing, though record %d "
          "has key %d and tag %u",
          conf, kind, key, tag, a->record, a->key, a->tag);
    }
  }
}

// Where the nodes that NumberNode makes are numbered: a SYSDAT1.DAT of its
// own beside the installation, so that they are no nodes of it.
std::string NumberingDir(const std::string& root) { return root + "/numbering"; }

// A new node, numbered as kovra-mkinstall numbers one: NodeFile::CreateDefault
// raises the system record's nodeCount with the record held and gives the
// node the count as its number.
void Worker::NumberNode() {
  if (model_.numberings.High() >= kMaxNumberings / options_.processes) return UpdateNode();
  const std::string system = NumberingDir(root_);
  const std::string dir =
      system + "/n" + std::to_string(slot_) + "." + std::to_string(model_.started);
  std::error_code error;
  fs::create_directory(dir, error);
  if (error) Fail("cannot make %s: %s", dir.c_str(), error.message().c_str());
  const std::string savedSystem = SystemDir, savedNode = NodeDir;
  if (!SetSystemDir(system.c_str()) || !SetNodeDir(dir.c_str())) {
    Fail("directory names too long: %s", dir.c_str());
  }
  Begin("number");
  nodeFile.CreateDefault();
  const int number = GetU16(nodeFile.record, NodeRecord::nodeNumber);
  End(std::to_string(number));
  (void)SetSystemDir(savedSystem.c_str());
  (void)SetNodeDir(savedNode.c_str());
  // Only the count and the number matter; a long run would otherwise leave
  // tens of thousands of directories.
  fs::remove_all(dir, error);
}

[[noreturn]] void WorkerFatal(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "kovra-torture: a fatal error: %s (%s)\n", text,
               FatalErrorDetail());
  std::fflush(stderr);
  ::_exit(kWorkerFatal);
}

int Worker::Run() {
  model_ = ReadJournal(journalPath_, slot_);
  journal_ =
      ::open(journalPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (journal_ < 0) Fail("the journal cannot be opened");

  // Kills from inside: now and then the process ends itself in the middle
  // of a file call, before the call reaches the system, as a node would
  // that is killed between two writes of one operation.
  test::ForwardingPlatform platform;
  std::mt19937_64 killRng(rng_());
  auto maybeDie = [&](int odds) {
    if (options_.kill && std::uniform_int_distribution<int>(1, odds)(killRng) == 1) {
      ::_exit(kWorkerDiedInCall);
    }
  };
  platform.onWrite = [&](const std::string&, int64_t, size_t) { maybeDie(1500); };
  std::mt19937_64 delayRng(rng_());
  platform.onLock = [&](const std::string&, int64_t, int64_t) {
    maybeDie(3000);
    if (options_.lockDelayUs > 0) {
      const long us = long(delayRng() % uint64_t(options_.lockDelayUs + 1));
      struct timespec t = {0, us * 1000L};
      while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
      }
    }
  };

  FatalError = WorkerFatal;
  // Short waits: a wait that runs out is an answer the operations know.
  SetRetryPolicy(RetryPolicy{40, 5});
  const std::string system = root_ + "/system";
  const std::string node = root_ + "/node" + std::to_string(slot_);
  if (!SetSystemDir(system.c_str()) || !SetNodeDir(node.c_str())) {
    Fail("directory names too long: %s", root_.c_str());
  }
  OpenSystemFiles();
  whosonFile.OpenDefault();
  clusterLow_[0] = IndexSlot::kSlots - 5;
  clusterLow_[1] = HomeSlot(NameHash(HotName(1))) - 3;

  // With --hot, more renames, which move the names that lookups of other
  // nodes probe for, and fewer header searches, which only read.
  const bool hot = options_.hot;
  struct Choice {
    int weight;
    std::function<void()> run;
  } choices[] = {
      {12, [&] { Raise(); }},
      {10, [&] { Add(); }},
      {10, [&] { Insert(); }},
      {hot ? 14 : 8, [&] { Rename(false); }},
      {4, [&] { Rename(true); }},
      {14, [&] { Lookup(); }},
      {hot ? 6 : 0, [&] { LookupBurst(); }},
      {options_.kill ? 0 : 4, [&] { ScanIndex(); }},
      {12, [&] { Put(); }},
      {14, [&] { Take(); }},
      {8, [&] { UpdateNode(); }},
      {6, [&] { AppendHeader(); }},
      {hot ? 4 : 10, [&] { SearchHeaders(); }},
      {4, [&] { NumberNode(); }},
  };
  int total = 0;
  for (const Choice& c : choices) total += c.weight;
  constexpr size_t kMaxNames = 40;
  while (model_.started < options_.operations &&
         (deadlineMs_ == 0 || NowMs() < deadlineMs_)) {
    int pick = Pick(1, total);
    size_t i = 0;
    while (pick > choices[i].weight) pick -= choices[i++].weight;
    // Keep the names of a slot few, so that the clusters stay bounded.
    if (i == 2 && NamesWith(NameEntry::kPresent).size() >= kMaxNames) i = 4;
    choices[i].run();
  }
  CloseAllStreams();
  return kWorkerDone;
}

// ---------------------------------------------------------------------------
// The final check.

class FinalCheck {
 public:
  FinalCheck(const Options& options, const std::string& root,
             const std::map<std::string, std::vector<uint8_t>>& before)
      : options_(options), root_(root), before_(before) {}

  Problems Run(std::vector<SlotModel>* models);

 private:
  void Fault(const std::string& what) { problems_.push_back(what); }
  void Counters(const std::vector<SlotModel>& models);
  void Names(const std::vector<SlotModel>& models);
  void Queues(const std::vector<SlotModel>& models);
  void Nodes(const std::vector<SlotModel>& models);
  void Numbering(const std::vector<SlotModel>& models);
  void Headers(const std::vector<SlotModel>& models);
  void Untouched();
  // The operator's check of the whole installation (kovra-check).
  void OperatorsCheck();
  static std::string Range(int64_t low, int64_t high) {
    return low == high ? std::to_string(low)
                       : std::to_string(low) + " to " + std::to_string(high);
  }

  const Options& options_;
  const std::string root_;
  const std::map<std::string, std::vector<uint8_t>>& before_;
  Problems problems_;
};

Problems FinalCheck::Run(std::vector<SlotModel>* models) {
  // At rest, before this process opens anything: structure and locks.
  problems_ = CheckWholeInstallation(root_, options_.processes);
  for (int slot = 1; slot <= options_.processes; ++slot) {
    models->push_back(ReadJournal(JournalPath(root_, slot), slot));
  }
  FatalError = WorkerFatal;
  SetRetryPolicy(RetryPolicy{40, 5});
  const std::string system = root_ + "/system";
  const std::string node = root_ + "/node1";
  (void)SetSystemDir(system.c_str());
  (void)SetNodeDir(node.c_str());
  OpenSystemFiles();
  Untouched();
  Counters(*models);
  Names(*models);
  Queues(*models);
  Nodes(*models);
  Numbering(*models);
  Headers(*models);
  CloseAllStreams();
  // The drain wrote the queues; the installation is still whole.
  for (const std::string& p : CheckWholeInstallation(root_, options_.processes)) {
    Fault("after the drain: " + p);
  }
  OperatorsCheck();
  return problems_;
}

void FinalCheck::OperatorsCheck() {
  // kovra-check, in-process, finds the installation clean. A rename cut short
  // by a kill leaves a name twice with the same user (as the index promises:
  // twice, never missing), which the check reports and --repair mends without
  // guessing; anything else is a fault, and so is a repair that leaves
  // anything behind.
  std::vector<std::string> nodes;
  for (int n = 1; n <= options_.processes; ++n) {
    nodes.push_back(root_ + "/node" + std::to_string(n));
  }
  const std::string system = root_ + "/system";
  // Every finding, none summed up as "more": each must be accounted for.
  tools::CheckOptions check;
  check.maxPerKind = std::numeric_limits<size_t>::max();
  tools::CheckReport report = tools::CheckInstallation(system, nodes, check);
  int duplicates = 0;
  for (const tools::Finding& f : report.findings) {
    if (f.severity == tools::Severity::kNote) continue;
    if (options_.kill && f.kind == "duplicate" && f.repairable) {
      ++duplicates;
      continue;
    }
    Fault("kovra-check: " + tools::FormatFinding(f));
  }
  if (duplicates == 0) return;
  std::printf(
      "kovra-torture: kovra-check --repair mends %d name%s left twice by cut-short "
      "renames\n",
      duplicates, duplicates == 1 ? "" : "s");
  tools::CheckOptions repair = check;
  repair.repair = true;
  (void)tools::CheckInstallation(system, nodes, repair);
  report = tools::CheckInstallation(system, nodes, check);
  for (const tools::Finding& f : report.findings) {
    if (f.severity != tools::Severity::kNote) {
      Fault("kovra-check after --repair: " + tools::FormatFinding(f));
    }
  }
}

void FinalCheck::Counters(const std::vector<SlotModel>& models) {
  for (int u = 1; u <= kHotUsers; ++u) {
    int64_t low = 0, high = 0;
    for (const SlotModel& m : models) {
      low += m.userCounter[u].Low();
      high += m.userCounter[u].High();
    }
    usersFile.Read(u);
    const int64_t value = GetU32(usersFile.record, UserRecord::userCounter);
    if (value < low || value > high) {
      Fault("USERS.DAT: user " + std::to_string(u) + "'s counter is " +
            std::to_string(value) + ", the completed raises make " + Range(low, high));
    }
    for (int c = 1; c <= kConferences; ++c) {
      int64_t clow = 0, chigh = 0;
      for (const SlotModel& m : models) {
        clow += m.conferenceCounter[u][c].Low();
        chigh += m.conferenceCounter[u][c].High();
      }
      usersSpmFile.Read(ConferenceRecordNumber(u, int16_t(c)));
      const int64_t counter =
          GetI16(usersSpmFile.record, UserConferenceRecord::conferenceCounter);
      if (counter < clow || counter > chigh) {
        Fault("USERS.SPM: user " + std::to_string(u) + " in conference " +
              std::to_string(c) + " has " + std::to_string(counter) +
              ", the completed changes make " + Range(clow, chigh));
      }
    }
  }
}

// name with the ASCII letters in upper case, as the index compares names.
std::string Upper(std::string name) {
  for (char& ch : name) ch = AsciiUpper(ch);
  return name;
}

void FinalCheck::Names(const std::vector<SlotModel>& models) {
  const char* files[2] = {"USERS.IDX", "ALIAS.IDX"};
  bool uncertainChange[2] = {false, false};
  std::map<std::string, const NameEntry*> known[2];  // upper-cased name
  for (const SlotModel& m : models) {
    for (int w = 0; w < 2; ++w) uncertainChange[w] |= m.uncertainIndexChange[w];
    for (const auto& [name, entry] : m.names) known[entry.which][Upper(name)] = &entry;
  }
  for (int w = 0; w < 2; ++w) {
    UserIndexFile& index = w == 0 ? usersIdxFile : aliasIdxFile;
    const std::string file = files[w];
    const std::vector<uint8_t> table =
        test::ReadFileBytes(root_ + "/system/MWORK/" + file);
    // The names that must be there are looked up through the library; the
    // many that were taken out or never written, by the same probe over the
    // table's bytes, which costs no lock per name.
    auto probe = [&](const std::string& name, uint16_t* number) {
      int32_t slot = HomeSlot(NameHash(name));
      for (int32_t i = 0; i < IndexSlot::kSlots; ++i) {
        const uint8_t* s = table.data() + size_t(slot - 1) * IndexSlot::kSize;
        if (size_t(slot) * IndexSlot::kSize > table.size() || s[0] == 0) return 0;
        if (SameName(GetText(s, IndexSlot::name), name)) {
          *number = GetU16(s, IndexSlot::userNumber);
          return slot;
        }
        slot = NextSlot(slot);
      }
      return 0;
    };
    for (const auto& [name, entry] : known[w]) {
      uint16_t number = 0;
      int32_t slot = 0;
      if (entry->status == NameEntry::kPresent) {
        slot = index.Lookup(name.c_str());
        number = slot > 0 ? GetU16(index.record, IndexSlot::userNumber) : 0;
      } else {
        slot = probe(name, &number);
      }
      if (slot > 0 && number != entry->number) {
        Fault(file + ": " + name + " has user number " + std::to_string(number) +
              ", not " + std::to_string(entry->number));
      }
      if (entry->status == NameEntry::kPresent && slot == 0) {
        Fault(file + ": " + name + " was entered and is not found");
      }
      const bool staleCopyAllowed = options_.kill && uncertainChange[w];
      if (slot > 0 && entry->status == NameEntry::kAbsent) {
        Fault(file + ": " + name + ", whose insert wrote nothing, is found");
      }
      if (slot > 0 && entry->status == NameEntry::kGone && !staleCopyAllowed) {
        Fault(file + ": " + name + " was taken out and is still found");
      }
    }
    // Every name in the table is a hot user's or one a slot entered.
    std::set<std::string> hot;
    for (int u = 1; u <= kHotUsers; ++u)
      hot.insert(Upper(w == 0 ? HotName(u) : HotAlias(u)));
    std::map<std::string, int> seen;
    for (size_t at = 0; at + IndexSlot::kSize <= table.size(); at += IndexSlot::kSize) {
      const uint8_t* s = table.data() + at;
      if (s[0] == 0) continue;
      const std::string name = Upper(std::string(GetText(s, IndexSlot::name)));
      ++seen[name];
      if (hot.count(name) != 0) continue;
      if (known[w].count(name) == 0) {
        Fault(file + ": slot " + std::to_string(at / IndexSlot::kSize + 1) + " holds \"" +
              name + "\", which no one entered");
      }
    }
    for (const auto& [name, copies] : seen) {
      if (copies > 1 && !(options_.kill && uncertainChange[w])) {
        Fault(file + ": \"" + name + "\" is in " + std::to_string(copies) + " slots");
      }
    }
  }
}

void FinalCheck::Queues(const std::vector<SlotModel>& models) {
  whosonFile.OpenDefault();
  for (const SlotModel& consumer : models) {
    const int node = consumer.slot;
    std::vector<int> taken = consumer.taken;
    for (int c; (c = whosonFile.QueueGetChar(int16_t(node))) >= 0;) taken.push_back(c);
    // Walk each producer's puts in order beside the bytes taken from it.
    int missing = 0;
    for (const SlotModel& producer : models) {
      if (producer.slot > kMaxProducers) continue;
      auto it = producer.puts.find(node);
      static const std::vector<QueuedByte> kNone;
      const std::vector<QueuedByte>& puts =
          it == producer.puts.end() ? kNone : it->second;
      size_t next = 0;
      for (const int byte : taken) {
        if ((byte >> 4) != producer.slot) continue;
        const uint32_t low = uint32_t(byte & 15);
        // Skip puts that never reached the queue (uncertain) or whose
        // character a killed take carried off (counted against the kills).
        size_t at = next;
        while (at < puts.size() && (puts[at].seq & 15) != low) ++at;
        if (at == puts.size()) {
          Fault("WHOSON.DAT: node " + std::to_string(node) +
                " gave a character of slot " + std::to_string(producer.slot) +
                " out of order or twice (low bits " + std::to_string(low) +
                " after sequence " +
                (next > 0 ? std::to_string(puts[next - 1].seq) : std::string("none")) +
                ")");
          break;
        }
        for (size_t k = next; k < at; ++k) missing += puts[k].certain ? 1 : 0;
        next = at + 1;
      }
      for (size_t k = next; k < puts.size(); ++k) missing += puts[k].certain ? 1 : 0;
    }
    if (missing > consumer.uncertainTakes) {
      Fault("WHOSON.DAT: node " + std::to_string(node) + " lost " +
            std::to_string(missing) + " queued characters; killed takes explain " +
            std::to_string(consumer.uncertainTakes));
    }
  }
}

void FinalCheck::Nodes(const std::vector<SlotModel>& models) {
  for (int node = 1; node <= options_.processes; ++node) {
    int64_t low = 0, high = 0;
    for (const SlotModel& m : models) {
      auto it = m.nodeUpdates.find(node);
      if (it == m.nodeUpdates.end()) continue;
      low += it->second.Low();
      high += it->second.High();
    }
    const std::string path = root_ + "/node" + std::to_string(node) + "/NODE.DAT";
    std::vector<uint8_t> now = test::ReadFileBytes(path);
    if (now.size() != NodeRecord::kSize) continue;  // reported with the lengths
    constexpr size_t kCount = NodeRecord::kLayout.Offset("setting175");
    const int64_t count = int64_t(GetU32(now.data(), kCount)) - 2400;
    if (count < low || count > high) {
      Fault(path + ": " + std::to_string(count) + " updates, the completed ones make " +
            Range(low, high));
    }
  }
}

void FinalCheck::Headers(const std::vector<SlotModel>& models) {
  for (int conf = 1; conf <= kConferences; ++conf) {
    char name[32];
    std::snprintf(name, sizeof name, "M%04d.HDR", conf);
    const std::string path = root_ + "/system/MWORK/" + name;
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    const size_t count = bytes.size() / MsgHeaderRecord::kSize;
    std::map<std::pair<int, int64_t>, size_t> where;  // (slot, op) -> record
    for (size_t r = 0; r < count; ++r) {
      int slot = 0;
      int64_t op = 0;
      if (!HeaderIntact(bytes.data() + r * MsgHeaderRecord::kSize, &slot, &op)) {
        Fault(path + ": record " + std::to_string(r + 1) + " is not a whole header");
        continue;
      }
      if (!where.emplace(std::make_pair(slot, op), r + 1).second) {
        Fault(path + ": the header of slot " + std::to_string(slot) + " operation " +
              std::to_string(op) + " is there twice");
      }
    }
    for (const SlotModel& m : models) {
      for (const Append& a : m.appends[conf]) {
        auto it = where.find({m.slot, a.op});
        if (it == where.end()) {
          if (a.certain) {
            Fault(path + ": the header slot " + std::to_string(m.slot) +
                  " appended as record " + std::to_string(a.record) + " is missing");
          }
          continue;
        }
        if (a.certain && int32_t(it->second) != a.record) {
          Fault(path + ": the header slot " + std::to_string(m.slot) +
                " appended as record " + std::to_string(a.record) + " is record " +
                std::to_string(it->second));
        }
        where.erase(it);
      }
    }
    for (const auto& [id, record] : where) {
      Fault(path + ": record " + std::to_string(record) + " was appended by no one");
    }
  }
}

// The numbering system record counts every node numbered (in kill mode,
// those cut short at most), and no number was given twice.
void FinalCheck::Numbering(const std::vector<SlotModel>& models) {
  const std::string path = NumberingDir(root_) + "/SYSDAT1.DAT";
  const std::vector<uint8_t> now = test::ReadFileBytes(path);
  const auto old = before_.find(root_ + "/system/SYSDAT1.DAT");
  if (now.size() < Sysdat1Record::kSize || old == before_.end() ||
      old->second.size() < Sysdat1Record::kSize) {
    return Fault(path + ": no system record");
  }
  const int64_t first = GetU16(old->second.data(), Sysdat1Record::nodeCount);
  int64_t low = first, high = first;
  for (const SlotModel& m : models) {
    low += m.numberings.done;
    high += m.numberings.High();
  }
  std::map<int, int> given;
  for (const SlotModel& m : models) {
    for (const int n : m.numbers) {
      if (n <= first || n > high || ++given[n] > 1) {
        Fault(path + ": slot " + std::to_string(m.slot) + " was given node number " +
              std::to_string(n) + (given[n] > 1 ? ", given before" : ", out of turn"));
      }
    }
  }
  const int64_t count = GetU16(now.data(), Sysdat1Record::nodeCount);
  if (count < low || count > high) {
    Fault(path + ": nodeCount is " + std::to_string(count) + ", not " + Range(low, high));
  }
}

// Every byte that no operation changes is as kovra-mkinstall left it, and
// every file but the header files keeps its length.
void FinalCheck::Untouched() {
  for (const auto& [path, old] : before_) {
    const std::string name = fs::path(path).filename().string();
    if (name.size() == 9 && name[0] == 'M' && name.substr(5) == ".HDR") continue;
    const std::vector<uint8_t> now = test::ReadFileBytes(path);
    if (now.size() != old.size()) {
      Fault(path + ": length " + std::to_string(now.size()) + ", was " +
            std::to_string(old.size()));
      continue;
    }
    if (name == "USERS.IDX" || name == "ALIAS.IDX") continue;  // checked by name
    std::function<bool(size_t)> mayChange = [](size_t) { return false; };
    if (name == "USERS.DAT") {
      mayChange = [](size_t at) {
        const size_t in = at % UserRecord::kSize;
        return at / UserRecord::kSize < size_t(kHotUsers) &&
               in >= UserRecord::userCounter && in < UserRecord::userCounter + 4;
      };
    } else if (name == "USERS.SPM") {
      mayChange = [](size_t at) {
        const size_t in = at % UserConferenceRecord::kSize;
        return in >= UserConferenceRecord::conferenceCounter &&
               in < UserConferenceRecord::conferenceCounter + 2;
      };
    } else if (name == "WHOSON.DAT") {
      mayChange = [](size_t at) {
        const size_t in = at % WhosonRecord::kSize;
        return (in >= WhosonRecord::queueRing &&
                in < WhosonRecord::queueRing + WhosonRecord::kRingSize) ||
               (in >= WhosonRecord::writeIndex && in < WhosonRecord::readIndex + 2);
      };
    } else if (name == "NODE.DAT") {
      mayChange = [](size_t at) {
        constexpr size_t kCount = NodeRecord::kLayout.Offset("setting175");
        return (at >= NodeRecord::securityLevel && at < NodeRecord::securityLevel + 2) ||
               (at >= kCount && at < kCount + 4);
      };
    }
    for (size_t at = 0; at < now.size(); ++at) {
      if (now[at] != old[at] && !mayChange(at)) {
        Fault(path + ": byte " + std::to_string(at) +
              " changed, though no operation "
              "writes it");
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The run.

std::string CommandLine(int argc, char** argv, const Options& options) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += " ";
    line += argv[i];
  }
  if (!options.seedGiven) line += " --seed=" + std::to_string(options.seed);
  return line;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    try {
      if (name == "--processes") {
        o->processes = std::stoi(value);
      } else if (name == "--operations") {
        o->operations = std::stoll(value);
      } else if (name == "--seconds") {
        o->seconds = std::stod(value);
      } else if (name == "--seed") {
        o->seed = std::stoull(value);
        o->seedGiven = true;
      } else if (name == "--kill") {
        o->kill = true;
      } else if (name == "--dir") {
        o->dir = value;
      } else if (name == "--keep") {
        o->keep = true;
      } else if (name == "--timeout") {
        o->timeout = std::stod(value);
      } else if (name == "--mkinstall") {
        o->mkinstall = value;
      } else if (name == "--lock-delay") {
        o->lockDelayUs = std::stoi(value);
      } else if (name == "--hot") {
        o->hot = true;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return o->processes >= 1 && o->processes <= kMaxSlots && o->operations >= 0 &&
         o->lockDelayUs >= 0 && o->lockDelayUs <= 100000;
}

std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& root) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() &&
        entry.path().string().find("/journal/") == std::string::npos) {
      files[entry.path().string()] = test::ReadFileBytes(entry.path().string());
    }
  }
  return files;
}

int Main(int argc, char** argv) {
  Options options;
  options.seed =
      uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007u;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: kovra-torture [--processes=N (1 to %d)] [--operations=M] "
                 "[--seconds=S] [--seed=X] [--kill] [--dir=DIR] [--keep] [--timeout=S] "
                 "[--lock-delay=US (0 to 100000)] [--hot]\n",
                 kMaxSlots);
    return 2;
  }
  const std::string command = CommandLine(argc, argv, options);
  std::string base = options.dir;
  if (base.empty()) {
    char pattern[] = "/tmp/kovra-torture-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::perror("kovra-torture: mkdtemp");
      return 1;
    }
    base = pattern;
  }
  const std::string root = base + "/bbs";
  std::printf("kovra-torture: seed %" PRIu64 ", %d processes x %" PRId64
              " operations%s%s in %s\n",
              options.seed, options.processes, options.operations,
              options.kill ? ", kill mode" : "",
              options.seconds > 0
                  ? (", at most " + std::to_string(options.seconds) + " s").c_str()
                  : "",
              root.c_str());
  std::fflush(stdout);

  std::vector<std::string> make = {options.mkinstall,
                                   "--quiet",
                                   root,
                                   "--nodes",
                                   std::to_string(options.processes),
                                   "--conferences",
                                   std::to_string(kConferences)};
  for (int u = 1; u <= kHotUsers; ++u) {
    make.insert(make.end(), {"--user", HotName(u), "--alias", HotAlias(u)});
  }
  {
    std::vector<char*> args;
    for (std::string& a : make) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "kovra-torture: %s failed\n", options.mkinstall.c_str());
      return 1;
    }
  }
  // Room for every user number the names carry: USERS.DAT and its rows in
  // USERS.SPM grown with zero records, as a real installation has them.
  fs::resize_file(root + "/system/MWORK/USERS.DAT", uint64_t(kUsers) * UserRecord::kSize);
  fs::resize_file(root + "/system/MWORK/USERS.SPM",
                  uint64_t(kUsers) * kConferences * UserConferenceRecord::kSize);
  fs::create_directories(root + "/journal");
  const auto before = Snapshot(root);
  // The numbering system record, after the snapshot: its count changes.
  fs::create_directories(NumberingDir(root));
  fs::copy_file(root + "/system/SYSDAT1.DAT", NumberingDir(root) + "/SYSDAT1.DAT");

  const uint64_t start = NowMs();
  const uint64_t deadline =
      options.seconds > 0 ? start + uint64_t(options.seconds * 1000) : 0;
  const double timeout = options.timeout > 0
                             ? options.timeout
                             : (options.seconds > 0 ? options.seconds + 300 : 600);
  const uint64_t giveUpAt = start + uint64_t(timeout * 1000);

  std::mt19937_64 rng(options.seed);
  std::vector<pid_t> pids(size_t(options.processes) + 1, 0);
  std::vector<int> generation(size_t(options.processes) + 1, 0);
  std::map<pid_t, int> slotOf;
  int live = 0, killsSent = 0, diedInCall = 0, started = 0;
  std::vector<std::string> failures;

  auto spawn = [&](int slot) {
    TrimJournal(JournalPath(root, slot));
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      Worker worker(options, root, slot, generation[size_t(slot)], deadline);
      std::fflush(nullptr);
      ::_exit(worker.Run());
    }
    ++generation[size_t(slot)];
    ++started;
    pids[size_t(slot)] = pid;
    slotOf[pid] = slot;
    ++live;
  };
  for (int slot = 1; slot <= options.processes; ++slot) spawn(slot);

  auto killAll = [&] {
    for (const pid_t other : pids) {
      if (other > 0) ::kill(other, SIGKILL);
    }
  };
  auto nextKill = [&] {
    return NowMs() + std::uniform_int_distribution<uint64_t>(10, 120)(rng);
  };
  uint64_t killAt = nextKill();
  while (live > 0) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      const int slot = slotOf[pid];
      slotOf.erase(pid);
      pids[size_t(slot)] = 0;
      --live;
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      const bool died = WIFEXITED(status) && WEXITSTATUS(status) == kWorkerDiedInCall;
      if (WIFEXITED(status) && WEXITSTATUS(status) == kWorkerDone) continue;
      if (options.kill && (killed || died) && failures.empty()) {
        diedInCall += died ? 1 : 0;
        spawn(slot);
        continue;
      }
      if (!(killed && (options.kill || !failures.empty()))) {
        failures.push_back("slot " + std::to_string(slot) + "'s process " +
                           std::to_string(pid) + " ended with " +
                           (WIFEXITED(status)
                                ? "exit code " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))));
        killAll();
      }
      continue;
    }
    const uint64_t now = NowMs();
    if (now >= giveUpAt && failures.empty()) {
      failures.push_back("the run did not end within " + std::to_string(int(timeout)) +
                         " s: a process hangs");
      killAll();
    }
    if (options.kill && failures.empty() && now >= killAt && live > 0 &&
        (deadline == 0 || now < deadline)) {
      std::vector<pid_t> running;
      for (const pid_t p : pids) {
        if (p > 0) running.push_back(p);
      }
      if (!running.empty()) {
        ::kill(running[size_t(
                   std::uniform_int_distribution<int>(0, int(running.size()) - 1)(rng))],
               SIGKILL);
        ++killsSent;
      }
      killAt = nextKill();
    }
    SleepMs(2);
  }
  const double elapsed = double(NowMs() - start) / 1000.0;

  Problems problems = failures;
  std::vector<SlotModel> models;
  if (failures.empty()) {
    FinalCheck check(options, root, before);
    problems = check.Run(&models);
  } else {
    for (int slot = 1; slot <= options.processes; ++slot) {
      models.push_back(ReadJournal(JournalPath(root, slot), slot));
    }
  }
  int64_t completed = 0, uncertain = 0;
  for (const SlotModel& m : models) {
    completed += m.completed;
    uncertain += m.uncertain;
  }
  std::printf("kovra-torture: %" PRId64 " operations completed, %" PRId64
              " cut short by kills, in %.1f s (%.0f operations/s); %d processes started, "
              "%d killed by signal, %d ended themselves inside a file call\n",
              completed, uncertain, elapsed,
              elapsed > 0 ? double(completed) / elapsed : 0.0, started, killsSent,
              diedInCall);
  if (!problems.empty()) {
    size_t shown = 0;
    for (const std::string& p : problems) {
      if (++shown > 50) {
        std::printf("  ... and %zu more\n", problems.size() - 50);
        break;
      }
      std::printf("  FAULT: %s\n", p.c_str());
    }
    std::printf(
        "kovra-torture: FAILED; the installation is kept in %s\n"
        "kovra-torture: seed %" PRIu64 "; to repeat: %s\n",
        root.c_str(), options.seed, command.c_str());
    return 1;
  }
  std::printf("kovra-torture: passed, the installation is clean\n");
  if (!options.keep) fs::remove_all(options.dir.empty() ? base : root);
  return 0;
}

}  // namespace
}  // namespace kovra::torture

int main(int argc, char** argv) { return kovra::torture::Main(argc, argv); }
