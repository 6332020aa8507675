#include "users.h"

#include <cstring>

#include "../core/bytes.h"
#include "../core/system.h"
#include "flags.h"
#include "user_index.h"

namespace kovra {
namespace {

constexpr int32_t kMaxUser = 65534;

constexpr int16_t kCounterMax = UserConferenceRecord::kCounterMax;

// An add: the exact sum, never below 0 and never past the top of the range.
int16_t AddWithin(int16_t counter, int16_t amount) {
  const int32_t sum = int32_t(counter) + int32_t(amount);
  if (sum < 0) return 0;
  return sum > kCounterMax ? kCounterMax : int16_t(sum);
}

// A raise: one more, except at the top of the range, where it stays instead
// of wrapping to -32768. A counter below 0 is raised as it stands.
int16_t RaiseWithin(int16_t counter, int16_t) {
  return counter == kCounterMax ? counter : int16_t(counter + 1);
}

// Read, change and write back one USERS.SPM record under its hold; a record
// kept by another node is waited for without end, as Read does. Returns
// false when the record lies beyond the end of the file (nothing written).
bool UpdateConferenceRecord(int32_t r, int16_t amount,
                            int16_t (*change)(int16_t, int16_t)) {
  const RangeHold hold = usersSpmFile.WaitForRecords(r);
  if (!hold.ok() || !usersSpmFile.ReadIfPresent(r)) return false;
  uint8_t* record = usersSpmFile.record;
  PutI16(record, UserConferenceRecord::conferenceCounter,
         change(GetI16(record, UserConferenceRecord::conferenceCounter), amount));
  usersSpmFile.ClearReserved();
  usersSpmFile.Write(r);
  return true;
}

}  // namespace

void UsersFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\USERS.DAT"); }
void UsersSpmFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\USERS.SPM"); }
void UsersSpfFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\USERS.SPF"); }

void UsersFile::ClearReserved() {
  ClearBits(record + UserRecord::userFlags, UserRecord::kFirstReservedFlag,
            UserRecord::kFlagBytes);
  std::memset(record + UserRecord::reserved, 0, UserRecord::kReservedLength);
}

void UsersSpmFile::ClearReserved() {
  ClearBits(record + UserConferenceRecord::conferenceFlags,
            UserConferenceRecord::kFirstReservedFlag, UserConferenceRecord::kFlagBytes);
}

int32_t ConferenceRecordNumber(int32_t user, int16_t conference) {
  if (user < 1 || user > kMaxUser || conference < 1 || conference > MconfCount) return 0;
  // At most 65533 * 32767 + 32767, inside 32 bits.
  return (user - 1) * int32_t(MconfCount) + conference;
}

void RaiseUserCounters(const char* firstName, const char* secondName,
                       int16_t conference) {
  const int32_t first = FindUserNumber(firstName);
  if (first >= 1) {
    const RangeHold hold = usersFile.WaitForRecords(first);
    if (hold.ok() && usersFile.ReadIfPresent(first)) {
      PutU32(usersFile.record, UserRecord::userCounter,
             GetU32(usersFile.record, UserRecord::userCounter) + 1u);
      usersFile.ClearReserved();
      usersFile.Write(first);
    }
  }

  const int32_t second = FindUserNumber(secondName);
  const int32_t r = ConferenceRecordNumber(second, conference);
  if (r != 0) UpdateConferenceRecord(r, 1, RaiseWithin);
}

void AddConferenceCounter(const char* name, int16_t conference, int16_t amount) {
  const int32_t r = ConferenceRecordNumber(FindUserNumber(name), conference);
  if (r != 0) UpdateConferenceRecord(r, amount, AddWithin);
}

void AddConferenceCounterToAll(int16_t conference, int16_t amount) {
  if (conference < 1 || conference > MconfCount) return;
  const int32_t users = usersFile.Count();
  for (int32_t u = 1; u <= users && u <= kMaxUser; ++u) {
    // Rows follow in user order, so once one is missing all later ones are.
    if (!UpdateConferenceRecord(ConferenceRecordNumber(u, conference), amount,
                                AddWithin)) {
      return;
    }
  }
}

}  // namespace kovra
