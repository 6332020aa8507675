// MWORK\USERS.DAT, MWORK\USERS.SPM and MWORK\USERS.SPF: the per-user files,
// and the counters kept in the first two. User u (1 to 65534, found by name
// through FindUserNumber) is record u of USERS.DAT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kovra/core/data_file.h"
#include "kovra/core/layout.h"
#include "kovra/formats/user_index.h"

namespace kovra {

// User numbers run from 1 to kMaxUserNumber: 0 is no record number, and
// 65535 is the 16-bit form of the -1 that means "no such user".
inline constexpr int32_t kMaxUserNumber = 65534;

// The 1024-byte record of USERS.DAT, as far as the library reads it; all
// other bytes pass through an update unchanged.
inline constexpr Field kUserFields[] = {
    {"bytes0", 0, 448, FieldType::kBytes},
    // Raised by 1 by RaiseUserCounters for its first user.
    {"userCounter", 448, 4, FieldType::kUnsigned},
    {"bytes452", 452, 6, FieldType::kBytes},
    // 80 flags; 0 to 9 are kept, 10 to 79 are reserved.
    {"userFlags", 458, 10, FieldType::kFlags, 0, nullptr, 10},
    {"reserved", 468, 556, FieldType::kReserved},
};

struct UserRecord {
  static constexpr Layout kLayout = MakeLayout("USERS", 1024, kUserFields);
  static_assert(IsWellFormed(kLayout));
  static constexpr size_t kSize = kLayout.size;
  static constexpr size_t userCounter = kLayout.Offset("userCounter");  // 32-bit
  static constexpr size_t userFlags = kLayout.Offset("userFlags");
};

// The 13-byte record of USERS.SPM: one user in one conference.
inline constexpr Field kUserConferenceFields[] = {
    {"bytes0", 0, 8, FieldType::kBytes},
    {"conferenceCounter", 8, 2, FieldType::kSigned},
    {"bytes10", 10, 2, FieldType::kBytes},
    // 8 flags; 0 and 1 are kept, 2 to 7 are reserved.
    {"conferenceFlags", 12, 1, FieldType::kFlags, 0, nullptr, 2},
};

struct UserConferenceRecord {
  static constexpr Layout kLayout = MakeLayout("USERS.SPM", 13, kUserConferenceFields);
  static_assert(IsWellFormed(kLayout));
  static constexpr size_t kSize = kLayout.size;
  static constexpr size_t conferenceCounter = kLayout.Offset("conferenceCounter");
  static constexpr size_t conferenceFlags = kLayout.Offset("conferenceFlags");
  // The top of the counter's range, where a raise or an add stops.
  static constexpr int16_t kCounterMax = 32767;
};

// MWORK\USERS.DAT: one 1024-byte record per user; the record number is the
// user number.
class UsersFile : public RecordFile<UserRecord::kSize> {
 public:
  void OpenDefault();
  // Clears flags 10 to 79 of userFlags and bytes 468 to 1023 of the buffer.
  void ClearReserved() { ClearReservedFields(UserRecord::kLayout, record); }
};

// MWORK\USERS.SPM: one 13-byte record per user and conference.
class UsersSpmFile : public RecordFile<UserConferenceRecord::kSize> {
 public:
  void OpenDefault();
  // Clears flags 2 to 7 of conferenceFlags in the buffer.
  void ClearReserved() { ClearReservedFields(UserConferenceRecord::kLayout, record); }
};

// MWORK\USERS.SPF: 1-byte records; Count is the length in bytes.
class UsersSpfFile : public RecordFile<1> {
 public:
  void OpenDefault();
};

// The files the counter updates work on: the two user files, and the two
// indexes through which users are found by name.
struct UserFiles {
  UsersFile& users;
  UsersSpmFile& conferences;
  UserIndexFile& names;
  UserIndexFile& aliases;
};

// The USERS.SPM record of user and conference, or 0 when either is outside
// its range (user 1 to kMaxUserNumber, conference 1 to MconfCount).
// USERS.SPM holds one row of MconfCount records per user, in user order, one
// record per conference in conference order: user u and conference c are
// record (u - 1) * MconfCount + c.
int32_t ConferenceRecordNumber(int32_t user, int16_t conference);

// Raises userCounter of firstName's USERS.DAT record by 1 (32 bits, the
// carry going into the high word), then the conference counter of
// secondName in conference by 1 (a counter at 32767 stays there; one below
// 0 is raised as it stands). Each half holds its one record locked from its
// read to its write, waiting on while another node keeps it (as Read does),
// so that updates of several nodes at once are never lost; the first record
// is let go before the second is held. Each half is skipped when its name
// is in neither index (or has user number 0), when its record lies beyond
// the end of its file (the library neither makes nor lengthens USERS.SPM),
// and when its file is closed or cannot be locked; the second also when
// conference is outside 1 to MconfCount. The second half runs whether or
// not the first found its user.
void RaiseUserCounters(const UserFiles& files, const char* firstName,
                       const char* secondName, int16_t conference);

// Adds amount to name's counter in conference, formed without 16-bit
// overflow and kept within 0 to 32767, with the record held from its read to
// its write as RaiseUserCounters holds it. Does nothing when the name is in
// neither index, the conference is outside 1 to MconfCount, the record lies
// beyond the end of USERS.SPM, or the file is closed or cannot be locked.
void AddConferenceCounter(const UserFiles& files, const char* name, int16_t conference,
                          int16_t amount);

// The same for every record position of USERS.DAT (its Count, 0 when it is
// closed, and at most kMaxUserNumber), users in ascending order, each
// record held from its read to its write and let go before the next is held.
// Stops at the first user whose record lies beyond the end of USERS.SPM.
// Uses neither the indexes nor the content of USERS.DAT.
void AddConferenceCounterToAll(const UserFiles& files, int16_t conference,
                               int16_t amount);

// Told after each user's record is written by the AddConferenceCounterToAll
// below: the users done so far and the users in all, and the context given.
using UserProgressHook = void (*)(int32_t done, int32_t total, void* context);
// AddConferenceCounterToAll, telling progress (when not null) after each
// user, so that a tool can show how far a long run is. Returns the number of
// users whose record was written: fewer than the users of USERS.DAT when it
// stopped at a missing row.
int32_t AddConferenceCounterToAll(const UserFiles& files, int16_t conference,
                                  int16_t amount, UserProgressHook progress,
                                  void* context);

// What a counter update by user number did with the one record it
// addresses, for callers that must say exactly what was changed when an
// update is cut short.
enum class CounterStep : uint8_t {
  kChanged,  // read, changed and written back
  kNothing,  // nothing to change: a user or conference number outside its
             // range, or the record beyond the end of its file
  kNotDone,  // the record could not be had: the file is closed or cannot be
             // locked, or another program kept the record past a bounded
             // wait (told through FatalError, whose hook returned)
};

// The halves of RaiseUserCounters and AddConferenceCounter for a user given
// by number, each one record held from its read to its write, so that a
// caller taking the steps one after another knows which of them were done.
// On kChanged the file's record buffer holds the record as written. A write
// that fails is reported through FatalError, as every Write.
CounterStep RaiseUserCounterOf(const UserFiles& files, int32_t user);
CounterStep RaiseConferenceCounterOf(const UserFiles& files, int32_t user,
                                     int16_t conference);
CounterStep AddConferenceCounterOf(const UserFiles& files, int32_t user,
                                   int16_t conference, int16_t amount);

namespace users_internal {

// record[i] &= keep[i] for each of the N bytes, a word at a time: how
// AddConferenceCounterToAll clears a record's reserved bits with the mask of
// the bits ClearReserved keeps. The last word may overlap the one before
// it, since a byte ANDed twice with its mask is ANDed once.
template <size_t N>
void KeepBits(uint8_t* record, const uint8_t (&keep)[N]) {
  static_assert(N >= 8);
  auto word = [&](size_t at) {
    uint64_t r, k;
    std::memcpy(&r, record + at, 8);
    std::memcpy(&k, keep + at, 8);
    r &= k;
    std::memcpy(record + at, &r, 8);
  };
  for (size_t at = 0; at + 8 <= N; at += 8) word(at);
  if (N % 8 != 0) word(N - 8);
}

}  // namespace users_internal

}  // namespace kovra
