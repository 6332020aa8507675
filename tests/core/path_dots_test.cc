// "." and ".." are taken only after a directory: after a file the path names
// nothing, for the existence test as for the open and the identity query
// (found by the path fuzzer).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/platform.h"
#include "support.h"

namespace kovra {
namespace {

TEST(PathDots, AfterAFileTheyNameNothingAfterADirectoryTheyAreKept) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  test::WriteFileBytes(dir / "FILE.DAT", {'x'});
  Platform& platform = PosixPlatform();
  struct Case {
    std::string path;
    bool names;  // whether the path names something
  } cases[] = {
      {dir / "FILE.DAT/..", false},      {dir / "file.dat\\.", false},
      {dir / "FILE.DAT/../sub", false},  {dir / "sub/..", true},
      {dir / "SUB/./../FILE.DAT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileId id;
    std::string host;
    EXPECT_EQ(platform.Locate(c.path).ok(), c.names);
    EXPECT_EQ(platform.Exists(c.path), c.names);
    EXPECT_EQ(platform.Identify(c.path, &id).ok(), c.names);
    EXPECT_EQ(platform.HostPath(c.path, false, &host).ok(), c.names);
  }
}

}  // namespace
}  // namespace kovra
