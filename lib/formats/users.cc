#include "kovra/formats/users.h"

#include <algorithm>
#include <cstring>

#include "kovra/core/bytes.h"
#include "kovra/core/globals.h"
#include "kovra/formats/user_index.h"

namespace kovra {
namespace {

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
// kept by another node is waited for as Read does. Returns false when the
// record lies beyond the end of the file (nothing written).
bool UpdateConferenceRecord(UsersSpmFile& file, int32_t r, int16_t amount,
                            int16_t (*change)(int16_t, int16_t)) {
  const RangeHold hold = file.HoldRecords(r, 1, Deadline::AsRecords());
  if (!hold.ok() || !file.ReadIfPresent(r)) return false;
  PutI16(file.record, UserConferenceRecord::conferenceCounter,
         change(GetI16(file.record, UserConferenceRecord::conferenceCounter), amount));
  file.ClearReserved();
  file.Write(r);
  return true;
}

int32_t FindUser(const UserFiles& files, const char* name) {
  return FindUserNumber(files.names, files.aliases, name);
}

}  // namespace

void UsersFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\USERS.DAT"); }
void UsersSpmFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\USERS.SPM"); }
void UsersSpfFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\USERS.SPF"); }

int32_t ConferenceRecordNumber(int32_t user, int16_t conference) {
  if (user < 1 || user > kMaxUserNumber || conference < 1 || conference > MconfCount) {
    return 0;
  }
  // At most 65533 * 32767 + 32767, inside 32 bits.
  return (user - 1) * int32_t(MconfCount) + conference;
}

void RaiseUserCounters(const UserFiles& files, const char* firstName,
                       const char* secondName, int16_t conference) {
  const int32_t first = FindUser(files, firstName);
  if (first >= 1) {
    UsersFile& users = files.users;
    const RangeHold hold = users.HoldRecords(first, 1, Deadline::AsRecords());
    if (hold.ok() && users.ReadIfPresent(first)) {
      PutU32(users.record, UserRecord::userCounter,
             GetU32(users.record, UserRecord::userCounter) + 1u);
      users.ClearReserved();
      users.Write(first);
    }
  }

  const int32_t r = ConferenceRecordNumber(FindUser(files, secondName), conference);
  if (r != 0) UpdateConferenceRecord(files.conferences, r, 1, RaiseWithin);
}

void AddConferenceCounter(const UserFiles& files, const char* name, int16_t conference,
                          int16_t amount) {
  const int32_t r = ConferenceRecordNumber(FindUser(files, name), conference);
  if (r != 0) UpdateConferenceRecord(files.conferences, r, amount, AddWithin);
}

void AddConferenceCounterToAll(const UserFiles& files, int16_t conference,
                               int16_t amount) {
  (void)AddConferenceCounterToAll(files, conference, amount, nullptr, nullptr);
}

int32_t AddConferenceCounterToAll(const UserFiles& files, int16_t conference,
                                  int16_t amount, UserProgressHook progress,
                                  void* context) {
  if (conference < 1 || conference > MconfCount) return 0;
  const int32_t users = std::min(files.users.Count(), kMaxUserNumber);
  UsersSpmFile& file = files.conferences;
  // The file's own reserved clearing, taken once for the whole run as the
  // mask of the bits it keeps (it only clears), so that each record costs an
  // AND per byte rather than a walk of the layout.
  uint8_t keep[UsersSpmFile::kRecordSize];
  uint8_t saved[sizeof keep];
  std::memcpy(saved, file.record, sizeof keep);
  std::memset(file.record, 0xff, sizeof keep);
  file.ClearReserved();
  std::memcpy(keep, file.record, sizeof keep);
  std::memcpy(file.record, saved, sizeof keep);
  // ConferenceRecordNumber(u, conference) for every u of the run, whose
  // bounds are checked above.
  const int32_t stride = MconfCount;
  for (int32_t u = 1; u <= users; ++u) {
    const int32_t r = (u - 1) * stride + conference;
    const RangeHold hold = file.HoldRecords(r, 1, Deadline::AsRecords());
    // Rows follow in user order, so once one is missing all later ones are.
    if (!hold.ok() || !file.ReadIfPresent(r)) return u - 1;
    PutI16(file.record, UserConferenceRecord::conferenceCounter,
           AddWithin(GetI16(file.record, UserConferenceRecord::conferenceCounter), amount));
    users_internal::KeepBits(file.record, keep);
    file.Write(r);
    if (progress != nullptr) progress(u, users, context);
  }
  return users;
}

namespace {

// One record of an update by user number: held, read, changed, written.
template <class File, class Change>
CounterStep UpdateStep(File& file, int32_t r, Change change) {
  if (r == 0) return CounterStep::kNothing;
  const RangeHold hold = file.HoldRecords(r, 1, Deadline::AsRecords());
  if (!hold.ok()) return CounterStep::kNotDone;
  if (!file.ReadIfPresent(r)) {
    return file.isOpen ? CounterStep::kNothing : CounterStep::kNotDone;
  }
  change(file.record);
  file.ClearReserved();
  file.Write(r);
  return CounterStep::kChanged;
}

}  // namespace

CounterStep RaiseUserCounterOf(const UserFiles& files, int32_t user) {
  const int32_t r = user >= 1 && user <= kMaxUserNumber ? user : 0;
  return UpdateStep(files.users, r, [](uint8_t* record) {
    PutU32(record, UserRecord::userCounter, GetU32(record, UserRecord::userCounter) + 1u);
  });
}

CounterStep RaiseConferenceCounterOf(const UserFiles& files, int32_t user,
                                     int16_t conference) {
  return UpdateStep(
      files.conferences, ConferenceRecordNumber(user, conference), [](uint8_t* record) {
        PutI16(record, UserConferenceRecord::conferenceCounter,
               RaiseWithin(GetI16(record, UserConferenceRecord::conferenceCounter), 1));
      });
}

CounterStep AddConferenceCounterOf(const UserFiles& files, int32_t user,
                                   int16_t conference, int16_t amount) {
  return UpdateStep(
      files.conferences, ConferenceRecordNumber(user, conference),
      [amount](uint8_t* record) {
        PutI16(
            record, UserConferenceRecord::conferenceCounter,
            AddWithin(GetI16(record, UserConferenceRecord::conferenceCounter), amount));
      });
}

}  // namespace kovra
