// Links met by the path rule: the operator's own, and one that leads to a file
// of the link's owner, are followed; another user's link that leads to
// someone else's file or directory is refused by every call that maps a
// path, before anything is opened, created or emptied. The links are made
// by root and handed to another user with lchown, so the tests run as root.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kovra/core/link_rule.h"
#include "kovra/core/platform.h"
#include "kovra/core/posix_paths.h"
#include "kovra/core/share.h"
#include "support.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody

class LinkRule : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "links of another user are made by root only";
    ForgetPathScans();
    // Reachable by the other user, for the row that runs as them.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    for (const char* d : {"bbs", "bbs/nwork", "outside", "theirs"}) {
      fs::create_directories(dir_ / d);
      ASSERT_EQ(::chmod((dir_ / d).c_str(), 0755), 0);
    }
    Write("bbs/REAL.DAT", "real");
    Write("outside/SECRET.DAT", "secret");
    Write("theirs/OWN.DAT", "their own");
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown((dir_ / "theirs/OWN.DAT").c_str(), kOther, kOther), 0);
  }

  void TearDown() override {
    posix::PathCalls() = posix::RealPathSystemCalls();
    ForgetPathScans();
    test::LibraryTest::TearDown();
  }

  void Write(const std::string& name, const std::string& text) {
    test::WriteFileBytes(dir_ / name, std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(::chmod((dir_ / name).c_str(), 0644), 0);
  }
  std::string Read(const std::string& name) {
    const std::vector<uint8_t> bytes = test::ReadFileBytes(dir_ / name);
    return std::string(bytes.begin(), bytes.end());
  }
  // A link at name (below dir_) with text target, owned by owner.
  void Link(const std::string& target, const std::string& name, uid_t owner) {
    fs::remove_all(dir_ / name);
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / name).c_str()), 0);
    ASSERT_EQ(::lchown((dir_ / name).c_str(), owner, owner), 0);
  }
  // The path as the library spells it: upper case, backslashes.
  std::string Given(const std::string& name) {
    std::string path = test::UpperAscii(dir_.path()) + "\\" + test::UpperAscii(name);
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
};

TEST_F(LinkRule, AnotherUsersLinkToSomeoneElsesFileIsRefusedByEveryCall) {
  const std::string out = dir_ / "outside";
  struct Row {
    const char* what;
    std::function<void()> arrange;
    const char* path;     // below dir_, as the library would spell it
    const char* refusal;  // "" when it is followed
    const char* reads;    // what the open reads when it is followed
  } rows[] = {
      {"the file a link of another user to root's file",
       [&] { Link(out + "/SECRET.DAT", "bbs/NODE.DAT", kOther); },
       "bbs/NODE.DAT",
       "bbs/NODE.DAT: a link owned by user 65534 that leads to a file of user 0; not followed",
       ""},
      {"the file a relative link of another user to root's file",
       [&] { Link("../outside/SECRET.DAT", "bbs/NODE.DAT", kOther); },
       "bbs/NODE.DAT", "a link owned by user 65534 that leads to a file of user 0", ""},
      {"the file root's link to root's file",
       [&] { Link(out + "/SECRET.DAT", "bbs/NODE.DAT", 0); },
       "bbs/NODE.DAT", "", "secret"},
      {"the file another user's link to their own file",
       [&] { Link(dir_ / "theirs/OWN.DAT", "bbs/NODE.DAT", kOther); },
       "bbs/NODE.DAT", "", "their own"},
      {"a directory on the way another user's link to root's directory",
       [&] { Link(out, "bbs/nwork", kOther); },
       "bbs/nwork/SECRET.DAT",
       "bbs/nwork: a link owned by user 65534 that leads to a directory of user 0; not "
       "followed",
       ""},
      {"a directory on the way root's link to root's directory",
       [&] { Link(out, "bbs/nwork", 0); },
       "bbs/nwork/SECRET.DAT", "", "secret"},
      {"a directory on the way another user's link to their own directory",
       [&] { Link(dir_ / "theirs", "bbs/nwork", kOther); },
       "bbs/nwork/OWN.DAT", "", "their own"},
      {"root's link to another user's link to root's file",
       [&] {
         Link(out + "/SECRET.DAT", "theirs/HOP.DAT", kOther);
         Link(dir_ / "theirs/HOP.DAT", "bbs/NODE.DAT", 0);
       },
       "bbs/NODE.DAT", "theirs/HOP.DAT: a link owned by user 65534", ""},
      {"another user's link within their own directory, on the way to root's file",
       [&] {
         Link(out, "theirs/sub", kOther);
         Link(dir_ / "theirs/sub/SECRET.DAT", "bbs/NODE.DAT", kOther);
       },
       "bbs/NODE.DAT",
       "theirs/sub: a link owned by user 65534 that leads to a directory of user 0", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir_ / "bbs");
    fs::create_directories(dir_ / "bbs/nwork");
    fs::remove_all(dir_ / "theirs/sub");
    fs::remove(dir_ / "theirs/HOP.DAT");
    ForgetPathScans();
    row.arrange();
    if (HasFatalFailure()) return;
    const std::string given = Given(row.path);
    Platform& p = PosixPlatform();
    FileId id;
    for (const char* mode : {"rb", "r+b", kCreateMode, "ab", "wb"}) {
      SCOPED_TRACE(mode);
      Status why;
      Stream* stream = ShareOpen(given.c_str(), mode, ShareMode::kDenyNone, &why);
      if (*row.refusal != '\0') {
        EXPECT_EQ(stream, nullptr);
        if (stream != nullptr) CloseStream(stream);
        EXPECT_TRUE(why.IsInvalid()) << why.message();
        EXPECT_NE(why.message().find(row.refusal), std::string::npos) << why.message();
        continue;
      }
      ASSERT_NE(stream, nullptr) << why.message();
      if (mode[0] == 'r') {
        char text[16] = {};
        EXPECT_EQ(stream->Read(text, 1, sizeof text - 1), std::string(row.reads).size());
        EXPECT_EQ(std::string(text), row.reads);
      }
      CloseStream(stream);
      // Put back what "wb" emptied, for the next mode.
      if (std::string(mode) == "wb") {
        const std::string back = row.reads;
        Status w;
        Stream* again = ShareOpen(given.c_str(), "r+b", ShareMode::kDenyNone, &w);
        ASSERT_NE(again, nullptr) << w.message();
        again->Write(back.data(), 1, back.size());
        CloseStream(again);
      }
    }
    if (*row.refusal != '\0') {
      EXPECT_TRUE(p.Locate(given).IsInvalid());
      EXPECT_EQ(p.Exists(given), std::string(row.path) == "bbs/NODE.DAT")
          << "only a refused link at the end is there";
      Status s = p.Identify(given, &id);
      EXPECT_TRUE(s.IsInvalid()) << s.message();
      std::string host;
      EXPECT_TRUE(p.HostPath(given, false, &host).IsInvalid());
    } else {
      EXPECT_TRUE(p.Locate(given).ok());
      EXPECT_TRUE(p.Exists(given));
      EXPECT_TRUE(p.Identify(given, &id).ok());
    }
    EXPECT_EQ(Read("outside/SECRET.DAT"), "secret");
    EXPECT_EQ(Read("theirs/OWN.DAT"), "their own");
  }
}

// A directory is made only where the rule lets the path through.
TEST_F(LinkRule, NoDirectoryIsMadeThroughAnotherUsersLink) {
  Link(dir_ / "outside", "bbs/nwork", kOther);
  Status s = PosixPlatform().MakeDirectory(Given("bbs/nwork/NEW"));
  EXPECT_TRUE(s.IsInvalid()) << s.message();
  EXPECT_FALSE(fs::exists(dir_ / "outside/NEW"));
  Link(dir_ / "outside", "bbs/nwork", 0);
  ForgetPathScans();
  s = PosixPlatform().MakeDirectory(Given("bbs/nwork/NEW"));
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(fs::is_directory(dir_ / "outside/NEW"));
  // There already, through the same link: fine.
  EXPECT_TRUE(PosixPlatform().MakeDirectory(Given("bbs/nwork/NEW")).ok());
}

// The rule goes by the user running the program: a link of its own is
// followed to anyone's file, and the drive's directory is taken as the
// operator set it.
TEST_F(LinkRule, TheRunnersOwnLinksAndTheDrivesDirectoryAreFollowed) {
  Link(dir_ / "outside/SECRET.DAT", "bbs/NODE.DAT", kOther);
  const std::string given = Given("bbs/NODE.DAT");
  const int child = test::ForkChild([&]() {
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) return 3;
    Status why;
    Stream* stream = ShareOpen(given.c_str(), "rb", ShareMode::kDenyNone, &why);
    if (stream == nullptr) return 4;
    char text[8] = {};
    const bool read = stream->Read(text, 1, 6) == 6 && std::string(text) == "secret";
    CloseStream(stream);
    return read ? 0 : 5;
  });
  EXPECT_EQ(test::WaitChild(child), 0) << "3: no setuid; 4: refused; 5: misread";

  Link(dir_ / "bbs", "drive", kOther);
  ::setenv("KOVRA_DRIVE_L", (dir_ / "drive").c_str(), 1);
  Status why;
  Stream* stream = ShareOpen("L:\\REAL.DAT", "rb", ShareMode::kDenyNone, &why);
  ::unsetenv("KOVRA_DRIVE_L");
  ASSERT_NE(stream, nullptr) << why.message();
  CloseStream(stream);
}

// A listing that calls every link a regular file, as a listing read just
// before the link was swapped in would.
ssize_t ListingWithoutLinks(int fd, void* buffer, size_t size) {
  const ssize_t got = posix::RealPathSystemCalls().getdents64(fd, buffer, size);
  for (ssize_t at = 0; at < got;) {
    auto* entry = reinterpret_cast<struct dirent64*>(static_cast<char*>(buffer) + at);
    if (entry->d_type == DT_LNK) entry->d_type = DT_REG;
    at += entry->d_reclen;
  }
  return got;
}

// What the listing said is not what is opened: the open itself refuses a
// link of another user that the mapping did not see, on the file and on a
// directory on the way.
TEST_F(LinkRule, ALinkTheListingDidNotShowIsJudgedWhereItIsOpened) {
  Link(dir_ / "outside/SECRET.DAT", "bbs/NODE.DAT", kOther);
  Link(dir_ / "outside", "bbs/nwork", kOther);
  posix::PathCalls().getdents64 = ListingWithoutLinks;
  ForgetPathScans();
  for (const char* path : {"bbs/NODE.DAT", "bbs/nwork/SECRET.DAT"}) {
    SCOPED_TRACE(path);
    for (const char* mode : {"rb", "r+b", kCreateMode, "wb"}) {
      Status why;
      Stream* stream = ShareOpen(Given(path).c_str(), mode, ShareMode::kDenyNone, &why);
      EXPECT_EQ(stream, nullptr) << mode;
      if (stream != nullptr) CloseStream(stream);
      EXPECT_NE(why.message().find("a link owned by user 65534"), std::string::npos)
          << why.message();
    }
  }
  FileId id;
  const Status s = PosixPlatform().Identify(Given("bbs/NODE.DAT"), &id);
  EXPECT_TRUE(s.IsInvalid()) << s.message();
  EXPECT_TRUE(PosixPlatform().MakeDirectory(Given("bbs/nwork/NEW")).IsInvalid());
  posix::PathCalls() = posix::RealPathSystemCalls();
  ForgetPathScans();
  EXPECT_EQ(Read("outside/SECRET.DAT"), "secret");
  EXPECT_FALSE(fs::exists(dir_ / "outside/NEW"));
}

TEST(LinkRuleItself, FollowsTheOperatorsOwnAndTheOwnersLinksOnly) {
  EXPECT_TRUE(MayFollowLink(0, 1000, 1000));
  EXPECT_TRUE(MayFollowLink(0, 0, 1000));
  EXPECT_TRUE(MayFollowLink(1000, 0, 1000));
  EXPECT_TRUE(MayFollowLink(1001, 1001, 0));
  EXPECT_FALSE(MayFollowLink(1001, 0, 0));
  EXPECT_FALSE(MayFollowLink(1001, 1002, 1000));
}

}  // namespace
}  // namespace kovra
