// Several processes doing updates at once for a while: each child times
// every update it makes, and the parent gathers the counts and times.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace bench {

struct ContentionResult {
  double updatesPerSecond = 0;  // of all processes together
  double p99Ms = 0;             // of single updates, over all processes
  double longestMs = 0;
  uint64_t fewest = 0;  // updates of the process that made the fewest
  uint64_t most = 0;    // and of the one that made the most
  uint64_t total = 0;    // calls of all processes
  uint64_t changes = 0;  // of them, the calls that changed something
  bool failed = false;  // a process could not start or an update failed
  // fewest / most: 1 when every process got as many turns as the others.
  double Fairness() const { return most == 0 ? 0 : double(fewest) / double(most); }
};

namespace internal {

inline bool ReadAll(int fd, void* out, size_t n) {
  auto* at = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t r = ::read(fd, at, n);
    if (r <= 0) return false;
    at += r;
    n -= size_t(r);
  }
  return true;
}

inline bool WriteAll(int fd, const void* in, size_t n) {
  auto* at = static_cast<const char*>(in);
  while (n > 0) {
    const ssize_t w = ::write(fd, at, n);
    if (w <= 0) return false;
    at += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace internal

// Forks `processes` children. Each calls prepare(p), which returns the
// update: a callable that returns how many changes it made (0 for a read),
// or a negative number when it failed. When all are ready they start
// together and call it without pause for `length`, timing each call.
// prepare runs in the child, after the fork.
template <typename Prepare>
ContentionResult RunTogether(int processes, std::chrono::milliseconds length,
                             const Prepare& prepare) {
  using Clock = std::chrono::steady_clock;
  int go[2];
  if (::pipe(go) != 0) std::abort();
  std::vector<pid_t> pids;
  std::vector<int> results;
  for (int p = 0; p < processes; ++p) {
    int result[2];
    if (::pipe(result) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(result[0]);
      auto update = prepare(p);
      std::vector<float> times;
      times.reserve(1 << 20);
      char byte;
      if (::read(go[0], &byte, 1) != 0) ::_exit(2);  // all go when it closes
      const Clock::time_point end = Clock::now() + length;
      bool ok = true;
      uint64_t counts[2] = {0, 0};  // calls, changes
      for (Clock::time_point now = Clock::now(); now < end && ok;) {
        const int changed = update();
        ok = changed >= 0;
        counts[1] += ok ? uint64_t(changed) : 0;
        const Clock::time_point after = Clock::now();
        times.push_back(std::chrono::duration<float, std::milli>(after - now).count());
        now = after;
      }
      counts[0] = ok ? times.size() : UINT64_MAX;
      if (!internal::WriteAll(result[1], counts, sizeof counts)) ::_exit(1);
      if (ok && !internal::WriteAll(result[1], times.data(), times.size() * sizeof(float)))
        ::_exit(1);
      ::_exit(0);
    }
    ::close(result[1]);
    pids.push_back(pid);
    results.push_back(result[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  ContentionResult r;
  std::vector<float> all;
  r.fewest = UINT64_MAX;
  for (size_t p = 0; p < pids.size(); ++p) {
    uint64_t counts[2] = {0, 0};
    if (!internal::ReadAll(results[p], counts, sizeof counts) || counts[0] == UINT64_MAX) {
      r.failed = true;
    } else {
      const uint64_t count = counts[0];
      r.changes += counts[1];
      const size_t at = all.size();
      all.resize(at + count);
      if (!internal::ReadAll(results[p], all.data() + at, count * sizeof(float)))
        r.failed = true;
      r.fewest = std::min(r.fewest, count);
      r.most = std::max(r.most, count);
      r.total += count;
    }
    ::close(results[p]);
    int status = 0;
    ::waitpid(pids[p], &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.failed = true;
  }
  if (r.fewest == UINT64_MAX) r.fewest = 0;
  r.updatesPerSecond = double(r.total) / std::chrono::duration<double>(length).count();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    r.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.longestMs = all.back();
  }
  return r;
}

}  // namespace bench
