// How the library waits for what another node holds: the budget polled with
// a short backoff, the hook that is told of a wait, the holder it names, and
// the operator's budget from the environment.
#include "kovra/core/wait.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "kovra/core/data_file.h"
#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "support.h"

namespace kovra {
namespace {

class WaitedRecords256 : public RecordFile<256> {};

std::vector<WaitEvent> events;
std::vector<std::string> described;
void Record(const WaitEvent& event) {
  events.push_back(event);
  described.push_back(DescribeWait(event));
}

class Waiting : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    events.clear();
    described.clear();
    WaitHook = Record;
    path_ = dir_ / "held.dat";
    test::WriteFileBytes(path_, std::vector<uint8_t>(1024, 'o'));
    platform_.virtualTime = true;
  }
  void TearDown() override {
    WaitHook = nullptr;
    ::unsetenv(kWaitVariable);
    test::LibraryTest::TearDown();
  }
  std::string path_;
  test::ForwardingPlatform platform_;
};

// Run once more with classic locks, as every CrossProcess suite is.
using WaitingCrossProcess = Waiting;

// A burst of tries every millisecond for the first second of a wait, then
// one try after pauses that double up to 32 ms, to the end of the budget
// and not past it.
TEST_F(WaitingCrossProcess, TheBudgetIsPolledInBurstsEveryMillisecondForASecondThenLessOften) {
  SetRetryPolicy(RetryPolicy{});  // 60 x 1000 ms
  std::vector<uint32_t> pauses;
  platform_.onSleep = [&](uint32_t ms) { pauses.push_back(ms); };
  test::LockHolder holder(path_, 0, 256);
  Stream* s = ShareOpen(path_.c_str(), "r+b", ShareMode::kDenyNone);
  char bytes[256];
  EXPECT_EQ(LockedRead(bytes, 256, 1, s), 0);
  CloseStream(s);
  ASSERT_GE(pauses.size(), 1008u);
  EXPECT_EQ(std::vector<uint32_t>(pauses.begin(), pauses.begin() + 1000),
            std::vector<uint32_t>(1000, 1));
  EXPECT_EQ(std::vector<uint32_t>(pauses.begin() + 1000, pauses.begin() + 1008),
            (std::vector<uint32_t>{2, 4, 8, 16, 32, 32, 32, 32}));
  EXPECT_EQ(platform_.sleptMs, 60000u) << "gives up after the whole budget";
  EXPECT_EQ(GetLockStatistics().timeouts, 1u);
  EXPECT_EQ(GetLockStatistics().attempts, 1 + 8 * 1000 + (pauses.size() - 1000));
}

// Each way into a record counts its lock attempts as the wait makes them,
// whether the first attempt is granted or finds the record held: a free
// record costs one attempt and tells the hook nothing; one another node
// lets go of during the third pause costs the first attempt, two bursts of
// eight and the granted try, and the hook hears of one wait.
TEST_F(WaitingCrossProcess, EveryWayIntoARecordCountsItsAttemptsAndWaitsAlike) {
  SetRetryPolicy(RetryPolicy{});
  using Way = bool (*)(WaitedRecords256&);
  const std::pair<const char*, Way> ways[] = {
      {"Read", [](WaitedRecords256& f) { f.Read(2); return true; }},
      {"Write", [](WaitedRecords256& f) { f.Write(2); return true; }},
      {"ReadIfPresent", [](WaitedRecords256& f) { return f.ReadIfPresent(2); }},
      {"HoldRecords", [](WaitedRecords256& f) { return f.HoldRecords(2).ok(); }},
      {"Read in a hold of another record",
       [](WaitedRecords256& f) {
         const RangeHold other = f.HoldRecords(4);
         f.Read(2);
         return other.ok();
       }},
  };
  for (const auto& [name, way] : ways) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(name) + (held ? ", held" : ", free"));
      events.clear();
      std::optional<test::LockHolder> holder;
      if (held) holder.emplace(path_, 256, 256);
      int pauses = 0;
      platform_.onSleep = [&](uint32_t) {
        if (++pauses == 3 && holder) holder->Release();
      };
      WaitedRecords256 file;
      file.Open(path_.c_str());
      const bool heldAside = std::string(name).find("hold of another") != std::string::npos;
      ResetLockStatistics();
      EXPECT_TRUE(way(file));
      const uint64_t extra = heldAside ? 1 : 0;  // the other record's hold
      EXPECT_EQ(GetLockStatistics().attempts, (held ? 1 + 2 * 8 + 1 : 1) + extra);
      EXPECT_EQ(GetLockStatistics().busy, held ? 1 + 2 * 8u : 0u);
      EXPECT_EQ(events.size(), held ? 2u : 0u);
      EXPECT_TRUE(test::FatalMessages().empty());
      file.Close();
    }
  }
}

// A record that another node holds for longer than one wait: Read waits on,
// round after round, and the hook hears of it once as it begins and once as
// it ends.
TEST_F(WaitingCrossProcess, TheHookHearsOneBeginAndOneEndForAWaitOfManyRounds) {
  test::LockHolder holder(path_, 256, 256);
  platform_.onSleep = [&](uint32_t) {
    if (GetLockStatistics().timeouts >= 3) holder.Release();
  };
  WaitedRecords256 file;
  file.Open(path_.c_str());
  file.Read(2);
  EXPECT_TRUE(test::FatalMessages().empty());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, WaitEvent::kBegin);
  EXPECT_EQ(events[1].kind, WaitEvent::kEnd);
  EXPECT_GE(events[1].waitedMs, 3 * WaitBudgetMs());
  EXPECT_EQ(described[1].rfind("waited ", 0), 0u) << described[1];
}

TEST_F(WaitingCrossProcess, TheNoticeNamesTheRecordAndItsHolder) {
  for (const auto kind : {test::LockHolder::kOpenFile, test::LockHolder::kClassic}) {
    events.clear();
    described.clear();
    test::LockHolder holder(path_, 512, 256, kind);
    ASSERT_TRUE(holder.held());
    WaitedRecords256 file;
    file.Open(path_.c_str());
    EXPECT_FALSE(file.HoldRecords(3).ok());
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[0], "waiting for record 3 of " + path_ + ", held by process " +
                                std::to_string(holder.pid()) + " (kovra_tests)");
    EXPECT_EQ(described[1], "gave up after 60 ms waiting for record 3 of " + path_);
    file.Close();
  }
}

TEST_F(WaitingCrossProcess, TheOperatorsBudgetComesFromTheEnvironment) {
  struct Case {
    const char* value;
    bool ok;
    uint64_t budgetMs;
  } cases[] = {
      {"0", true, 0},     {"2", true, 2000},         {"2.5", true, 2500},
      {"0.05", true, 50}, {"86400", true, 86400000}, {"", false, 0},
      {"-1", false, 0},   {"86401", false, 0},       {"1e3", false, 0},
      {"soon", false, 0}, {"2 ", false, 0},          {"1.999", true, 1999},
      {"1.9999", false, 0}, {"0.0001", false, 0},   {"2.000", true, 2000},
  };
  for (const Case& c : cases) {
    SetRetryPolicy(RetryPolicy{3, 20});
    ::setenv(kWaitVariable, c.value, 1);
    const Status s = ApplyWaitFromEnvironment();
    EXPECT_EQ(s.ok(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(WaitBudgetMs(), c.budgetMs) << c.value;
      EXPECT_FALSE(GetRetryPolicy().retryRecordsWithoutEnd) << c.value;
    } else {
      EXPECT_EQ(WaitBudgetMs(), 60u) << c.value << ": a refused value changes nothing";
      EXPECT_NE(s.message().find(kWaitVariable), std::string::npos);
    }
  }
  ::unsetenv(kWaitVariable);
  SetRetryPolicy(RetryPolicy{3, 20});
  EXPECT_TRUE(ApplyWaitFromEnvironment().ok());
  EXPECT_EQ(WaitBudgetMs(), 60u) << "unset changes nothing";
}

}  // namespace
}  // namespace kovra
