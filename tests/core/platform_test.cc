// How installation paths reach the host: separators, drive letters, case.
#include "kovra/core/platform.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kovra/core/posix_paths.h"
#include "kovra/core/share.h"
#include "kovra/core/wait.h"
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

int waitsTold = 0;

// Only regular files are opened as record or text files: a FIFO would hold
// the open for good, outside every wait budget, and a device would take a
// record and keep nothing. Each is refused at once, in every mode, as a
// failure no wait can mend; a link to a regular file is followed.
class RegularFilesOnly : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    waitsTold = 0;
    WaitHook = [](const WaitEvent&) { ++waitsTold; };
    // An open that blocks ends the test here rather than at the suite's timeout.
    ::alarm(30);
  }
  void TearDown() override {
    ::alarm(0);
    WaitHook = nullptr;
    test::LibraryTest::TearDown();
  }
};

TEST_F(RegularFilesOnly, FifosDevicesDirectoriesAndSocketsAreRefusedLinksFollowed) {
  const std::string d = dir_.path();
  test::WriteFileBytes(d + "/REAL.DAT", {'r', 'e', 'a', 'l'});
  struct Case {
    const char* name;
    bool (*make)(const std::string& path, const std::string& dir);
    const char* refusal;  // "" when it opens
  } cases[] = {
      {"FIFO.DAT",
       [](const std::string& p, const std::string&) {
         return ::mkfifo(p.c_str(), 0666) == 0;
       },
       "not a regular file"},
      {"ZERO.DAT",
       [](const std::string& p, const std::string&) {
         return ::symlink("/dev/zero", p.c_str()) == 0;
       },
       "not a regular file"},
      {"DIR.DAT",
       [](const std::string& p, const std::string&) {
         return ::mkdir(p.c_str(), 0777) == 0;
       },
       "Is a directory"},
      {"SOCK.DAT",
       [](const std::string& p, const std::string&) {
         struct sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         if (p.size() >= sizeof address.sun_path) return false;
         std::strcpy(address.sun_path, p.c_str());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const bool bound = ::bind(fd, reinterpret_cast<struct sockaddr*>(&address),
                                   sizeof address) == 0;
         ::close(fd);
         return bound;
       },
       "not a regular file"},
      {"LINK.DAT",
       [](const std::string& p, const std::string& dir) {
         return ::symlink((dir + "/REAL.DAT").c_str(), p.c_str()) == 0;
       },
       ""},
  };
  for (const Case& c : cases) {
    const std::string path = d + "/" + c.name;
    ASSERT_TRUE(c.make(path, d)) << c.name;
    for (const char* mode : {"rb", "r+b", kCreateMode, "ab"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      // As the library spells it: upper-cased, with backslashes.
      const std::string given = test::UpperAscii(d) + "\\" + c.name;
      Status why;
      Stream* stream = ShareOpen(given.c_str(), mode, ShareMode::kDenyNone, &why);
      if (*c.refusal == '\0') {
        ASSERT_NE(stream, nullptr) << why.message();
        char text[8] = {};
        if (mode[0] == 'r' || mode[0] == 'c') {
          EXPECT_EQ(stream->Read(text, 1, 4), 4u);
          EXPECT_STREQ(text, "real");
        }
        CloseStream(stream);
        continue;
      }
      EXPECT_EQ(stream, nullptr);
      EXPECT_TRUE(why.IsInvalid()) << why.message();
      EXPECT_NE(why.message().find(c.refusal), std::string::npos) << why.message();
      EXPECT_NE(why.message().find(c.name), std::string::npos) << why.message();
    }
  }
  EXPECT_EQ(waitsTold, 0) << "a refusal was waited for";
  EXPECT_TRUE(std::filesystem::is_symlink(d + "/ZERO.DAT"));
  EXPECT_EQ(test::ReadFileBytes(d + "/REAL.DAT"),
            std::vector<uint8_t>({'r', 'e', 'a', 'l'}));
}

// A create never goes through a link that leads nowhere: the file would
// appear wherever the link points, outside the installation.
TEST_F(RegularFilesOnly, NothingIsCreatedThroughALinkThatLeadsNowhere) {
  const std::string d = dir_.path();
  ASSERT_EQ(::mkdir((d + "/elsewhere").c_str(), 0777), 0);
  ASSERT_EQ(::symlink((d + "/elsewhere/PLANTED.DAT").c_str(), (d + "/DANGLE.DAT").c_str()), 0);
  for (const char* mode : {kCreateMode, "ab"}) {
    SCOPED_TRACE(mode);
    const std::string given = test::UpperAscii(d) + "\\DANGLE.DAT";
    Status why;
    Stream* stream = ShareOpen(given.c_str(), mode, ShareMode::kDenyNone, &why);
    EXPECT_EQ(stream, nullptr);
    if (stream != nullptr) CloseStream(stream);
    EXPECT_TRUE(why.IsInvalid()) << why.message();
    EXPECT_NE(why.message().find("leads nowhere"), std::string::npos) << why.message();
    EXPECT_FALSE(std::filesystem::exists(d + "/elsewhere/PLANTED.DAT"));
  }
  EXPECT_EQ(waitsTold, 0) << "a refusal was waited for";
  // A name that is simply missing is still created.
  Stream* fresh = ShareOpen((test::UpperAscii(d) + "\\NEW.DAT").c_str(), kCreateMode,
                            ShareMode::kDenyNone);
  ASSERT_NE(fresh, nullptr);
  CloseStream(fresh);
  EXPECT_TRUE(std::filesystem::is_regular_file(d + "/NEW.DAT"));
}

// What another process does to a directory right after this one has listed
// it (to match a path component) must be seen by the next mapping: the
// listing this process remembers must never hide it.
class RememberedListings : public ::testing::Test {
 protected:
  struct Change {
    const char* what;
    std::string probe;  // below the case's directory, as the library spells it
    StatusCode before;
    StatusCode after;
    std::function<void(const std::string& dir)> make;  // run by another process
  };

  void SetUp() override { ForgetPathScans(); }
  void TearDown() override { ForgetPathScans(); }

  static std::vector<Change> Changes() {
    auto rename = [](const std::string& from, const std::string& to) {
      return std::rename(from.c_str(), to.c_str()) == 0;
    };
    return {
        {"file created", "BBS\\NEW.DAT", StatusCode::kNotFound, StatusCode::kOk,
         [](const std::string& d) { std::ofstream(d + "/bbs/NEW.DAT") << "new"; }},
        {"file renamed to the name", "BBS\\MOVED.DAT", StatusCode::kNotFound,
         StatusCode::kOk,
         [=](const std::string& d) { rename(d + "/bbs/OLD.DAT", d + "/bbs/MOVED.DAT"); }},
        {"file renamed away", "BBS\\OLD.DAT", StatusCode::kOk, StatusCode::kNotFound,
         [=](const std::string& d) { rename(d + "/bbs/OLD.DAT", d + "/bbs/MOVED.DAT"); }},
        {"file removed", "BBS\\NODE.DAT", StatusCode::kOk, StatusCode::kNotFound,
         [](const std::string& d) { ::unlink((d + "/bbs/NODE.DAT").c_str()); }},
        {"twin file", "BBS\\NODE.DAT", StatusCode::kOk, StatusCode::kAmbiguous,
         [](const std::string& d) { std::ofstream(d + "/bbs/node.dat") << "twin"; }},
        {"twin directory", "BBS\\NODE.DAT", StatusCode::kOk, StatusCode::kAmbiguous,
         [](const std::string& d) { ::mkdir((d + "/BBS").c_str(), 0755); }},
        {"directory replaced", "BBS\\NEW.DAT", StatusCode::kNotFound, StatusCode::kOk,
         [=](const std::string& d) {
           rename(d + "/bbs", d + "/gone");
           ::mkdir((d + "/bbs").c_str(), 0755);
           std::ofstream(d + "/bbs/NEW.DAT") << "new";
         }},
    };
  }

  // A directory for one case: bbs/NODE.DAT and bbs/OLD.DAT.
  std::string MakeCase(const std::string& name) {
    const std::string d = dir_ / name;
    std::filesystem::create_directories(d + "/bbs");
    std::ofstream(d + "/bbs/NODE.DAT") << "node";
    std::ofstream(d + "/bbs/OLD.DAT") << "old";
    return d;
  }
  static std::string Probe(const std::string& d, const Change& c) {
    return test::UpperAscii(d) + "\\" + c.probe;
  }
  static StatusCode Locate(const std::string& path) {
    return PosixPlatform().Locate(path).code();
  }
  static int64_t ChangeTimeNs(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  }
  static void InAnotherProcess(const std::function<void(const std::string&)>& make,
                               const std::string& d) {
    ASSERT_EQ(test::WaitChild(test::ForkChild([&] {
                make(d);
                return 0;
              })),
              0);
  }

  TempDir dir_;
};

// Listings in use: the directories have aged past the margin after which a
// listing is remembered, so the mapping before the change is made from
// remembered listings alone, and the change must make it list again. The
// cases lie on a drive whose root is taken as given, so that only their
// own directories are listed.
TEST_F(RememberedListings, AChangeByAnotherProcessIsSeenAfterAListingIsRemembered) {
  const std::vector<Change> changes = Changes();
  ::setenv("KOVRA_DRIVE_K", dir_.path().c_str(), 1);
  std::vector<std::string> dirs, probes;
  for (size_t i = 0; i < changes.size(); ++i) {
    const std::string name = "aged" + std::to_string(i);
    dirs.push_back(MakeCase(name));
    probes.push_back("K:\\" + test::UpperAscii(name) + "\\" + changes[i].probe);
  }
  auto scansOf = [](const std::string& path) {
    const uint64_t scans = GetPathScanStatistics().scans;
    (void)Locate(path);
    return GetPathScanStatistics().scans - scans;
  };
  // Where the rule keeps nothing (another kind of file system, whole-second
  // stamps, a kernel that names no mount) there is nothing here to test; the
  // rule itself is pinned in listing_rule_test.cc on any kernel.
  {
    struct statx st;
    struct statfs fs;
    ASSERT_EQ(
        ::statx(AT_FDCWD, dirs[0].c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &st), 0);
    ASSERT_EQ(::statfs(dirs[0].c_str(), &fs), 0);
    if (!posix::TrustedFileSystemKind(uint64_t(fs.f_type)) ||
        !(st.stx_mask & STATX_MNT_ID) || st.stx_ctime.tv_nsec == 0) {
      GTEST_SKIP() << "listings are not kept on the file system of " << dirs[0];
    }
  }
  // No handoff to wait for: the file system's clock has to pass the margin
  // of 100 ms. Polled, up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    ForgetPathScans();
    for (const std::string& probe : probes) (void)Locate(probe);
    if (scansOf(probes[0]) == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "no listing was ever remembered";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    EXPECT_EQ(Locate(probes[i]), c.before) << c.what;
    EXPECT_EQ(scansOf(probes[i]), 0u) << c.what << ": listed again before the change";
    InAnotherProcess(c.make, dirs[i]);
    EXPECT_EQ(Locate(probes[i]), c.after) << c.what;
  }
  ::unsetenv("KOVRA_DRIVE_K");
}

// Fresh directories, changed again at once: on file systems whose times
// come from a clock that moves in ticks, often within one tick, so that the
// directory keeps its times. A listing made then must not be trusted. (A
// kernel that stamps a change finely once the times have been read, as
// Linux does from 6.13 on ext4, XFS, Btrfs and tmpfs, never keeps them;
// the count printed tells.)
TEST_F(RememberedListings, AChangeWithinTheSameClockTickIsSeen) {
  const std::vector<Change> changes = Changes();
  int sameTick = 0, rounds = 0;
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < changes.size(); ++i, ++rounds) {
      const Change& c = changes[i];
      const std::string d =
          MakeCase("fresh" + std::to_string(round) + "-" + std::to_string(i));
      ASSERT_EQ(Locate(Probe(d, c)), c.before) << c.what;
      const int64_t before[] = {ChangeTimeNs(d), ChangeTimeNs(d + "/bbs")};
      InAnotherProcess(c.make, d);
      // The change kept the times of both directories it may have changed.
      if (ChangeTimeNs(d) == before[0] && ChangeTimeNs(d + "/bbs") == before[1]) {
        ++sameTick;
      }
      ASSERT_EQ(Locate(Probe(d, c)), c.after) << c.what << ", round " << round;
    }
  }
  std::printf("changes within the directory's clock tick: %d of %d\n", sameTick, rounds);
}

}  // namespace
}  // namespace kovra
