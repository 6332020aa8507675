// Classic POSIX record locks, which the platform falls back to where the
// kernel has no open-file locks: other processes are still kept out, but the
// locks are the process's, so two streams of one file in one program do not
// exclude each other, and closing either drops the other's locks too. Each
// test switches in a forked child, so that the choice, which is the whole
// process's, stays there; the suite's cross-process locking tests run again
// in classic mode as the test classic_locks (tests/CMakeLists.txt).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "kovra/core/platform.h"
#include "kovra/core/share.h"
#include "kit/lock_holder.h"
#include "support.h"

namespace kovra {
namespace {

class ClassicLocks : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    path_ = dir_ / "shared.dat";
    test::WriteFileBytes(path_, std::vector<uint8_t>(64, 'x'));
  }
  // Runs check in a child with the lock kind given; the child's exit code is
  // the number of the first expectation that failed (0: all held).
  int InChild(bool classic, const std::function<int()>& check) {
    return test::WaitChild(test::ForkChild([&] {
      UseClassicLocks(classic);
      return check();
    }));
  }
  std::string path_;
};

TEST_F(ClassicLocks, AFreshProcessTakesOpenFileLocks) {
  EXPECT_EQ(test::WaitChild(test::ForkChild([] { return UsingClassicLocks() ? 1 : 0; })),
            0);
}

// Makes this process's kernel refuse every open-file lock call with EINVAL,
// as a kernel without them does: a seccomp filter on fcntl.
bool RefuseOpenFileLocks() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLK, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_GETLK, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLKW, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(ClassicLocks, ARangeTheKernelRefusesDoesNotSwitchTheProcess) {
  // A negative offset is refused with EINVAL, as a kernel without open-file
  // locks refuses them all; only the second may switch to classic locks.
  EXPECT_EQ(InChild(false,
                    [&] {
                      Stream* a = ShareOpen(path_.c_str(), "r+b", ShareMode::kDenyNone);
                      if (!a) return 1;
                      if (a->File().TryLock(-8, 4, LockMode::kExclusive) !=
                          LockOutcome::kFailed) {
                        return 2;
                      }
                      if (UsingClassicLocks()) return 3;
                      Stream* b = ShareOpen(path_.c_str(), "r+b", ShareMode::kDenyNone);
                      RangeHold held = HoldRange(a, 0, 4);
                      return b->File().TryLock(0, 4, LockMode::kExclusive) ==
                                     LockOutcome::kBusy
                                 ? 0
                                 : 4;
                    }),
            0);
}

TEST_F(ClassicLocks, TwoStreamsOfOneFileExcludeEachOtherOnlyWithOpenFileLocks) {
  for (const bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic locks" : "open-file locks");
    EXPECT_EQ(
        InChild(classic,
                [&] {
                  Stream* a = ShareOpen(path_.c_str(), "r+b", ShareMode::kDenyNone);
                  Stream* b = ShareOpen(path_.c_str(), "r+b", ShareMode::kDenyNone);
                  if (!a || !b) return 1;
                  RangeHold held = HoldRange(a, 0, 10);
                  if (held.outcome() != LockOutcome::kLocked) return 2;
                  // The one limit of classic locks inside a program.
                  const LockOutcome second =
                      b->File().TryLock(0, 10, LockMode::kExclusive);
                  if (second != (classic ? LockOutcome::kLocked : LockOutcome::kBusy)) {
                    return 3;
                  }
                  if (classic) b->File().Unlock(0, 10);
                  return UsingClassicLocks() == classic ? 0 : 4;
                }),
        0);
  }
}

TEST_F(ClassicLocks, OtherProcessesAreKeptOutAndClosingAnyStreamDropsTheLocks) {
  for (const bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic locks" : "open-file locks");
    EXPECT_EQ(InChild(classic,
                      [&] {
                        Stream* a = ShareOpen(path_.c_str(), "r+b", ShareMode::kDenyNone);
                        if (!a) return 1;
                        RangeHold held = HoldRange(a, 8, 4);
                        if (!held.ok()) return 2;
                        // Another process, with either kind of lock, is kept out.
                        if (test::ProbeLock(path_, 9) != 1) return 3;
                        // A second stream of the file, opened and closed, as a
                        // record-file object's reopen does.
                        Stream* b = ShareOpen(path_.c_str(), "rb", ShareMode::kDenyNone);
                        if (!b) return 4;
                        CloseStream(b);
                        // Classic locks go with any close of the file.
                        return test::ProbeLock(path_, 9) == (classic ? 0 : 1) ? 0 : 5;
                      }),
              0);
  }
}

// Another process holds bytes 0 to 15 with a classic or an open-file lock;
// the library in a child, with the lock kind chosen by hand or found by
// DetectShare on a kernel that refuses open-file locks, waits for them, its
// wait runs out while they are held, and bytes beside them are its own.
TEST_F(ClassicLocks, ARecordHeldElsewhereIsWaitedForHoweverTheKindWasChosen) {
  enum Choice { kOpenFile, kClassic, kNoOpenFileLocksInTheKernel };
  struct Case {
    const char* what;
    test::LockHolder::Kind holder;
    Choice choice;
  } cases[] = {
      {"open-file locks against an open-file lock", test::LockHolder::kOpenFile,
       kOpenFile},
      {"classic locks against a classic lock", test::LockHolder::kClassic, kClassic},
      {"classic locks against an open-file lock", test::LockHolder::kOpenFile, kClassic},
      {"a kernel without open-file locks against an open-file lock",
       test::LockHolder::kOpenFile, kNoOpenFileLocksInTheKernel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LockHolder holder(path_, 0, 16, c.holder);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(test::WaitChild(test::ForkChild([&] {
                if (c.choice == kNoOpenFileLocksInTheKernel) {
                  if (!RefuseOpenFileLocks()) return 1;
                  // Locking is found to work, through classic locks.
                  if (DetectShare() != 1) return 2;
                  if (!UsingClassicLocks()) return 3;
                } else {
                  UseClassicLocks(c.choice == kClassic);
                }
                SetRetryPolicy(RetryPolicy{2, 5});
                Stream* a = ShareOpen(path_.c_str(), "r+b", ShareMode::kDenyNone);
                if (!a) return 4;
                char buffer[4];
                size_t items = 0;
                if (!LockedTransfer(a, buffer, 4, 1, false, &items).IsBusy()) return 5;
                (void)a->Seek(32, kSeekSet);
                return LockedTransfer(a, buffer, 4, 1, false, &items).ok() ? 0 : 6;
              })),
              0);
  }
}

}  // namespace
}  // namespace kovra
