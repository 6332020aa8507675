// What one torture slot has done, rebuilt from its journal: the worker that
// takes over a killed slot continues from it, and the final check compares
// the installation with the models of all slots.
//
// A journal is a text file of lines. Each operation writes "B <kind> <args>"
// before it starts and "E <results>" once it has returned; an operation
// whose B line has no E line (its process was killed in between) is
// uncertain: it may have happened, wholly or in part, or not at all.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kovra::torture {

inline constexpr int kHotUsers = 3;
inline constexpr int kConferences = 2;
// Queue bytes carry their producer in the high four bits (1 to 15) and the
// low four bits of its sequence number, so at most 15 slots produce.
inline constexpr int kMaxProducers = 15;
inline constexpr int kMaxSlots = 64;
// The numbers new nodes are given are 16-bit: the slots together number at
// most this many.
inline constexpr int kMaxNumberings = 60000;

// The hot users' names and aliases, as kovra-mkinstall enters them.
std::string HotName(int user);
std::string HotAlias(int user);

// A name a slot enters: "Tor<slot>.<origin>.<generation>.<salt>" and three
// letters that steer its hash. The user
// number is fixed by slot and origin (the operation that first inserted it),
// so a rename keeps it and anyone can tell the number a name must have.
struct TortureName {
  int slot = 0;
  int64_t origin = 0;
};
bool ParseName(const std::string& name, TortureName* parsed);
uint16_t NumberFor(int slot, int64_t origin);
// The users the installation holds, so that every number NumberFor gives is
// a user of USERS.DAT, as the operator's check requires of an index; few
// enough that the final checks stay quick under the sanitizers.
inline constexpr int64_t kUsers = 2100;

// The bytes a header record carries: its writer, the writer's operation,
// the key and the tag, and a pattern over every other byte, so that a torn
// or misplaced record shows.
void FillHeader(uint8_t* record, int slot, int64_t op, int32_t key, uint32_t tag);
bool HeaderIntact(const uint8_t* record, int* slot, int64_t* op);

enum class Certainty { kDone, kUncertain };

struct NameEntry {
  int which = 0;  // 0 USERS.IDX, 1 ALIAS.IDX
  uint16_t number = 0;
  enum Status { kPresent, kAbsent, kGone, kUncertain } status = kAbsent;
};

struct QueuedByte {
  uint32_t seq = 0;
  bool certain = true;
};

struct Append {
  int64_t op = 0;
  int32_t key = 0;
  uint32_t tag = 0;
  int32_t record = 0;  // 0 while uncertain
  bool certain = true;
};

// A counter's change by one slot: what completed, and the range the
// uncertain changes may add.
struct CounterChange {
  int64_t done = 0;
  int64_t uncertainUp = 0;    // the sum of uncertain positive changes
  int64_t uncertainDown = 0;  // the sum of uncertain negative changes (<= 0)
  int64_t Low() const { return done + uncertainDown; }
  int64_t High() const { return done + uncertainUp; }
  void Add(int64_t amount, Certainty c) {
    if (c == Certainty::kDone) {
      done += amount;
    } else if (amount > 0) {
      uncertainUp += amount;
    } else {
      uncertainDown += amount;
    }
  }
};

struct SlotModel {
  int slot = 0;
  int64_t started = 0;    // operations begun (B lines)
  int64_t completed = 0;  // operations with their E line
  int64_t uncertain = 0;
  std::map<std::string, NameEntry> names;
  bool uncertainIndexChange[2] = {false, false};
  CounterChange userCounter[kHotUsers + 1];
  CounterChange conferenceCounter[kHotUsers + 1][kConferences + 1];
  // Queue puts by target node, in order, and this slot's takes from its
  // own node's queue.
  std::map<int, std::vector<QueuedByte>> puts;
  std::map<int, uint32_t> nextSeq;
  std::vector<int> taken;
  int uncertainTakes = 0;
  std::map<int, CounterChange> nodeUpdates;
  // New nodes numbered through the numbering SYSDAT1.DAT: how many, and the
  // numbers the completed ones were given.
  CounterChange numberings;
  std::vector<int> numbers;
  std::vector<Append> appends[kConferences + 1];

  // Takes one journal line into the model.
  void Feed(const std::string& line);
  // Ends the journal: an operation still open is uncertain.
  void Finish();

 private:
  void Apply(const std::vector<std::string>& begin, const std::vector<std::string>& end,
             Certainty c);
  std::string open_;
};

// Where slot's journal is kept in the run's directory root.
inline std::string JournalPath(const std::string& root, int slot) {
  return root + "/journal/" + std::to_string(slot) + ".log";
}
// The model of a slot from its journal file (a missing file is an empty
// journal).
SlotModel ReadJournal(const std::string& path, int slot);
// Cuts a journal after its last whole line, so that a line a killed process
// left half written does not run into the next one.
void TrimJournal(const std::string& path);

}  // namespace kovra::torture
