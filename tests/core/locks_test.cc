// The grants of one open file: a grant over bytes held in several strengths
// takes back exactly what it took when a part is busy, a release gives back
// only what no other grant covers, holds moved or outliving their file end
// safely, and granting inside a hold allocates nothing.
#include "kovra/core/locks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kovra/core/share.h"
#include "support.h"

namespace kovra {
namespace {

// Counts allocations while armed, for the check that a steady hold
// allocates nothing.
bool countAllocations = false;
int allocations = 0;

}  // namespace
}  // namespace kovra

// The test program's allocations go through here; only counted while armed.
// Not under AddressSanitizer, which keeps every form of new and delete for
// itself: replacing some of them makes it see new paired with free.
#if defined(__SANITIZE_ADDRESS__)
#define KOVRA_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVRA_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef KOVRA_COUNTS_ALLOCATIONS
#define KOVRA_COUNTS_ALLOCATIONS 1
#endif

#if KOVRA_COUNTS_ALLOCATIONS
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (kovra::countAllocations) ++kovra::allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace kovra {
namespace {

class Grants : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    path_ = dir_ / "grants.dat";
    test::WriteFileBytes(path_, std::vector<uint8_t>(100, 0));
    ours_ = ShareOpen(path_.c_str(), "r+b", ShareMode::kDenyNone);
    theirs_ = ShareOpen(path_.c_str(), "r+b", ShareMode::kDenyNone);
    ASSERT_NE(ours_, nullptr);
    ASSERT_NE(theirs_, nullptr);
  }
  void TearDown() override {
    if (ours_ != nullptr) CloseStream(ours_);
    CloseStream(theirs_);
    test::LibraryTest::TearDown();
  }
  // Whether the other open file could take [offset, offset + length) in mode
  // (it lets go at once).
  bool TheyCanTake(int64_t offset, int64_t length, LockMode mode) {
    const LockOutcome o = theirs_->File().TryLock(offset, length, mode);
    if (o == LockOutcome::kLocked) theirs_->File().Unlock(offset, length);
    return o == LockOutcome::kLocked;
  }
  RangeHold Hold(int64_t offset, int64_t length, LockMode need, LockMode take,
                 Deadline until = Deadline::At(0)) {
    return RangeHold(&ours_->Locks(), offset, length, {need, take, until});
  }
  std::string path_;
  Stream* ours_ = nullptr;
  Stream* theirs_ = nullptr;
};

TEST_F(Grants, AGrantRefusedPartWayTakesBackWhatItTook) {
  // Ours: [0, 10) shared. Theirs: [20, 30) shared. An exclusive grant of
  // [0, 30) must upgrade [0, 10), lock [10, 20) and then fail at [20, 30).
  const RangeHold shared = Hold(0, 10, LockMode::kShared, LockMode::kShared);
  ASSERT_TRUE(shared.ok());
  ASSERT_EQ(theirs_->File().TryLock(20, 10, LockMode::kShared), LockOutcome::kLocked);
  const RangeHold refused = Hold(0, 30, LockMode::kExclusive, LockMode::kExclusive);
  EXPECT_EQ(refused.outcome(), LockOutcome::kBusy);
  theirs_->File().Unlock(20, 10);
  EXPECT_TRUE(TheyCanTake(0, 10, LockMode::kShared)) << "[0, 10) left exclusive";
  EXPECT_FALSE(TheyCanTake(0, 10, LockMode::kExclusive)) << "[0, 10) no longer held";
  EXPECT_TRUE(TheyCanTake(10, 20, LockMode::kExclusive)) << "[10, 30) left locked";
}

TEST_F(Grants, AReleaseGivesBackOnlyWhatNoOtherGrantCovers) {
  struct Case {
    const char* what;
    int64_t outerOffset, outerLength;
    LockMode outer;
    int64_t innerOffset, innerLength;
    LockMode inner;
    // After the inner grant is released: what the other file can take.
    int64_t probeOffset, probeLength;
    bool sharedFree, exclusiveFree;
  } cases[] = {
      {"exclusive inside shared: back to shared", 0, 50, LockMode::kShared, 10, 10,
       LockMode::kExclusive, 10, 10, true, false},
      {"shared inside exclusive: stays exclusive", 0, 50, LockMode::kExclusive, 10, 10,
       LockMode::kShared, 10, 10, false, false},
      {"overlapping past the end: its own part freed", 0, 20, LockMode::kExclusive, 10, 30,
       LockMode::kExclusive, 20, 20, true, true},
      {"overlapping past the end: the rest kept", 0, 20, LockMode::kExclusive, 10, 30,
       LockMode::kExclusive, 0, 20, false, false},
  };
  for (const Case& c : cases) {
    RangeHold outer = Hold(c.outerOffset, c.outerLength, c.outer, c.outer);
    ASSERT_TRUE(outer.ok()) << c.what;
    {
      const RangeHold inner = Hold(c.innerOffset, c.innerLength, c.inner, c.inner);
      ASSERT_TRUE(inner.ok()) << c.what;
    }
    EXPECT_EQ(TheyCanTake(c.probeOffset, c.probeLength, LockMode::kShared), c.sharedFree)
        << c.what;
    EXPECT_EQ(TheyCanTake(c.probeOffset, c.probeLength, LockMode::kExclusive),
              c.exclusiveFree)
        << c.what;
    outer.Release();
    EXPECT_TRUE(TheyCanTake(0, 100, LockMode::kExclusive)) << c.what;
  }
}

TEST_F(Grants, MovedHoldsAndHoldsThatOutliveTheirFileEndSafely) {
  RangeHold moved;
  {
    RangeHold first = Hold(0, 10, LockMode::kExclusive, LockMode::kExclusive);
    moved = std::move(first);
  }  // first, moved from, releases nothing
  EXPECT_FALSE(TheyCanTake(0, 10, LockMode::kShared));
  RangeHold constructed(std::move(moved));
  moved.Release();
  EXPECT_FALSE(TheyCanTake(0, 10, LockMode::kShared));
  constructed.Release();
  EXPECT_TRUE(TheyCanTake(0, 10, LockMode::kExclusive));

  // Several holds live when the file closes: each learns of it.
  RangeHold a = Hold(0, 10, LockMode::kExclusive, LockMode::kExclusive);
  RangeHold b = Hold(20, 10, LockMode::kExclusive, LockMode::kExclusive);
  RangeHold c = Hold(5, 10, LockMode::kShared, LockMode::kShared);
  RangeHold d = std::move(b);
  CloseStream(ours_);
  ours_ = nullptr;
  a.Release();
  d.Release();
  EXPECT_TRUE(TheyCanTake(0, 100, LockMode::kExclusive));
}

TEST_F(Grants, TransfersInsideAHoldAllocateNothing) {
  if (!KOVRA_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
  RangeHold warm = Hold(0, 10, LockMode::kExclusive, LockMode::kExclusive);
  char bytes[5] = {};
  for (int round = 0; round < 2; ++round) {
    // The first round may grow the store; the second must not allocate.
    allocations = 0;
    countAllocations = round == 1;
    {
      const RangeHold hold = Hold(40, 20, LockMode::kExclusive, LockMode::kExclusive);
      ASSERT_TRUE(hold.ok());
      for (int i = 0; i < 4; ++i) {
        ours_->Seek(40 + i * 5, kSeekSet);
        EXPECT_EQ(LockedRead(bytes, 5, 1, ours_), 1);
        ours_->Seek(40 + i * 5, kSeekSet);
        EXPECT_EQ(LockedWrite(bytes, 5, 1, ours_), 1);
      }
      // A grant over pieces of several strengths is cut without allocating.
      const RangeHold across = Hold(0, 60, LockMode::kShared, LockMode::kShared);
      ASSERT_TRUE(across.ok());
    }
    countAllocations = false;
  }
  EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace kovra
