// Record-file objects: opening and creating, counting, record transfers, the
// waits for records other nodes hold and the reports of what can never work.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kovra/formats/msg_header.h"
#include "kovra/formats/sysdat1.h"
#include "kovra/formats/sysdat2.h"
#include "kovra/formats/user_index.h"
#include "kovra/formats/users.h"
#include "kovra/installation.h"
#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "kit/lock_probe.h"
#include "support.h"

namespace kovra {
namespace {

using test::FatalMessages;
using test::ForwardingPlatform;

// Record files of 1, 13 and 256 bytes are driven against real files in a per-test directory, and
// the results are checked on disk, in the record buffer and in the list FatalMessages returns.
// Most failure and waiting cases put a ForwardingPlatform in place first; it counts opens and
// sleeps, injects faults and calls hooks at each read, write or sleep. The footprint cases use
// those hooks to look at the file's locks in the middle of a transfer. Rows in a table share one
// path, so the file is rewritten before each of them.
class Records256 : public RecordFile<256> {};
class Records1 : public RecordFile<1> {};
class Records13 : public RecordFile<13> {};

// Callers compare two results of this walk rather than expect a fixed number, since the library's
// list may already hold streams that the test did not open.
int OpenStreams() {
  int n = 0;
  for (Stream* s = FirstOpenStream(); s; s = s->Next()) ++n;
  return n;
}

class DataFileTest : public test::LibraryTest {};
// The waits and lock failures, run once more with classic locks as every
// CrossProcess suite is (tests/CMakeLists.txt).
using DataFileCrossProcess = DataFileTest;

TEST_F(DataFileTest, OpenCreatesAMissingFileAtOnceAndStoresThePathInUpperCase) {
  ForwardingPlatform platform;
  Records256 file;
  const std::string path = dir_ / "NEW.DAT";
  file.Open(path.c_str());
  EXPECT_EQ(file.isOpen, 1);
  // A missing file is an answer, not a failure to retry, so creating it must cost no sleep.
  EXPECT_EQ(platform.sleeps, 0);
  EXPECT_EQ(file.Count(), 0);
  EXPECT_EQ(std::string(file.path), test::UpperAscii(path));
  EXPECT_TRUE(test::PathExists(path));

  // Opening again closes the first stream before the second is opened.
  const int before = OpenStreams();
  file.Open((dir_ / "OTHER.DAT").c_str());
  // One stream closed and one opened leaves the count equal; a leaked first stream would make it
  // one higher.
  EXPECT_EQ(OpenStreams(), before);
  file.Close();
  EXPECT_EQ(file.isOpen, 0);
  EXPECT_EQ(file.stream, nullptr);
  // Closing a closed object must change nothing. The earlier count included this object's stream,
  // so after both calls exactly one stream fewer remains.
  file.Close();
  EXPECT_EQ(OpenStreams(), before - 1);
}

TEST_F(DataFileTest, CountsWholeRecordsOnly) {
  // The sizes sit on either side of a 4096-byte record boundary: 8192 bytes give 2 records, while
  // 8191 give 1 and a tail of 4095 bytes that is not counted.
  struct Case {
    const char* name;
    size_t bytes;
    int32_t count;
  } cases[] = {
      {"SYSDAT1.DAT", 4095, 0}, {"SYSDAT1.DAT", 8192, 2}, {"SYSDAT1.DAT", 8191, 1}};
  ASSERT_TRUE(SetSystemDir(dir_.path().c_str()));
  for (const Case& c : cases) {
    test::WriteFileBytes(dir_ / c.name, std::vector<uint8_t>(c.bytes));
    sysdat1File.OpenDefault();
    EXPECT_EQ(sysdat1File.Count(), c.count) << c.bytes;
    sysdat1File.Close();
  }
  // The file on disk still has 8191 bytes, enough for one record, so the 0 comes from the object
  // being closed and not from the file.
  EXPECT_EQ(sysdat1File.Count(), 0) << "a closed object counts 0";
  std::filesystem::create_directory(dir_ / "MWORK");
  test::WriteFileBytes(dir_ / "MWORK/USERS.SPF", std::vector<uint8_t>(7));
  usersSpfFile.OpenDefault();
  // With one-byte records each byte counts, so 7 bytes are 7 records.
  EXPECT_EQ(usersSpfFile.Count(), 7);
}

TEST_F(DataFileTest, WritesGrowTheFileAndReadsGetWhatWasWritten) {
  Records256 file;
  file.Open((dir_ / "GROW.DAT").c_str());
  std::memset(file.record, 'x', sizeof file.record);
  file.Write(3);
  // Record 3 starts at byte (3 - 1) * 256 = 512 and ends at 768, so the write extends the empty
  // file over the two records before it.
  EXPECT_EQ(test::ReadFileBytes(dir_ / "GROW.DAT").size(), 768u);
  // Cleared so that an 'x' found after the read can have come from nowhere but the file.
  std::memset(file.record, 0, sizeof file.record);
  file.Read(3);
  EXPECT_EQ(file.record[0], 'x');
  EXPECT_EQ(file.record[255], 'x');
  // Record 1 was never written and lies in the gap, which reads as zeros. The buffer still holds
  // 'x' from record 3, so a 0 also shows that the read took place.
  file.Read(1);
  EXPECT_EQ(file.record[0], 0);
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(DataFileTest, ClosedObjectsTransferNothing) {
  Records256 file;
  file.Open((dir_ / "CLOSED.DAT").c_str());
  std::memset(file.record, 'a', sizeof file.record);
  file.Write(1);
  file.Close();
  // The file holds 'a' and the buffer now 'b', so a read that went through despite the Close would
  // show.
  std::memset(file.record, 'b', sizeof file.record);
  file.Read(1);
  EXPECT_EQ(file.record[0], 'b');
  file.Write(2);
  // A write of record 2 that got through would have made the file 512 bytes long.
  EXPECT_EQ(test::ReadFileBytes(dir_ / "CLOSED.DAT").size(), 256u);
  EXPECT_EQ(file.HoldRecords(1).outcome(), LockOutcome::kFailed);
  // The buffer survives Close and Open.
  file.Open((dir_ / "CLOSED.DAT").c_str());
  // Record 1 on disk is 'a', so the 'b' also shows that opening loads no record by itself.
  EXPECT_EQ(file.record[0], 'b');
}

TEST_F(DataFileTest, OpenersFindTheirFilesAndIgnoreWhatTheyDoNotKnow) {
  ASSERT_TRUE(SetSystemDir(dir_.path().c_str()));
  ASSERT_TRUE(SetNodeDir((dir_ / "node").c_str()));
  std::filesystem::create_directories(dir_ / "MWORK");
  std::filesystem::create_directories(dir_ / "node/NWORK");

  msgHeaderFile.OpenConference(7);
  EXPECT_EQ(std::string(msgHeaderFile.path),
            test::UpperAscii(dir_.path()) + "\\MWORK\\M0007.HDR");
  // The conference number is padded to four digits but not cut to them: 7 gives M0007 and 12345
  // keeps all five digits.
  msgHeaderFile.OpenConference(12345);
  EXPECT_EQ(std::string(msgHeaderFile.path),
            test::UpperAscii(dir_.path()) + "\\MWORK\\M12345.HDR");
  EXPECT_TRUE(test::PathExists(dir_ / "MWORK/M12345.HDR"));

  // This file is looked for below the node directory, unlike the conference headers above, which
  // come from the system directory.
  nworkFile.OpenNamed("EVENT.DAT");
  EXPECT_EQ(std::string(nworkFile.path),
            test::UpperAscii(dir_ / "node") + "\\NWORK\\EVENT.DAT");

  usersIdxFile.OpenIndex(0);
  const std::string openPath = usersIdxFile.path;
  // Neither 2 nor -1 is a known index here. Both calls must return before closing anything, or the
  // object would lose the file that index 0 opened.
  usersIdxFile.OpenIndex(2);
  usersIdxFile.OpenIndex(-1);
  EXPECT_EQ(usersIdxFile.isOpen, 1);
  EXPECT_EQ(std::string(usersIdxFile.path), openPath);
  // A closed object stays closed with its path as it was (other tests of the
  // same process may have opened it before).
  aliasIdxFile.Close();
  const std::string closedPath = aliasIdxFile.path;
  aliasIdxFile.OpenIndex(7);
  EXPECT_EQ(aliasIdxFile.isOpen, 0);
  EXPECT_EQ(std::string(aliasIdxFile.path), closedPath);
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(DataFileTest, ReportsWhatCanNeverSucceedNamingTheFileAndRecord) {
  Records256 file;
  const std::string path = dir_ / "short.dat";
  // One whole record and 100 bytes of a second: record 1 can be read, and record 2 begins in the
  // file but does not end there.
  test::WriteFileBytes(path, std::vector<uint8_t>(256 + 100, 'q'));
  file.Open(path.c_str());
  // The reports quote the path as the object stores it, in upper case, so the expected texts are
  // built from this copy and not from the path given.
  const std::string stored = file.path;

  file.Read(2);  // partly beyond the end
  file.Read(0);
  file.Write(-5);
  ASSERT_EQ(FatalMessages().size(), 3u);
  EXPECT_EQ(FatalMessages()[0],
            "Unable to read record 2 of " + stored + ": the file ends before it\n");
  EXPECT_EQ(FatalMessages()[1],
            "Unable to read record 0 of " + stored + ": records are numbered from 1\n");
  EXPECT_EQ(FatalMessages()[2],
            "Unable to write record -5 of " + stored + ": records are numbered from 1\n");

  // A missing record as an answer: no report, buffer left alone.
  std::memset(file.record, 'z', sizeof file.record);
  // The first 100 bytes of record 2 do exist. Had they been copied before the shortage was
  // noticed, the buffer would start with 'q' instead of 'z'.
  EXPECT_FALSE(file.ReadIfPresent(2));
  EXPECT_FALSE(file.ReadIfPresent(0));
  EXPECT_EQ(file.record[0], 'z');
  EXPECT_TRUE(file.ReadIfPresent(1));
  EXPECT_EQ(file.record[0], 'q');
  EXPECT_EQ(FatalMessages().size(), 3u);
  // Still 256 + 100 bytes: the refused write of record -5 did not touch the file.
  EXPECT_EQ(test::ReadFileBytes(path).size(), 356u);
}

TEST_F(DataFileTest, AWriteThatAlwaysFailsIsReportedAfterOneReopen) {
  ForwardingPlatform platform;
  Records256 file;
  file.Open((dir_ / "FULL.DAT").c_str());
  // Reset after the first Open, so that the count below covers reopens alone.
  platform.opens = 0;
  // The fault also hits the attempt after the reopen; a fault that passed would let that second
  // attempt succeed and leave nothing to report.
  platform.writeFault =
      test::Fault::Always(Status::NoSpace("injected: no space left on device"));
  file.Write(1);
  ASSERT_EQ(FatalMessages().size(), 1u);
  EXPECT_EQ(FatalMessages()[0], "Unable to write record 1 of " + std::string(file.path) +
                                    ": injected: no space left on device\n");
  EXPECT_EQ(platform.opens, 1) << "one reopen, then the report";
}

TEST_F(DataFileTest, AFileThatCanBeNeitherOpenedNorCreatedGoesToTheHook) {
  Records256 file;
  std::filesystem::create_directory(dir_ / "adir");
  file.Open((dir_ / "adir").c_str());
  ASSERT_EQ(FatalMessages().size(), 1u);
  // The whole text is compared, and this report has no line end, unlike the one for a long path
  // below.
  EXPECT_EQ(FatalMessages()[0], "Unable to open: " + test::UpperAscii(dir_ / "adir"));
  EXPECT_EQ(file.isOpen, 0);
  EXPECT_EQ(file.stream, nullptr);

  // The name alone takes 80 characters, so with any directory in front the path is over the limit.
  const std::string longPath = dir_ / std::string(80, 'n');
  file.Open(longPath.c_str());
  ASSERT_EQ(FatalMessages().size(), 2u);
  // The path appears as it was given, not in upper case, because it is turned down before it is
  // stored. The object keeps the path of the previous attempt, even though that open failed too.
  EXPECT_EQ(FatalMessages()[1], "Path longer than 80 characters: " + longPath + "\n");
  EXPECT_EQ(std::string(file.path), test::UpperAscii(dir_ / "adir"))
      << "a long path is not stored";
}

// What each kind of record transfer and hold locks, seen from another
// process at the moment of each read and write the file gets (and, for a
// hold, once it is made): exactly the bytes it must, as strongly as it
// must, and nothing after it. Records of 1, 13 and 256 bytes, in a file of
// four and a half records; the maps draw six records, one character each.
struct Footprint {
  const char* what;
  // Takes the base class, so one table of cases serves all three record sizes.
  std::function<void(DataFile&)> act;
  // At each read and write of act, in order.
  std::vector<std::string> atTransfers;
};

// Runs each case on a fresh file and a fresh platform, collects one lock map per transfer and
// compares the list with the expected one. A missing or an extra transfer therefore fails as well
// as a wrong lock.
template <class File>
void CheckFootprints(const std::string& path, const std::vector<Footprint>& cases) {
  const int size = File::kRecordSize;
  for (const Footprint& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", records of " + std::to_string(size));
    // For 13 bytes this is 52 + 6 = 58. For 1 byte the half rounds down to 0 and the file ends
    // right after record 4, so record 5 cannot be read whole at any of the sizes.
    test::WriteFileBytes(path,
                         std::vector<uint8_t>(size_t(size) * 4 + size_t(size) / 2, 'o'));
    ForwardingPlatform platform;
    File file;
    file.Open(path.c_str());
    ASSERT_EQ(file.isOpen, 1);
    std::vector<std::string> seen;
    const auto probe = [&](const std::string& host, int64_t, size_t) {
      // Six records are looked at, more than the file has, so that locks beyond its end show too.
      seen.push_back(
          test::FootprintRuns(test::LockFootprint(host, 0, 6 * int64_t(size))));
    };
    platform.onRead = probe;
    platform.onWrite = probe;
    c.act(file);
    // The probe refers to locals such as seen, which is destroyed before file and platform, so the
    // hooks are taken out before anything else can call them.
    platform.onRead = platform.onWrite = nullptr;
    std::vector<std::string> expected;
    for (const std::string& records : c.atTransfers) {
      // Stretches the map to bytes: "-x----" at 13 bytes a record means 13 free, 13 exclusively
      // locked and 52 free.
      expected.push_back(test::FootprintRuns(test::RecordFootprint(records, size)));
    }
    EXPECT_EQ(seen, expected);
    // By now act has returned and its holds have gone out of scope, so the whole range must be
    // free again.
    EXPECT_EQ(test::FootprintRuns(test::LockFootprint(path, 0, 6 * int64_t(size))),
              test::FootprintRuns(test::RecordFootprint("------", size)))
        << "nothing stays locked";
    EXPECT_TRUE(FatalMessages().empty());
    file.Close();
  }
}

TEST_F(DataFileTest, EachTransferAndHoldLocksExactlyItsBytes) {
  DetectShare();
  ASSERT_EQ(ShareLoaded, 1);
  // HoldRecords locks exclusively, so a shared hold is asked for in bytes. Record 2 of 13 bytes
  // becomes offset 13, length 13; the cast makes the offset a 64-bit product.
  const auto shared = [](DataFile& f, int32_t r) {
    return f.HoldBytes(int64_t(r - 1) * f.RecordSize(), f.RecordSize(),
                       LockMode::kShared);
  };
  // A hold's own footprint, seen by a read of record 6 (past the end) made
  // while it lasts.
  const auto whileHeld = [](DataFile& f) { (void)f.ReadIfPresent(6); };
  // In the maps x is an exclusive lock, s a shared one and - a free record. Taking a hold
  // transfers nothing, so it adds no map of its own.
  const std::vector<Footprint> cases = {
      {"a read alone", [](DataFile& f) { f.Read(2); }, {"-x----"}},
      {"a write alone", [](DataFile& f) { f.Write(2); }, {"-x----"}},
      {"the file's last whole record", [](DataFile& f) { f.Read(4); }, {"---x--"}},
      {"a write past the end", [](DataFile& f) { f.Write(6); }, {"-----x"}},
      {"a record the file ends inside",
       [](DataFile& f) { EXPECT_FALSE(f.ReadIfPresent(5)); },
       {"----x-"}},
      {"a read inside an exclusive hold",
       [](DataFile& f) {
         // The hold needs a name: an unnamed one would be released at the end of this statement,
         // before the read.
         const RangeHold hold = f.HoldRecords(2);
         f.Read(2);
       },
       {"-x----"}},
      {"a write inside an exclusive hold",
       [](DataFile& f) {
         const RangeHold hold = f.HoldRecords(2);
         f.Write(2);
       },
       {"-x----"}},
      {"a read inside a shared hold",
       [&](DataFile& f) {
         const RangeHold hold = shared(f, 2);
         // A read alone locks exclusively, but inside a shared hold it makes do with the lock
         // already there and must not strengthen it.
         f.Read(2);
       },
       {"-s----"}},
      {"a write inside a shared hold",
       [&](DataFile& f) {
         const RangeHold hold = shared(f, 2);
         // The write needs the record exclusively and raises the lock for its own duration. The
         // read after it shows that the lock went back to shared and was neither left exclusive
         // nor dropped.
         f.Write(2);
         f.Read(2);
       },
       {"-x----", "-s----"}},
      {"record k + 1 beside a hold of record k",
       [](DataFile& f) {
         const RangeHold hold = f.HoldRecords(2);
         // Each neighbour is locked for its own transfer and then let go, while record 2 stays
         // locked throughout. That is why record 3 is free again in the third map.
         f.Read(3);
         f.Write(3);
         f.Write(1);
       },
       {"-xx---", "-xx---", "xx----"}},
      {"record k + 1 beside a shared hold of record k",
       [&](DataFile& f) {
         const RangeHold hold = shared(f, 2);
         f.Write(3);
       },
       {"-sx---"}},
      {"the last record of a hold of two",
       [](DataFile& f) {
         const RangeHold hold = f.HoldRecords(3, 2);
         // The hold covers records 3 and 4. Writing 4 adds no lock, and giving up a lock there
         // would break the hold; the next map, with 3 and 4 still locked, proves it did not.
         // Writing 5 adds one record at the end.
         f.Write(4);
         f.Write(5);
       },
       {"--xx--", "--xxx-"}},
      {"an exclusive hold",
       [&](DataFile& f) {
         const RangeHold hold = f.HoldRecords(2, 3, Deadline::AsRecords());
         // Records 2 to 4 are the hold; the x at record 6 is the lock of the probing read itself.
         whileHeld(f);
       },
       {"-xxx-x"}},
      {"a shared hold",
       [&](DataFile& f) {
         const RangeHold hold = shared(f, 3);
         whileHeld(f);
       },
       {"--s--x"}},
      {"a hold inside a hold",
       [&](DataFile& f) {
         const RangeHold outer = shared(f, 2);
         {
           // The inner hold makes the outer one's record exclusive. When its scope ends the record
           // must return to shared, as the second map shows, because the outer hold is still
           // alive.
           const RangeHold inner = f.HoldRecords(2);
           whileHeld(f);
         }
         whileHeld(f);
       },
       {"-x---x", "-s---x"}},
  };
  CheckFootprints<Records1>(dir_ / "FOOT.DAT", cases);
  CheckFootprints<Records13>(dir_ / "FOOT.DAT", cases);
  CheckFootprints<Records256>(dir_ / "FOOT.DAT", cases);
}

// The same once the transfer has waited: the record another node held is
// locked by this one when it moves, from the continuation's own move.
TEST_F(DataFileTest, ATransferThatWaitedLocksExactlyItsBytesAsItMoves) {
  DetectShare();
  const std::string path = dir_ / "WAITED.DAT";
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "a write" : "a read");
    test::WriteFileBytes(path, std::vector<uint8_t>(13 * 4, 'o'));
    // Holds bytes 13 to 25, which is record 2 of 13-byte records.
    auto other = std::make_unique<test::LockHolder>(path, 13, 13);
    ForwardingPlatform platform;
    platform.virtualTime = true;
    // The first sleep frees the record, so the transfer has to wait at least once and can then go
    // on.
    platform.onSleep = [&](uint32_t) { other.reset(); };
    std::vector<std::string> seen;
    const auto probe = [&](const std::string& host, int64_t, size_t) {
      seen.push_back(test::FootprintRuns(test::LockFootprint(host, 0, 52)));
    };
    platform.onRead = probe;
    platform.onWrite = probe;
    Records13 file;
    file.Open(path.c_str());
    if (write) {
      file.Write(2);
    } else {
      file.Read(2);
    }
    EXPECT_GT(platform.sleeps, 0) << "the transfer waited";
    // One transfer and no more, with 13 bytes free, record 2 locked exclusively and the remaining
    // 26 of the 52 free.
    EXPECT_EQ(seen, std::vector<std::string>{"13. 13x 26."});
    EXPECT_EQ(test::FootprintRuns(test::LockFootprint(path, 0, 52)), "52.");
    EXPECT_TRUE(FatalMessages().empty());
  }
}

TEST_F(DataFileCrossProcess, AReadWaitsForARecordAnotherNodeHoldsAndThenSeesItsWrite) {
  Records256 file;
  const std::string path = dir_ / "held.dat";
  test::WriteFileBytes(path, std::vector<uint8_t>(512, 'o'));
  // Two pipes fix the order: the child reports on ready that it has the lock, then waits on
  // release before it writes.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const int child = test::ForkChild([&] {
    DetectShare();
    Records256 other;
    other.Open(path.c_str());
    RangeHold hold = other.HoldRecords(2);
    // Each way the child can fail has its own exit code, which WaitChild hands to the parent.
    if (hold.outcome() != LockOutcome::kLocked) return 1;
    std::memset(other.record, 'n', sizeof other.record);
    if (::write(ready[1], "h", 1) != 1) return 2;
    char go;
    if (::read(release[0], &go, 1) != 1) return 3;
    // Written while the hold is in force; the hold ends when the lambda returns, so the reader
    // cannot get the record before the new bytes are there.
    other.Write(2);
    return 0;
  });
  char signal;
  // Blocks until the child has the lock. Without this the parent could read the old record first
  // and never wait.
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  ForwardingPlatform platform;
  platform.virtualTime = true;
  // The other node lets go once the reader's first whole wait has run out
  // and it has reopened the file to wait again.
  platform.onSleep = [&](uint32_t) {
    // The first Open counts as 1, so more than 1 means a reopen has happened. The descriptor check
    // keeps later sleeps from writing again.
    if (platform.opens > 1 && release[1] >= 0) {
      EXPECT_EQ(::write(release[1], "g", 1), 1);
      ::close(release[1]);
      // Marks the end as closed, both for this hook and for the clean-up loop at the end.
      release[1] = -1;
    }
  };
  file.Open(path.c_str());
  file.Read(2);
  EXPECT_EQ(test::WaitChild(child), 0);
  // The file started as all 'o', so 'n' can have come from the child's write alone.
  EXPECT_EQ(file.record[0], 'n');
  EXPECT_GT(platform.opens, 1) << "each wait that runs out reopens the file";
  EXPECT_TRUE(FatalMessages().empty());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// A record that cannot be had is reported by the read and by the write,
// naming the file, the record and why, and nothing is written.
TEST_F(DataFileCrossProcess, ARecordThatCannotBeLockedIsReportedAndNothingWritten) {
  struct Case {
    const char* what;
    bool heldElsewhere;  // else locking itself fails
    const char* reason;
    uint32_t sleptMs;  // one bounded wait of 3 x 20 ms per transfer, or none
  } cases[] = {
      {"held by another node past a bounded wait", true, "another program kept it locked",
       120},
      {"locking that does not work", false, "the record cannot be locked", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The messages pile up from case to case, and exactly two are expected for each.
    FatalMessages().clear();
    Records256 file;
    const std::string path = dir_ / "locked.dat";
    test::WriteFileBytes(path, std::vector<uint8_t>(512, 'o'));
    // Lives to the end of the loop body, so the record stays held through both the read and the
    // write.
    std::unique_ptr<test::LockHolder> other;
    if (c.heldElsewhere) {
      other = std::make_unique<test::LockHolder>(path, 256, 256);
      ASSERT_TRUE(other->held());
    }
    ForwardingPlatform platform;
    platform.virtualTime = true;
    if (!c.heldElsewhere) {
      platform.lockFault = test::Fault::Always(Status::NoLocking("injected"));
    }
    RetryPolicy policy = GetRetryPolicy();
    // The holder does not let go during the transfers, so retrying without end would hang the
    // test.
    policy.retryRecordsWithoutEnd = false;
    SetRetryPolicy(policy);
    file.Open(path.c_str());
    file.Read(2);
    // Differs from the 'o' in the file, so a write that slipped through would show in the final
    // comparison.
    std::memset(file.record, 'n', sizeof file.record);
    file.Write(2);
    const std::string name = test::UpperAscii(path);
    ASSERT_EQ(FatalMessages().size(), 2u);
    EXPECT_EQ(FatalMessages()[0],
              "Unable to read record 2 of " + name + ": " + c.reason + "\n");
    EXPECT_EQ(FatalMessages()[1],
              "Unable to write record 2 of " + name + ": " + c.reason + "\n");
    // The one open is the call above. A bounded wait gives up without the reopen that the endless
    // retry makes.
    EXPECT_EQ(platform.opens, 1) << "no reopen";
    EXPECT_EQ(platform.sleptMs, c.sleptMs);
    file.Close();
    EXPECT_EQ(test::ReadFileBytes(path), std::vector<uint8_t>(512, 'o'));
  }
}

}  // namespace
}  // namespace kovra
