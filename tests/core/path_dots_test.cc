// "." and ".." are taken only after a directory: after a file the path names
// nothing, for the existence test as for the open and the identity query
// (found by the path fuzzer). On a drive, ".." goes back within the path as
// given and stops at the drive's directory, as on DOS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kovra/core/platform.h"
#include "kovra/core/share.h"
#include "kovra/core/stream.h"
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

// The drive C: is dir/drive. Beside it lie files of the same names that a
// ".." climbing out of the drive would reach; LINK inside the drive leads
// out of it, to dir/out/sub.
class DriveDots : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"drive/sub/deeper", "out/sub"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    for (const char* file :
         {"drive/FILE.DAT", "FILE.DAT", "out/FILE.DAT", "out/sub/INNER.DAT"}) {
      test::WriteFileBytes(dir_ / file, {'x'});
    }
    std::filesystem::create_directory_symlink(dir_ / "out/sub", dir_ / "drive/LINK");
    ::setenv("KOVRA_DRIVE_C", (dir_ / "drive").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KOVRA_DRIVE_C"); }

  test::TempDir dir_;
};

TEST_F(DriveDots, DotDotStopsAtTheDrivesDirectory) {
  const std::string drive = dir_ / "drive";
  struct Case {
    std::string path;
    bool forCreate;
    std::string host;  // "" when the path names nothing
  } cases[] = {
      {"C:\\..", false, drive},
      {"C:..\\..\\FILE.DAT", false, drive + "/FILE.DAT"},
      {"C:\\..\\..\\..\\..\\..\\..\\FILE.DAT", false, drive + "/FILE.DAT"},
      {"C:\\SUB\\..\\..\\FILE.DAT", false, drive + "/FILE.DAT"},
      {"C:\\SUB\\DEEPER\\..\\.\\..\\FILE.DAT", false, drive + "/FILE.DAT"},
      {"C:\\SUB\\DEEPER\\..", false, drive + "/sub"},
      {"C:/../../../../OUT/FILE.DAT", false, ""},
      {"C:\\..\\..\\..\\..\\ETC\\SYSDAT1.DAT", true, ""},
      {"C:\\..\\..\\..\\..\\SYSDAT1.DAT", true, drive + "/SYSDAT1.DAT"},
      // Through a link, ".." is taken as written, not where the link leads.
      {"C:\\LINK\\..\\FILE.DAT", false, drive + "/FILE.DAT"},
      {"C:\\LINK\\..\\..\\FILE.DAT", false, drive + "/FILE.DAT"},
      {"C:\\LINK\\INNER.DAT", false, drive + "/LINK/INNER.DAT"},
      {"C:\\FILE.DAT\\..", false, ""},
      {"C:\\FILE.DAT\\..\\FILE.DAT", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string host;
    const Status s = PosixPlatform().HostPath(c.path, c.forCreate, &host);
    if (c.host.empty()) {
      EXPECT_FALSE(s.ok()) << host;
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(host.find(".."), std::string::npos);
  }
}

TEST_F(DriveDots, ACreateThatClimbsStaysOnTheDrive) {
  // One level above the drive only, so that a mapping that let the host take
  // the ".." would put the file beside the drive, still in the test's directory.
  Status why;
  Stream* stream =
      ShareOpen("C:\\SUB\\..\\..\\SYSDAT1.DAT", kCreateMode, ShareMode::kDenyNone, &why);
  ASSERT_NE(stream, nullptr) << why.message();
  CloseStream(stream);
  EXPECT_TRUE(test::PathExists(dir_ / "drive/SYSDAT1.DAT"));
  EXPECT_FALSE(test::PathExists(dir_ / "SYSDAT1.DAT"));
}

}  // namespace
}  // namespace kovra
