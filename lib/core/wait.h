// How the library waits for what another node holds: a byte range locked by
// another process, or a file that cannot be opened for the moment.
//
// The retry policy is a budget: a wait lasts at most attempts x delayMs
// milliseconds (the defaults, 60 x 1000 ms, give up after about a minute),
// polled without any signal, thread or timer of the host program, so it
// survives fork. The polling rule is in docs/decisions.md ("Waiting for
// other nodes"). A policy of fewer than one attempt counts as one: a budget of 0
// means one try and no wait.
//
// A hook (WaitHook, like FatalError) is told when a wait begins and when it
// ends or gives up; the default hook says nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kovra/core/platform.h"
#include "kovra/core/status.h"

namespace kovra {

struct RetryPolicy {
  int attempts = 60;
  uint32_t delayMs = 1000;
  // Record reads and writes, and the holds that wait as they do, wait round
  // after round without end while another node keeps the record (the
  // installation's rule). With false, they report through FatalError when
  // one wait runs out, which is what an operator who set a budget expects.
  bool retryRecordsWithoutEnd = true;
};
RetryPolicy GetRetryPolicy();
// Stores policy, with attempts below 1 raised to 1.
void SetRetryPolicy(const RetryPolicy& policy);
// The length of one wait under the policy in force, in milliseconds.
uint64_t WaitBudgetMs();

// When a wait gives up. Every hold and transfer is given one; the default is
// one budget of the policy in force, counted from the wait's first pause.
class Deadline {
 public:
  // One budget of the policy, from the first pause of the wait (the default).
  static Deadline OneBudget() { return Deadline(kOneBudget, 0); }
  // One budget of the policy from now: waits made one after another with it
  // share that one budget (the second gets what the first left).
  static Deadline BudgetFromNow();
  // The monotonic millisecond (Platform::MonotonicMilliseconds) at which the
  // wait gives up; a wait is given at least one try.
  static Deadline At(uint64_t monotonicMs) { return Deadline(kAt, monotonicMs); }
  // As record reads and writes wait: round after round of the budget without
  // end while the policy's retryRecordsWithoutEnd is true, else one budget
  // whose end the caller reports through FatalError.
  static Deadline AsRecords() { return Deadline(kAsRecords, 0); }

  // Whether a wait under this deadline never gives up with the policy in force.
  bool WithoutEnd() const;
  // Whether the caller reports a wait that ran out through FatalError.
  bool ReportsTimeout() const { return kind_ == kAsRecords; }
  // The millisecond at which one round of a wait whose first pause is at now
  // gives up (a wait without end is made of rounds of one budget).
  uint64_t GiveUpAt(uint64_t now) const;

 private:
  enum Kind : uint8_t { kOneBudget, kAt, kAsRecords };
  Deadline(Kind kind, uint64_t at) : kind_(kind), at_(at) {}
  Kind kind_;
  uint64_t at_;
};

// The environment variable through which an operator sets the wait budget
// of one run of a tool: seconds (a decimal number, fractions allowed), 0
// meaning try once.
inline constexpr const char* kWaitVariable = "KOVRA_WAIT_SECONDS";
// When kWaitVariable is set, makes its budget the retry policy, with record
// waits bounded by it (retryRecordsWithoutEnd false), and returns ok; unset,
// changes nothing. A value that is not a number of seconds from 0 to 86400
// with at most three decimals (the budget is kept in milliseconds) is refused
// with a message naming the variable, and nothing is changed.
Status ApplyWaitFromEnvironment();

// Counts of lock attempts since the start or the last reset: how many were
// made, how many found the range taken, how many waits ran out.
struct LockStatistics {
  uint64_t attempts = 0;
  uint64_t busy = 0;
  uint64_t timeouts = 0;
};
LockStatistics GetLockStatistics();
void ResetLockStatistics();
namespace wait_internal {
extern LockStatistics statistics;
}  // namespace wait_internal
// Counts one lock attempt, and whether it found the range taken.
inline void CountLockAttempt(bool busy) {
  ++wait_internal::statistics.attempts;
  if (busy) ++wait_internal::statistics.busy;
}

// What a wait is for, as the hook is told.
struct WaitEvent {
  enum Kind : uint8_t { kBegin, kEnd, kGiveUp };
  Kind kind = kBegin;
  // Whether the wait is for a byte range of an open file (else for an open).
  bool isRange = false;
  // The file's host path for a range, the path as given for an open.
  std::string path;
  // The open file, for finding who holds the range: valid only while the
  // hook runs for kBegin, null otherwise (a wait of several rounds may
  // reopen the file between them).
  PlatformFile* file = nullptr;
  int64_t offset = 0;
  int64_t length = 0;
  LockMode mode = LockMode::kExclusive;
  // The file's record size when it is a record file (0 for bytes), so that
  // the range can be told as record numbers.
  int32_t recordSize = 0;
  // For kEnd and kGiveUp: how long the wait took.
  uint64_t waitedMs = 0;
  // Why an open is being waited for.
  Status reason;
};
using WaitHookFunction = void (*)(const WaitEvent& event);
// The hook the library calls; null says nothing. The library's default is
// null. A hook must not use the library's files.
extern WaitHookFunction WaitHook;

// "record 3", "records 1 to 65521" when the range is whole records of
// recordSize bytes, else "bytes 100 to 199".
std::string DescribeRange(int64_t offset, int64_t length, int32_t recordSize);

// The process holding what the event waits for, where the system can tell.
Status FindWaitHolder(const WaitEvent& event, LockInfo* holder);
// One line for people, without a newline, for example "waiting for record 1
// of /srv/bbs/node1/NODE.DAT, held by process 4242 (bbs-node)"; for kEnd
// "waited 120 ms for ..." and for kGiveUp "gave up after 60 s waiting for
// ...". Looks the holder up for kBegin. Control bytes in the path or the
// holder's program name are shown escaped (EscapeControls).
std::string DescribeWait(const WaitEvent& event);

// One wait that may span several rounds of the policy (a record that is
// waited for without end): told to the hook once as it begins and once as it
// ends, however many rounds it takes.
struct WaitTrace {
  WaitTrace() {}  // not "= default", with which GCC zeroes the whole event
  bool begun = false;
  uint64_t startMs = 0;
  // Made only once a wait begins: most transfers never wait.
  std::optional<WaitEvent> event;
};
// Tells the hook how the wait of trace ended (kEnd or kGiveUp), if it began.
namespace wait_internal {
void TellEnd(WaitTrace* trace, WaitEvent::Kind how);
}  // namespace wait_internal
inline void EndWaitTrace(WaitTrace* trace, WaitEvent::Kind how) {
  if (trace != nullptr && trace->begun) wait_internal::TellEnd(trace, how);
}

// Polls for one thing by the policy in force. The caller tries, and after
// each try that found it busy calls Pause: false means the deadline has
// passed (the caller gives up), true that it slept and should try again.
class Waiter {
 public:
  // event describes the wait for the hook; with trace, the hook hears of the
  // wait once for all the rounds that share the trace, and the end is told
  // by EndWaitTrace. The deadline is taken at the first Pause.
  explicit Waiter(WaitEvent event, WaitTrace* trace = nullptr,
                  Deadline deadline = Deadline::OneBudget());
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool Pause();
  // How many tries to make, one straight after the other, after the pause
  // that Pause made: a range that others take in turn is free only for
  // moments, which a few tries in a row meet far more often than one.
  int TriesAfterPause() const;
  // The wait succeeded (after Pause was called at least once).
  void Succeeded();

 private:
  WaitEvent event_;
  WaitTrace* trace_;
  WaitTrace own_;
  Deadline until_;
  bool started_ = false;
  uint64_t startMs_ = 0;
  uint64_t giveUpMs_ = 0;
  uint32_t pauses_ = 0;
};

}  // namespace kovra
