// A library test whose system directory is the test's own directory, with
// the MWORK directory the system's data files live in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kovra/core/globals.h"
#include "support.h"

namespace kovra::test {

// The streams the test opened are closed by LibraryTest::TearDown, the
// record-file objects' included.
class SystemDirTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(SetSystemDir(dir_.path().c_str()));
    std::filesystem::create_directories(dir_ / "mwork");
  }

  // The host path of MWORK\<name>.
  std::string MworkPath(const std::string& name) const { return dir_ / ("mwork/" + name); }
};

}  // namespace kovra::test
