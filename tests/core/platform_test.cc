// How installation paths reach the host: separators, drive letters, case.
#include "core/platform.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/share.h"
#include "support.h"

namespace kovra {
namespace {

using test::TempDir;

class PathMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"bbs", "bbs/mwork", "amb"}) {
      ASSERT_TRUE(std::filesystem::create_directories(dir_ / sub));
    }
    for (const char* file : {"bbs/node.dat", "bbs/mwork/users.dat", "amb/file.dat",
                             "amb/FILE.DAT", "bbs/Mixed.Dat"}) {
      std::ofstream(dir_ / file) << file;
    }
    ::setenv("KOVRA_DRIVE_C", dir_.path().c_str(), 1);
    ::unsetenv("KOVRA_DRIVE_Q");
  }
  void TearDown() override { ::unsetenv("KOVRA_DRIVE_C"); }

  Status Map(const std::string& path, bool forCreate, std::string* host) {
    return PosixPlatform().HostPath(path, forCreate, host);
  }

  TempDir dir_;
};

TEST_F(PathMapping, FindsFilesWhateverTheCaseAndSeparators) {
  const std::string root = test::UpperAscii(dir_.path());
  struct Case {
    std::string path;
    std::string host;
  } cases[] = {
      {root + "/BBS\\NODE.DAT", dir_ / "bbs/node.dat"},
      {root + "\\BBS\\MWORK\\USERS.DAT", dir_ / "bbs/mwork/users.dat"},
      {dir_.path() + "/bbs\\\\mwork//users.dat", dir_ / "bbs/mwork/users.dat"},
      {root + "/BBS\\MIXED.DAT", dir_ / "bbs/Mixed.Dat"},
      {"C:\\BBS\\NODE.DAT", dir_ / "bbs/node.dat"},
      {"c:\\bbs\\node.dat", dir_ / "bbs/node.dat"},
      {"C:BBS\\NODE.DAT", dir_ / "bbs/node.dat"},
  };
  for (const Case& c : cases) {
    std::string host;
    Status s = Map(c.path, false, &host);
    ASSERT_TRUE(s.ok()) << c.path << ": " << s.message();
    EXPECT_EQ(std::filesystem::canonical(host), std::filesystem::canonical(c.host))
        << c.path;
    EXPECT_EQ(FileExists(c.path.c_str()), 1) << c.path;
  }
  std::string host;
  ASSERT_TRUE(Map("C:", false, &host).ok());
  EXPECT_EQ(std::filesystem::canonical(host), std::filesystem::canonical(dir_.path()));
}

TEST_F(PathMapping, RefusesWhatItCannotTellApart) {
  struct Case {
    std::string path;
    bool forCreate;
    StatusCode kind;
  } cases[] = {
      {test::UpperAscii(dir_.path()) + "/AMB\\File.Dat", false, StatusCode::kAmbiguous},
      {test::UpperAscii(dir_.path()) + "/AMB\\File.Dat", true, StatusCode::kAmbiguous},
      // The exact spelling is no tie-breaker: it may be an upper-casing the
      // library did.
      {test::UpperAscii(dir_.path()) + "/AMB\\FILE.DAT", false, StatusCode::kAmbiguous},
      {"Q:\\BBS\\NODE.DAT", false, StatusCode::kNotFound},
      {"Q:\\BBS\\NODE.DAT", true, StatusCode::kNotFound},
      {dir_ / "nowhere/NODE.DAT", true, StatusCode::kNotFound},
      {dir_ / "bbs/node.dat/X", false, StatusCode::kNotFound},
      {dir_ / "bbs/NOPE.DAT", false, StatusCode::kNotFound},
      {"", false, StatusCode::kNotFound},
  };
  for (const Case& c : cases) {
    std::string host;
    Status s = Map(c.path, c.forCreate, &host);
    EXPECT_EQ(s.code(), c.kind) << c.path << ": " << s.message();
  }
  std::string host;
  Status s = Map(test::UpperAscii(dir_.path()) + "/AMB\\File.Dat", false, &host);
  EXPECT_NE(s.message().find("FILE.DAT"), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("file.dat"), std::string::npos) << s.message();
  // Ambiguous entries exist; absent ones and unmapped drives do not.
  EXPECT_EQ(FileExists((test::UpperAscii(dir_.path()) + "/AMB\\File.Dat").c_str()), 1);
  EXPECT_EQ(FileExists("Q:\\BBS\\NODE.DAT"), 0);
  EXPECT_EQ(FileExists((dir_ / "bbs/NOPE.DAT").c_str()), 0);
}

// A directory on the way that matches several entries makes the path name
// nothing the library can reach: it does not exist, is not opened and is not
// created. Only an ambiguous last component counts as existing (several
// files of that name do).
TEST_F(PathMapping, AnAmbiguousDirectoryOnTheWayNamesNothing) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "Dup"));
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "DUP"));
  std::ofstream(dir_ / "Dup/file.dat") << "one";
  const std::string inner = dir_ / "dup/nosuch";
  const std::string innerFile = dir_ / "dup/file.dat";
  EXPECT_EQ(FileExists(inner.c_str()), 0);
  EXPECT_EQ(FileExists(innerFile.c_str()), 0);
  EXPECT_EQ(FileExists((dir_ / "dup").c_str()), 1);
  EXPECT_TRUE(LocatePath(inner.c_str()).IsAmbiguous());
  EXPECT_TRUE(LocatePath((dir_ / "dup").c_str()).IsAmbiguous());
  Status why;
  EXPECT_EQ(ShareOpen(inner.c_str(), kCreateMode, ShareMode::kDenyNone, &why), nullptr);
  EXPECT_TRUE(why.IsAmbiguous()) << why.message();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Dup/nosuch"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "DUP/nosuch"));
  FileId id;
  EXPECT_TRUE(PosixPlatform().Identify(innerFile, &id).IsAmbiguous());
}

TEST_F(PathMapping, CreatesUnderTheGivenNameOnlyWithoutACaseVariant) {
  const std::string root = test::UpperAscii(dir_.path());
  Status why;
  Stream* fresh = ShareOpen((root + "/BBS\\FRESH.DAT").c_str(), kCreateMode,
                            ShareMode::kDenyNone, &why);
  ASSERT_NE(fresh, nullptr) << why.message();
  CloseStream(fresh);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "bbs/FRESH.DAT"));

  Stream* variant =
      ShareOpen((root + "/BBS\\NODE.DAT").c_str(), kCreateMode, ShareMode::kDenyNone);
  ASSERT_NE(variant, nullptr);
  char text[32] = {};
  variant->Read(text, 1, sizeof text - 1);
  CloseStream(variant);
  EXPECT_STREQ(text, "bbs/node.dat");
  int variants = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "bbs")) {
    if (test::UpperAscii(entry.path().filename().string()) == "NODE.DAT") ++variants;
  }
  EXPECT_EQ(variants, 1) << "a case variant was created beside node.dat";
}

TEST_F(PathMapping, StreamsAreCloseOnExec) {
  Stream* s = ShareOpen((dir_ / "bbs/node.dat").c_str(), "rb", ShareMode::kDenyNone);
  ASSERT_NE(s, nullptr);
  const std::string target = std::filesystem::canonical(dir_ / "bbs/node.dat");
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != target) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, flags;
    while (info >> key >> flags) {
      if (key == "flags:") break;
    }
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "O_CLOEXEC not set";
    found = true;
  }
  CloseStream(s);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kovra
