/*
 * Checks the counter updates of USERS.DAT and USERS.SPM through the library's global file objects,
 * mostly by comparing the files' bytes before and after. The fixture lays out four users by twelve
 * conferences, and its helpers go through the same record buffers as the file objects, so a Read
 * replaces what a buffer held. The system directory has to be set before the files are opened, and
 * MconfCount before a matrix record is addressed; forked nodes repeat both steps for themselves.
 * The mask tests work on plain arrays and need no installation.
 */
#include "kovra/formats/users.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kovra/core/bytes.h"
#include "kovra/core/share.h"
#include "kovra/formats/user_index.h"
#include "kovra/installation.h"
#include "support.h"

namespace kovra {
namespace {

using test::FatalMessages;
using test::ForkChild;
using test::LibraryTest;
using test::ReadFileBytes;
using test::WaitChild;
using test::WriteFileBytes;

constexpr int16_t kConferences = 12;
constexpr size_t kCounter = UserConferenceRecord::conferenceCounter;

// An installation's system directory with four users: "Ann" (1, alias
// "Annie"), "Bob" (2), "Cy" (3) and "Dee" (4), every record filled with a
// pattern so that bytes the updates must not touch are seen to stay.
class UsersTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    system_ = dir_ / "system";
    std::filesystem::create_directories(system_ + "/MWORK");
    ASSERT_TRUE(SetSystemDir(system_.c_str()));
    MconfCount = kConferences;
    for (const char* index : {"USERS.IDX", "ALIAS.IDX"}) {
      WriteFileBytes(system_ + "/MWORK/" + index, {});
      // Growing the empty file fills it with zero bytes, so both indexes start as full-sized
      // tables with nothing but zeros in them.
      std::filesystem::resize_file(system_ + "/MWORK/" + index,
                                   uint64_t(IndexSlot::kTableBytes));
    }
    std::vector<uint8_t> users(kUsers * UserRecord::kSize);
    // The factor 7 is odd, so 256 bytes in a row are all different: byte 0 is 3, byte 36 is 255
    // and byte 37 wraps to 6. A byte written to the wrong place therefore shows.
    for (size_t i = 0; i < users.size(); ++i) users[i] = uint8_t(i * 7 + 3);
    WriteFileBytes(UsersPath(), users);
    std::vector<uint8_t> spm(size_t(kUsers) * kConferences * UserConferenceRecord::kSize);
    for (size_t i = 0; i < spm.size(); ++i) spm[i] = uint8_t(i * 5 + 1);
    WriteFileBytes(SpmPath(), spm);
    OpenFiles();
    ASSERT_NE(usersIdxFile.Insert("Ann", 1), 0);
    ASSERT_NE(aliasIdxFile.Insert("Annie", 1), 0);
    ASSERT_NE(usersIdxFile.Insert("Bob", 2), 0);
    ASSERT_NE(usersIdxFile.Insert("Cy", 3), 0);
    ASSERT_NE(usersIdxFile.Insert("Dee", 4), 0);
    // The pattern also filled the conference counters, so they are zeroed here and tests can
    // expect plain values. The user counters in USERS.DAT keep their pattern, which is why tests
    // compare those with a value read earlier.
    for (int16_t c = 1; c <= kConferences; ++c) {
      for (int32_t u = 1; u <= kUsers; ++u) SetCounter(u, c, 0);
    }
  }

  static void OpenFiles() {
    usersFile.OpenDefault();
    usersSpmFile.OpenDefault();
    usersIdxFile.OpenIndex(0);
    aliasIdxFile.OpenIndex(1);
  }

  std::string UsersPath() const { return system_ + "/MWORK/USERS.DAT"; }
  std::string SpmPath() const { return system_ + "/MWORK/USERS.SPM"; }

  // Returns a copy, because the next Read of usersSpmFile overwrites its record buffer.
  static std::vector<uint8_t> SpmRecord(int32_t user, int16_t conference) {
    usersSpmFile.Read(ConferenceRecordNumber(user, conference));
    return std::vector<uint8_t>(usersSpmFile.record, usersSpmFile.record + 13);
  }
  static int16_t Counter(int32_t user, int16_t conference) {
    return GetI16(SpmRecord(user, conference).data(), kCounter);
  }
  // Reads the record first so that its other bytes go back unchanged. The value is stored as
  // given, without the limits the updates apply, so a test can start from a negative counter.
  static void SetCounter(int32_t user, int16_t conference, int16_t value) {
    const int32_t r = ConferenceRecordNumber(user, conference);
    usersSpmFile.Read(r);
    PutI16(usersSpmFile.record, kCounter, value);
    usersSpmFile.Write(r);
  }
  static uint32_t UserCounter(int32_t user) {
    usersFile.Read(user);
    return GetU32(usersFile.record, UserRecord::userCounter);
  }

  static constexpr int32_t kUsers = 4;
  std::string system_;
};

// Records are numbered from 1, user by user: user 3, conference 5 is (3 - 1) * 12 + 5 = 29. Users
// run from 1 to 65534 and conferences from 1 to MconfCount; anything outside gives 0, which is no
// record.
TEST_F(UsersTest, ConferenceRecordNumbers) {
  struct Case {
    int32_t user;
    int16_t conference;
    int32_t record;
  } cases[] = {
      {3, 5, 29}, {1, 1, 1},     {1, 12, 12}, {2, 1, 13}, {65534, 12, 786408}, {0, 1, 0},
      {-1, 1, 0}, {65535, 1, 0}, {1, 0, 0},   {1, 13, 0}, {1, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConferenceRecordNumber(c.user, c.conference), c.record)
        << c.user << " " << c.conference;
  }
  // The largest number there is, 2147352578, still fits an int32_t, with 131069 to spare.
  MconfCount = 32767;
  EXPECT_EQ(ConferenceRecordNumber(65534, 32767), 65534 * 32767);
  MconfCount = 0;
  EXPECT_EQ(ConferenceRecordNumber(1, 1), 0);
}

// An added amount is summed without wrapping and then held between 0 and 32767: 5 - 7 gives 0 and
// 32760 + 100 gives 32767. A raise stops at 32767 too but does not lift a negative counter to 0,
// so -5 becomes -4.
TEST_F(UsersTest, CounterArithmetic) {
  struct Case {
    int16_t counter;
    int16_t amount;  // 0: a raise through RaiseUserCounters
    int16_t result;
  } cases[] = {
      {5, -7, 0},        {10, -10, 0},       {3, -2, 1},          {-5, 10, 5},
      {-32768, -1, 0},   {100, 5, 105},      {32760, 100, 32767}, {32767, 32767, 32767},
      {0, -32768, 0},    {-32768, 32767, 0}, {0, 0, 1},           {41, 0, 42},
      {32767, 0, 32767}, {-5, 0, -4},
  };
  for (const Case& c : cases) {
    SetCounter(2, 7, c.counter);
    if (c.amount == 0) {
      // The unknown first name leaves USERS.DAT out of it, so only Bob's conference counter moves.
      RaiseUserCounters("nobody", "bob", 7);
    } else {
      AddConferenceCounter("BOB", 7, c.amount);
    }
    EXPECT_EQ(Counter(2, 7), c.result) << c.counter << " " << c.amount;
  }
  // The columns on either side of conference 7 still hold the zeros of SetUp.
  EXPECT_EQ(Counter(2, 6), 0);
  EXPECT_EQ(Counter(2, 8), 0);
}

TEST_F(UsersTest, UpdatesClearReservedFlagsAndBytesAndKeepTheRest) {
  usersFile.Read(1);
  // One more than 65535 carries into the third byte, so a counter handled as 16 bits would come
  // back as 0.
  PutU32(usersFile.record, UserRecord::userCounter, 65535);
  std::memset(usersFile.record + UserRecord::userFlags, 0xFF, 10);
  usersFile.Write(1);
  usersSpmFile.Read(ConferenceRecordNumber(1, 3));
  usersSpmFile.record[UserConferenceRecord::conferenceFlags] = 0xFF;
  usersSpmFile.Write(ConferenceRecordNumber(1, 3));
  const std::vector<uint8_t> userBefore = ReadFileBytes(UsersPath());
  const std::vector<uint8_t> spmBefore = ReadFileBytes(SpmPath());

  RaiseUserCounters("ann", "annie", 3);  // the same user under both names

  const std::vector<uint8_t> user = ReadFileBytes(UsersPath());
  EXPECT_EQ(GetU32(user.data(), UserRecord::userCounter), 65536u);
  EXPECT_EQ(user[458], 0xFF);  // flags 0 to 7
  EXPECT_EQ(user[459], 0x03);  // flags 8 and 9
  for (size_t i = 460; i < 1024; ++i) ASSERT_EQ(user[i], 0) << i;
  // Bytes 448 to 451, the counter, are left out of these comparisons since the raise changes them;
  // the records of the other users start at 1024.
  for (size_t i = 0; i < 448; ++i) ASSERT_EQ(user[i], userBefore[i]) << i;
  for (size_t i = 452; i < 458; ++i) ASSERT_EQ(user[i], userBefore[i]) << i;
  for (size_t i = 1024; i < user.size(); ++i) ASSERT_EQ(user[i], userBefore[i]) << i;

  const std::vector<uint8_t> spm = ReadFileBytes(SpmPath());
  // Record numbers start at 1 and offsets at 0: user 1, conference 3 is record 3, at byte 26. Its
  // counter is then at 34 and 35 and its flags at 38, the only bytes of the file allowed to
  // differ.
  const size_t at = size_t(ConferenceRecordNumber(1, 3) - 1) * 13;
  EXPECT_EQ(GetI16(spm.data(), at + kCounter), 1);
  EXPECT_EQ(spm[at + 12], 0x03);
  for (size_t i = 0; i < spm.size(); ++i) {
    if (i == at + 8 || i == at + 9 || i == at + 12) continue;
    ASSERT_EQ(spm[i], spmBefore[i]) << i;
  }
}

// The word-at-a-time AND of the update of every user, over every record
// length around the first three word boundaries, against a byte at a time:
// each mask with one byte of zeros wherever it falls, and random ones.
template <size_t N>
void CheckKeepBits(std::mt19937& random) {
  SCOPED_TRACE("records of " + std::to_string(N) + " bytes");
  std::vector<std::array<uint8_t, N>> masks;
  for (size_t zero = 0; zero < N; ++zero) {
    std::array<uint8_t, N> mask;
    mask.fill(0xFF);
    mask[zero] = 0;
    masks.push_back(mask);
  }
  for (int i = 0; i < 16; ++i) {
    std::array<uint8_t, N> mask;
    for (uint8_t& b : mask) b = uint8_t(random());
    masks.push_back(mask);
  }
  for (const std::array<uint8_t, N>& mask : masks) {
    uint8_t keep[N];
    std::memcpy(keep, mask.data(), N);
    // One extra byte on each side of the record shows a word-sized access that writes beyond
    // either end.
    uint8_t record[N + 2];
    // The lowest bit is set so that no byte is zero. A byte that was zero already would look
    // cleared even if the mask had missed it.
    for (uint8_t& b : record) b = uint8_t(random() | 1);
    std::vector<uint8_t> expected(record, record + N + 2);
    for (size_t i = 0; i < N; ++i) expected[i + 1] &= keep[i];
    users_internal::KeepBits(record + 1, keep);
    ASSERT_EQ(std::vector<uint8_t>(record, record + N + 2), expected)
        << "outside the record nothing changes, inside each byte is ANDed once";
  }
}

template <size_t... N>
void CheckKeepBitsOver(std::index_sequence<N...>) {
  // One generator is passed by reference through all the lengths, so each continues its sequence.
  // The fixed seed makes a failing run repeatable.
  std::mt19937 random(26);
  (CheckKeepBits<N + 8>(random), ...);
}

TEST(UsersMask, TheWordAtATimeAndIsTheByteAtATimeOneAtEveryLength) {
  CheckKeepBitsOver(std::make_index_sequence<18>());  // 8 to 25 bytes
  std::mt19937 random(13);
  CheckKeepBits<UserConferenceRecord::kSize>(random);
}

// Takes ClearReservedFields as the reference: the update of every user has its own way of masking,
// and both must leave the same bytes in a record.
TEST_F(UsersTest, AddToAllClearsWhatClearReservedClearsAndKeepsTheRest) {
  // Every byte of every row set, so that each reserved bit shows.
  std::vector<uint8_t> spm = ReadFileBytes(SpmPath());
  std::fill(spm.begin(), spm.end(), 0xFF);
  for (size_t at = 0; at + 13 <= spm.size(); at += 13)
    PutI16(spm.data(), at + kCounter, 7);
  WriteFileBytes(SpmPath(), spm);
  // The file was rewritten past the open stream, so it is opened again before the update reads it.
  usersSpmFile.Open(usersSpmFile.path);

  AddConferenceCounterToAll(5, 1);

  const std::vector<uint8_t> after = ReadFileBytes(SpmPath());
  ASSERT_EQ(after.size(), spm.size());
  for (size_t at = 0; at + 13 <= spm.size(); at += 13) {
    uint8_t expected[13];
    std::memcpy(expected, spm.data() + at, 13);
    // Counting records from 0, a remainder of 4 is conference 5, which is records 5, 17, 29 and
    // 41. The other records must stay as they were, reserved bits included.
    if (at / 13 % kConferences == 4) {
      PutI16(expected, kCounter, 8);
      ClearReservedFields(UserConferenceRecord::kLayout, expected);
    }
    ASSERT_EQ(
        std::vector<uint8_t>(after.begin() + long(at), after.begin() + long(at) + 13),
        std::vector<uint8_t>(expected, expected + 13))
        << "record " << at / 13 + 1;
  }
}

// The first name selects the user counter in USERS.DAT, the second the conference counter in
// USERS.SPM. Each half is done without the other, and the file of the skipped half must not change
// by a byte.
TEST_F(UsersTest, RaiseUserCountersSkipsTheHalfWhoseNameIsUnknown) {
  const std::vector<uint8_t> users = ReadFileBytes(UsersPath());
  const uint32_t annCounter = UserCounter(1);

  RaiseUserCounters("nobody", "Cy", 2);
  EXPECT_EQ(ReadFileBytes(UsersPath()), users);
  EXPECT_EQ(Counter(3, 2), 1);

  const std::vector<uint8_t> spmAfter = ReadFileBytes(SpmPath());
  RaiseUserCounters("Ann", "nobody", 2);
  EXPECT_EQ(UserCounter(1), annCounter + 1);
  EXPECT_EQ(ReadFileBytes(SpmPath()), spmAfter);
}

TEST_F(UsersTest, AddressesOutsideTheRowChangeNothing) {
  // The name is found, so it is the number 0 behind it that has to stop the update, not a failed
  // lookup.
  usersIdxFile.Insert("Zero", 0);
  usersIdxFile.Insert("Far", 9);  // beyond USERS.SPM's four rows
  const std::vector<uint8_t> users = ReadFileBytes(UsersPath());
  const std::vector<uint8_t> spm = ReadFileBytes(SpmPath());
  // Unchecked, these would land in a neighbour's row: for Bob, conference 13 computes to record
  // 25, which is Cy's conference 1, and conference 0 to record 12, which is Ann's conference 12.
  for (int16_t conference : {int16_t(0), int16_t(13), int16_t(-1), int16_t(-32768)}) {
    AddConferenceCounter("Bob", conference, 5);
    RaiseUserCounters("nobody", "Bob", conference);
    AddConferenceCounterToAll(conference, 5);
  }
  AddConferenceCounter("Zero", 1, 5);
  RaiseUserCounters("Zero", "Zero", 1);
  AddConferenceCounter("Far", 1, 5);
  RaiseUserCounters("Far", "Far", 1);  // USERS.DAT is too short for user 9 too
  EXPECT_EQ(ReadFileBytes(UsersPath()), users);
  EXPECT_EQ(ReadFileBytes(SpmPath()), spm);
  // Such addresses are passed over quietly; they are not reported as fatal errors.
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(UsersTest, AddToAllCoversEveryUserAndStopsAtTheEndOfTheMatrix) {
  SetCounter(2, 4, 3);
  // Subtracting first shows the limit at 0 for each user: Bob goes from 3 to 2 and then 12, while
  // the others stay at 0 and reach 10. Without the limit they would end at 9.
  AddConferenceCounterToAll(4, -1);
  AddConferenceCounterToAll(4, 10);
  EXPECT_EQ(Counter(1, 4), 10);
  EXPECT_EQ(Counter(2, 4), 12);
  EXPECT_EQ(Counter(4, 4), 10);
  EXPECT_EQ(Counter(4, 3), 0);
  EXPECT_EQ(Counter(4, 5), 0);

  // A matrix short by a row and a half: the users it holds are counted.
  usersSpmFile.Close();
  // Leaves 30 of the 48 records: two whole rows and conferences 1 to 6 of user 3. Conference 4 of
  // user 3 is record 28 and still there; conference 7 would be record 31 and is not.
  std::filesystem::resize_file(SpmPath(), (2 * kConferences + 6) * 13);
  usersSpmFile.OpenDefault();
  AddConferenceCounterToAll(4, 1);
  AddConferenceCounterToAll(7, 1);
  EXPECT_EQ(Counter(1, 4), 11);
  EXPECT_EQ(Counter(3, 4), 11);
  EXPECT_EQ(Counter(2, 7), 1);
  // The update must not lengthen the file to reach the users it lacks.
  EXPECT_EQ(std::filesystem::file_size(SpmPath()), (2u * kConferences + 6) * 13);
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(UsersTest, AddToAllWithoutUsersReadsAndWritesNothing) {
  const std::vector<uint8_t> spm = ReadFileBytes(SpmPath());
  usersFile.Close();
  ResetLockStatistics();
  AddConferenceCounterToAll(1, 5);
  // No lock was even tried, so the call ended before it touched the matrix. The same must hold for
  // a closed USERS.DAT and, below, for an empty one.
  EXPECT_EQ(GetLockStatistics().attempts, 0u);
  std::filesystem::resize_file(UsersPath(), 0);
  usersFile.OpenDefault();
  AddConferenceCounterToAll(1, 5);
  EXPECT_EQ(GetLockStatistics().attempts, 0u);
  EXPECT_EQ(ReadFileBytes(SpmPath()), spm);
}

// Nodes updating the same records at once lose no update: each holds the
// record from its read to its write.
// Run once more with classic locks, as every CrossProcess suite is.
using UsersCrossProcess = UsersTest;

TEST_F(UsersCrossProcess, NodesUpdatingAtOnceLoseNoCount) {
  constexpr int kNodes = 4;
  constexpr int kRounds = 50;
  const std::string system = system_;
  const uint32_t cyBefore = UserCounter(3);
  // A forked child shares the open files of its parent, file position included. Closing them first
  // lets each process open its own.
  CloseAllStreams();
  std::vector<int> pids;
  for (int node = 0; node < kNodes; ++node) {
    pids.push_back(ForkChild([&] {
      SetSystemDir(system.c_str());
      DetectShare();
      MconfCount = kConferences;
      // Allows many attempts, because an update that gave up waiting for its lock would be missing
      // from the totals just like a lost one.
      SetRetryPolicy(RetryPolicy{2000, 1});
      OpenFiles();
      for (int i = 0; i < kRounds; ++i) {
        // The three calls end in separate counters, so each total of 4 * 50 = 200 belongs to one
        // kind of update. "Annie" leads to user 1 through the alias index.
        AddConferenceCounter("Dee", 9, 1);
        RaiseUserCounters("Cy", "Annie", 9);
        AddConferenceCounterToAll(11, 1);
      }
      CloseAllStreams();
      return 0;
    }));
  }
  // The totals are final only when every child has ended, so the files are opened again after this
  // loop.
  for (int pid : pids) EXPECT_EQ(WaitChild(pid), 0);
  OpenFiles();
  EXPECT_EQ(Counter(4, 9), kNodes * kRounds);
  EXPECT_EQ(Counter(1, 9), kNodes * kRounds);
  for (int32_t u = 1; u <= kUsers; ++u) EXPECT_EQ(Counter(u, 11), kNodes * kRounds) << u;
  usersFile.Read(3);
  EXPECT_EQ(GetU32(usersFile.record, UserRecord::userCounter),
            cyBefore + kNodes * kRounds);
}

}  // namespace
}  // namespace kovra
