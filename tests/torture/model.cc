/*
 * Rebuilds what a slot did from its journal, and makes and checks the header bytes that trace a
 * record to its writer. Feed keeps a B line open until its E line comes, then Apply turns the pair
 * into model changes; Finish applies an open line as uncertain. A running worker feeds each line
 * it writes and ReadJournal replays them, so both reach the same state. TrimJournal has to run
 * before a new process appends.
 */
#include "torture/model.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "kovra/core/bytes.h"
#include "kovra/formats/msg_header.h"

namespace kovra::torture {
namespace {

// Runs of spaces give no empty words: "B add 1 2 -5" becomes five words, the kind at index 1 and
// the arguments from index 2.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.emplace_back(line, at, end - at);
    at = end + 1;
  }
  return words;
}

int64_t Int(const std::vector<std::string>& words, size_t i) {
  return i < words.size() ? std::stoll(words[i]) : 0;
}

constexpr uint8_t kMagic[4] = {'T', 'O', 'R', 'T'};
constexpr size_t kPatternFrom = 24;

// Wraps modulo 256: slot 2, operation 5, offset 24 gives 62 + 35 + 312 = 409, stored as 153.
uint8_t PatternByte(int slot, int64_t op, size_t at) {
  return uint8_t(slot * 31 + op * 7 + int64_t(at) * 13);
}

}  // namespace

std::string HotName(int user) { return "Hot User " + std::to_string(user); }
std::string HotAlias(int user) { return "HOT" + std::to_string(user); }

bool ParseName(const std::string& name, TortureName* parsed) {
  int slot = 0;
  long long origin = 0, generation = 0, salt = 0;
  // Case is folded by the index, so a lookup may spell "Tor" any way.
  if (name.size() < 3 || (name[0] | 0x20) != 't' || (name[1] | 0x20) != 'o' ||
      (name[2] | 0x20) != 'r') {
    return false;
  }
  if (std::sscanf(name.c_str() + 3, "%d.%lld.%lld.%lld", &slot, &origin, &generation,
                  &salt) != 4) {
    return false;
  }
  parsed->slot = slot;
  parsed->origin = origin;
  return true;
}

// Slot 2 with origin 10 gives 100 + 8208 % 2000 = 308; different origins can share a number.
uint16_t NumberFor(int slot, int64_t origin) {
  // Past the hot users and within USERS.DAT (kUsers), never 0 or 65535.
  return uint16_t(100 + (int64_t(slot) * 4099 + origin) % (kUsers - 100));
}

void FillHeader(uint8_t* record, int slot, int64_t op, int32_t key, uint32_t tag) {
  std::memcpy(record, kMagic, 4);
  PutU32(record, 4, uint32_t(slot));
  PutU32(record, 8, uint32_t(op));
  PutU32(record, 12, uint32_t(op >> 32));
  PutI32(record, 16, key);
  PutU32(record, 20, tag);
  // Skips the record's own key and tag fields, which are set last and must equal the copies at 16
  // and 20.
  for (size_t at = kPatternFrom; at < MsgHeaderRecord::kSize; ++at) {
    if (at >= MsgHeaderRecord::headerKey && at < MsgHeaderRecord::headerKey + 4) continue;
    if (at >= MsgHeaderRecord::headerTag && at < MsgHeaderRecord::headerTag + 4) continue;
    record[at] = PatternByte(slot, op, at);
  }
  PutI32(record, MsgHeaderRecord::headerKey, key);
  PutU32(record, MsgHeaderRecord::headerTag, tag);
}

// Once the magic matches, slot and op are set even if a later test fails, as the pattern is
// computed from them; use them only on true.
bool HeaderIntact(const uint8_t* record, int* slot, int64_t* op) {
  if (std::memcmp(record, kMagic, 4) != 0) return false;
  *slot = int(GetU32(record, 4));
  *op = int64_t(GetU32(record, 8)) | (int64_t(GetU32(record, 12)) << 32);
  if (GetI32(record, 16) != GetI32(record, MsgHeaderRecord::headerKey) ||
      GetU32(record, 20) != GetU32(record, MsgHeaderRecord::headerTag)) {
    return false;
  }
  for (size_t at = kPatternFrom; at < MsgHeaderRecord::kSize; ++at) {
    if (at >= MsgHeaderRecord::headerKey && at < MsgHeaderRecord::headerKey + 4) continue;
    if (at >= MsgHeaderRecord::headerTag && at < MsgHeaderRecord::headerTag + 4) continue;
    if (record[at] != PatternByte(*slot, *op, at)) return false;
  }
  return true;
}

void SlotModel::Feed(const std::string& line) {
  if (line.empty()) return;
  if (line[0] == 'B') {
    // Must come before started is raised: Apply numbers an append started - 1, which here is still
    // the open operation.
    if (!open_.empty()) Finish();  // the last one never ended
    open_ = line;
    ++started;
    return;
  }
  if (line[0] == 'E' && !open_.empty()) {
    Apply(Split(open_), Split(line), Certainty::kDone);
    open_.clear();
    ++completed;
  }
}

void SlotModel::Finish() {
  if (open_.empty()) return;
  Apply(Split(open_), {}, Certainty::kUncertain);
  open_.clear();
  ++uncertain;
}

void SlotModel::Apply(const std::vector<std::string>& b,
                      const std::vector<std::string>& e, Certainty c) {
  const bool done = c == Certainty::kDone;
  const std::string& kind = b.size() > 1 ? b[1] : "";
  if (kind == "raise") {
    // B raise FIRST SECOND CONFERENCE (user numbers; conference 0 skips the
    // second half).
    const int first = int(Int(b, 2)), second = int(Int(b, 3)), conf = int(Int(b, 4));
    userCounter[first].Add(1, c);
    if (conf >= 1) conferenceCounter[second][conf].Add(1, c);
  } else if (kind == "add") {
    conferenceCounter[Int(b, 2)][Int(b, 3)].Add(Int(b, 4), c);
  } else if (kind == "insert") {
    // B insert WHICH NAME NUMBER / E SLOT
    NameEntry& entry = names[b[3]];
    entry.which = int(Int(b, 2));
    entry.number = uint16_t(Int(b, 4));
    entry.status = !done ? NameEntry::kUncertain
                         : (Int(e, 1) > 0 ? NameEntry::kPresent : NameEntry::kAbsent);
  } else if (kind == "rename" || kind == "delete") {
    // B rename WHICH OLD NEW / B delete WHICH OLD; E SLOT
    const int which = int(Int(b, 2));
    NameEntry& old = names[b[3]];
    NameEntry* renamed = kind == "rename" ? &names[b[4]] : nullptr;
    if (renamed) {
      renamed->which = which;
      renamed->number = old.number;
    }
    if (!done) {
      old.status = NameEntry::kUncertain;
      if (renamed) renamed->status = NameEntry::kUncertain;
      // Lets the final check of a kill run accept names left twice, or still found after removal,
      // in this index.
      uncertainIndexChange[which] = true;
    } else if (Int(e, 1) > 0) {
      old.status = NameEntry::kGone;
      if (renamed) renamed->status = NameEntry::kPresent;
    } else if (renamed) {
      // With result 0 the old name keeps its status; only the new one is marked absent.
      renamed->status = NameEntry::kAbsent;
    }
  } else if (kind == "put") {
    // B put NODE SEQ LENGTH / E QUEUED
    const int node = int(Int(b, 2));
    const uint32_t seq = uint32_t(Int(b, 3));
    const int length = int(Int(b, 4));
    // An uncertain put counts as queued, so that nextSeq moves on and its numbers are not used
    // again. A put at 14 of length 3 records 14, 15 and 16 and leaves nextSeq at 17; a completed
    // put that queued nothing leaves it at 14.
    const bool queued = !done || Int(e, 1) > 0;
    if (queued) {
      for (int i = 0; i < length; ++i) puts[node].push_back({seq + uint32_t(i), done});
      nextSeq[node] = seq + uint32_t(length);
    }
  } else if (kind == "take") {
    // Each uncertain take may have removed one character, so the final check allows one missing
    // per such take.
    if (!done) {
      ++uncertainTakes;
    } else if (Int(e, 1) >= 0) {
      taken.push_back(int(Int(e, 1)));
    }
  } else if (kind == "node") {
    // B node NODE / E WRITTEN
    if (!done || Int(e, 1) > 0) nodeUpdates[int(Int(b, 2))].Add(1, c);
  } else if (kind == "number") {
    // B number / E NUMBER
    numberings.Add(1, c);
    if (done) numbers.push_back(int(Int(e, 1)));
  } else if (kind == "append") {
    // B append CONFERENCE KEY TAG / E RECORD
    Append a;
    a.op = started - 1;
    a.key = int32_t(Int(b, 3));
    a.tag = uint32_t(Int(b, 4));
    a.certain = done;
    a.record = done ? int32_t(Int(e, 1)) : 0;
    // An uncertain append is kept with record 0, so that its header, if found in the file, still
    // has an owner.
    if (!done || a.record > 0) appends[Int(b, 2)].push_back(a);
  }
  // lookups and searches change nothing
}

SlotModel ReadJournal(const std::string& path, int slot) {
  SlotModel model;
  model.slot = slot;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) model.Feed(line);
  model.Finish();
  return model;
}

void TrimJournal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t end = text.rfind('\n');
  // For "B take", a newline and a half-written "E 1", keep is 7: the E text goes and the take
  // becomes uncertain. Without any newline the whole file is cut.
  const size_t keep = end == std::string::npos ? 0 : end + 1;
  // A journal left as it is still reads to its last whole line; only the
  // next line would run into the half one.
  if (keep != text.size() && ::truncate(path.c_str(), off_t(keep)) != 0) {
    std::fprintf(stderr, "kovra-torture: cannot cut %s: %s\n", path.c_str(),
                 std::strerror(errno));
  }
}

}  // namespace kovra::torture
