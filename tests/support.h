// Shared fixtures for the tests: temporary directories, a library state reset
// between tests, a recording fatal-error hook, files as bytes, and child
// processes (forked workers and spawned programs).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kit/file_bytes.h"  // ReadFileBytes

namespace kovra::test {

// A fresh directory with a lower-case name, removed with its contents at the
// end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// s with the ASCII letters a to z in upper case, as Open stores paths.
std::string UpperAscii(std::string s);

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool PathExists(const std::string& path);

// Every fatal-error report made while the fixture lives; the hook returns.
std::vector<std::string>& FatalMessages();

// Puts the library into a known state: every stream closed, SystemDir and
// NodeDir empty, locking detected, a short retry policy (attempts of 20 ms)
// and the recording fatal-error hook. Restores the defaults afterwards.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  TempDir dir_;
};

// Runs fn in a forked child and returns its pid; the child ends with fn's
// result as exit code.
int ForkChild(const std::function<int()>& fn);
// Waits for a child; its exit code, or 128 + signal.
int WaitChild(int pid);

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
  bool timedOut = false;  // killed for outliving its bound
};
// Runs a program with arguments, extra environment variables set, and
// standard input closed; collects its output. With boundMs of 0 or more, a
// program still running after that long is killed (timedOut), so that a
// hang fails the test that ran it rather than the whole suite.
ProcessResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         int boundMs = -1);

// Makes an installation with the installation maker in dir.
void MakeInstallation(const std::string& dir, int nodes = 2, int conferences = 4,
                      const std::vector<std::string>& extra = {});

}  // namespace kovra::test
