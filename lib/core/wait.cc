#include "kovra/core/wait.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kovra/core/printable.h"

namespace kovra {

LockStatistics wait_internal::statistics;

namespace {

RetryPolicy policy;
using wait_internal::statistics;

// The polling rule (docs/decisions.md, "Waiting for other nodes"): a try every
// millisecond for the first kQuickPhaseMs of a wait, so that a waiter among
// many that take the same record in turn is as often there when it is free
// as they are; then pauses that double up to kLongestPauseMs, so that a
// range held for long costs its waiters no noticeable work.
constexpr uint32_t kQuickPhaseMs = 1000;
// Tries in a row after each pause of the quick phase (a try is one system
// call of about a microsecond, so a waiter still sleeps nearly all the time).
constexpr int kTriesInQuickPhase = 8;
constexpr uint32_t kLongestPauseMs = 32;

void Tell(const WaitEvent& event) {
  if (WaitHook != nullptr) WaitHook(event);
}

std::string Subject(const WaitEvent& event) {
  if (!event.isRange) return "to open " + event.path;
  return DescribeRange(event.offset, event.length, event.recordSize) + " of " +
         event.path;
}

std::string Duration(uint64_t ms) {
  if (ms < 10000) return std::to_string(ms) + " ms";
  return std::to_string((ms + 500) / 1000) + " s";
}

}  // namespace

std::string DescribeRange(int64_t offset, int64_t length, int32_t recordSize) {
  const int64_t size = recordSize;
  if (size > 0 && offset % size == 0 && length > 0 && length % size == 0) {
    const int64_t first = offset / size + 1;
    const int64_t last = (offset + length) / size;
    if (first == last) return "record " + std::to_string(first);
    return "records " + std::to_string(first) + " to " + std::to_string(last);
  }
  if (length <= 0) return "bytes from " + std::to_string(offset);
  return "bytes " + std::to_string(offset) + " to " + std::to_string(offset + length - 1);
}

WaitHookFunction WaitHook = nullptr;

RetryPolicy GetRetryPolicy() { return policy; }

void SetRetryPolicy(const RetryPolicy& p) {
  policy = p;
  policy.attempts = std::max(policy.attempts, 1);
}

uint64_t WaitBudgetMs() { return uint64_t(policy.attempts) * policy.delayMs; }

Status ApplyWaitFromEnvironment() {
  const char* text = std::getenv(kWaitVariable);
  if (text == nullptr) return Status::Ok();
  // Seconds with at most three decimals; nothing else, so that a typing
  // error is never read as "do not wait".
  uint64_t ms = 0;
  const char* p = text;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    ms = ms * 10 + uint64_t(*p - '0');
    if (ms > 86400) break;
  }
  ms *= 1000;
  int decimals = 0;
  if (*p == '.') {
    ++p;
    uint64_t scale = 100;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits, ++decimals) {
      ms += uint64_t(*p - '0') * scale;
      scale /= 10;
    }
  }
  if (decimals > 3 && *p == '\0') {
    // The budget is kept in milliseconds: 1.9999 is not 1.999 nor 2.
    return Status::Invalid(std::string(kWaitVariable) + "=" + text +
                           ": more than three decimals (the wait is counted in "
                           "milliseconds)");
  }
  if (digits == 0 || *p != '\0' || ms > 86400u * 1000u) {
    return Status::Invalid(std::string(kWaitVariable) + "=" + text +
                           ": not a number of seconds from 0 to 86400");
  }
  RetryPolicy bounded;
  bounded.attempts = 1;
  bounded.delayMs = uint32_t(ms);
  bounded.retryRecordsWithoutEnd = false;
  SetRetryPolicy(bounded);
  return Status::Ok();
}

LockStatistics GetLockStatistics() { return statistics; }
void ResetLockStatistics() { statistics = LockStatistics(); }

Status FindWaitHolder(const WaitEvent& event, LockInfo* holder) {
  if (event.file == nullptr) return Status::NotFound("no lock is waited for");
  return event.file->FindBlocker(event.offset, event.length, event.mode, holder);
}

namespace {

std::string DescribeUnescaped(const WaitEvent& event) {
  switch (event.kind) {
    case WaitEvent::kBegin: {
      std::string line =
          "waiting " + std::string(event.isRange ? "for " : "") + Subject(event);
      LockInfo holder;
      if (event.file != nullptr && FindWaitHolder(event, &holder).ok()) {
        if (holder.pid > 0) {
          line += ", held by process " + std::to_string(holder.pid);
          if (!holder.program.empty()) line += " (" + holder.program + ")";
        } else {
          line += ", held by another program";
        }
      } else if (!event.isRange && !event.reason.ok()) {
        line += " (" + event.reason.message() + ")";
      }
      return line;
    }
    case WaitEvent::kEnd:
      return "waited " + Duration(event.waitedMs) + (event.isRange ? " for " : " ") +
             Subject(event);
    case WaitEvent::kGiveUp:
      return "gave up after " + Duration(event.waitedMs) + " waiting " +
             (event.isRange ? "for " : "") + Subject(event);
  }
  return "";
}

}  // namespace

// The holder's program name is whatever that process set (prctl, or its
// file name), and the path comes from an installation's files: neither may
// reach the terminal raw.
std::string DescribeWait(const WaitEvent& event) { return EscapeControls(DescribeUnescaped(event)); }

void wait_internal::TellEnd(WaitTrace* trace, WaitEvent::Kind how) {
  trace->event->kind = how;
  trace->event->waitedMs = CurrentPlatform().MonotonicMilliseconds() - trace->startMs;
  trace->begun = false;
  Tell(*trace->event);
}

Waiter::Waiter(WaitEvent event, WaitTrace* trace, Deadline deadline)
    : event_(std::move(event)), trace_(trace ? trace : &own_), until_(deadline) {}

Deadline Deadline::BudgetFromNow() {
  return At(CurrentPlatform().MonotonicMilliseconds() + WaitBudgetMs());
}

bool Deadline::WithoutEnd() const {
  return kind_ == kAsRecords && policy.retryRecordsWithoutEnd;
}

uint64_t Deadline::GiveUpAt(uint64_t now) const {
  // A wait as records wait is made of rounds of one budget each: the lock
  // engine starts a round after each that ran out (ContinueLockJob).
  return kind_ == kAt ? at_ : now + WaitBudgetMs();
}

Waiter::~Waiter() = default;


bool Waiter::Pause() {
  Platform& platform = CurrentPlatform();
  const uint64_t now = platform.MonotonicMilliseconds();
  if (!started_) {
    started_ = true;
    startMs_ = now;
    giveUpMs_ = until_.GiveUpAt(now);
    if (!trace_->begun) {
      trace_->begun = true;
      trace_->startMs = now;
      trace_->event = event_;
      trace_->event->kind = WaitEvent::kBegin;
      Tell(*trace_->event);
      trace_->event->file = nullptr;  // the file may be reopened before the end
    }
  }
  if (now >= giveUpMs_) {
    ++statistics.timeouts;
    if (trace_ == &own_) EndWaitTrace(&own_, WaitEvent::kGiveUp);
    return false;
  }
  uint32_t pause = 1;
  if (now - startMs_ >= kQuickPhaseMs) {
    // 2, 4, 8, ... after the quick phase, counted in the pauses made since.
    const uint32_t late = pauses_++;
    pause = late >= 5 ? kLongestPauseMs : uint32_t(2) << late;
  }
  pause = std::max<uint32_t>(1, std::min({pause, kLongestPauseMs, policy.delayMs}));
  platform.SleepMilliseconds(uint32_t(std::min<uint64_t>(pause, giveUpMs_ - now)));
  return true;
}

int Waiter::TriesAfterPause() const {
  return pauses_ == 0 ? kTriesInQuickPhase : 1;
}

void Waiter::Succeeded() {
  if (trace_ == &own_) EndWaitTrace(&own_, WaitEvent::kEnd);
}

}  // namespace kovra
