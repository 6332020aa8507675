/*
 * Gives tests a directory of their own, puts the library's global state into a known shape around
 * each one, and runs work in other processes. The fatal-error hook and FatalMessages share one
 * list in this process, so a report made in a forked child stays in the child's copy. ForkChild
 * leaves the waiting to its caller, through WaitChild; RunProgram forks and waits by itself, and
 * MakeInstallation rests on it.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kovra/core/fatal.h"
#include "kovra/core/share.h"
#include "kovra/installation.h"

namespace kovra::test {
namespace {

std::vector<std::string> messages;

// Returns to its caller, so the code after a fatal error goes on running in a test. A report is
// cut at 2047 characters, the last byte being the terminator's.
void RecordFatal(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  messages.emplace_back(buffer);
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const char* base = std::getenv("TMPDIR");
  std::string root = (base && *base) ? base : "/tmp";
  path_ = root + "/kovra-test-" + std::to_string(::getpid()) + "-" +
          std::to_string(counter++);
  // Process ids come round again: what a killed run left under the same name would otherwise show
  // up in this test.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error_code a failed removal is not thrown; an exception leaving a destructor would end
  // the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string UpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
  return s;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool PathExists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string>& FatalMessages() { return messages; }

void LibraryTest::SetUp() {
  CloseAllStreams();
  SystemDir[0] = '\0';
  NodeDir[0] = '\0';
  MconfCount = 0;
  FareaCount = 0;
  messages.clear();
  FatalError = RecordFatal;
  SetRetryPolicy(RetryPolicy{3, 20});
  // Tests compare these counters with exact numbers, so they start from zero.
  ResetLockStatistics();
  // The suite's locking tests run once more with classic locks, as on a
  // kernel without open-file locks (tests/CMakeLists.txt).
  if (const char* locks = std::getenv("KOVRA_TEST_LOCKS");
      locks && std::string(locks) == "classic") {
    UseClassicLocks(true);
  }
  // A failure here makes GoogleTest skip the test body; TearDown still runs.
  ASSERT_EQ(DetectShare(), 1) << "byte-range locks do not work here";
}

void LibraryTest::TearDown() {
  // Closed while the recording hook is still installed, so a fatal report made in closing lands in
  // the list.
  CloseAllStreams();
  FatalError = DefaultFatalError;
  SetRetryPolicy(RetryPolicy{});
  ShareLoaded = 0;
}

int ForkChild(const std::function<int()>& fn) {
  // The child inherits a copy of unwritten stdio buffers; without this flush both processes could
  // write the same text.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    code = fn();
    // _exit flushes nothing, hence this call. It also runs no destructors, so the child does not
    // remove the parent's TempDir.
    std::fflush(nullptr);
    ::_exit(code);
  }
  return int(pid);
}

// A child ended by SIGKILL, signal 9, gives 137. Exit codes keep their low eight bits, so a result
// of 256 reads as 0.
int WaitChild(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

ProcessResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, int boundMs) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends themselves out of the program; the dup2 copies on 1 and 2 do
  // not inherit the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // -1 lets poll wait without limit. With a bound, each turn waits for the time left, so a
    // steady trickle of output cannot stretch it.
    int wait = -1;
    if (boundMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        // Output read so far is kept, and WaitChild below still reaps the child.
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        break;
      }
      wait = int(left);
    }
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers are gone may report POLLHUP without POLLIN, so any event leads to a
      // read, which then finds the end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, which retires this slot while the other pipe is still
        // read.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, size_t(n));
      }
    }
  }
  for (const struct pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  result.exitCode = WaitChild(int(pid));
  return result;
}

void MakeInstallation(const std::string& dir, int nodes, int conferences,
                      const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {KOVRA_MKINSTALL, dir,
                                   "--nodes",       std::to_string(nodes),
                                   "--conferences", std::to_string(conferences)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const ProcessResult r = RunProgram(argv);
  // A failure returns from this function alone; the calling test goes on unless it checks for it.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace kovra::test
