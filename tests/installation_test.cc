// Library start-up and exit: what OpenSystemFiles opens and counts, and how
// every stream gets closed exactly once, also when a fatal error ends the run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kovra/core/fatal.h"
#include "kovra/formats/node.h"
#include "kovra/formats/sysdat1.h"
#include "kovra/formats/user_index.h"
#include "kovra/formats/users.h"
#include "kovra/formats/whoson.h"
#include "kovra/installation.h"
#include "support.h"

namespace kovra {
namespace {

// Tests start-up and shutdown against a small installation built on disk, with the system and node
// directories pointed at it before each test. OpenSystemFiles then fills the shared file objects
// and counters, which the tests read directly. Closing is checked from both sides: the library's
// list of open streams must be empty, and the file objects must know that their streams are gone.
class SystemFiles : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    test::MakeInstallation(dir_ / "bbs", 2, 5);
    ASSERT_TRUE(SetSystemDir((dir_ / "bbs/system").c_str()));
    ASSERT_TRUE(SetNodeDir((dir_ / "bbs/node1").c_str()));
  }
};

TEST_F(SystemFiles, OpenSystemFilesReadsCountsAndOpensTheUserFiles) {
  // Cleared first, so that the 1 below can only come from OpenSystemFiles.
  ShareLoaded = 0;
  OpenSystemFiles();
  EXPECT_EQ(ShareLoaded, 1);
  EXPECT_EQ(MconfCount, 5);
  EXPECT_EQ(FareaCount, 0);
  EXPECT_EQ(GetText(sysdat1File.record, Sysdat1Record::bbsName), "Unnamed BBS");
  EXPECT_EQ(GetU16(sysdat1File.record, Sysdat1Record::nodeCount), 2);
  for (DataFile* open : std::initializer_list<DataFile*>{
           &usersFile, &usersSpmFile, &usersSpfFile, &usersIdxFile, &aliasIdxFile}) {
    EXPECT_EQ(open->isOpen, 1) << open->path;
  }
  // These are closed again by the end of start-up, yet the record read from sysdat1File stays in
  // memory, as the checks above rely on.
  for (DataFile* closed : std::initializer_list<DataFile*>{
           &sysdat1File, &mconfFile, &fareaFile, &nodeFile, &whosonFile, &nworkFile}) {
    EXPECT_EQ(closed->isOpen, 0) << closed->path;
  }
  EXPECT_TRUE(test::FatalMessages().empty());
}

TEST_F(SystemFiles, CloseAllStreamsClosesEverythingOnceAndTellsTheObjects) {
  OpenSystemFiles();
  whosonFile.OpenDefault();
  // A stream that no file object owns, so CloseAllStreams can't reach it through the objects
  // above.
  Stream* loose =
      ShareOpen((dir_ / "bbs/system/SYSDAT1.DAT").c_str(), "rb", ShareMode::kDenyNone);
  ASSERT_NE(loose, nullptr);
  CloseAllStreams();
  EXPECT_EQ(FirstOpenStream(), nullptr);
  for (DataFile* f : std::initializer_list<DataFile*>{&usersFile, &usersIdxFile,
                                                      &aliasIdxFile, &whosonFile}) {
    EXPECT_EQ(f->isOpen, 0);
    EXPECT_EQ(f->stream, nullptr);
  }
  CloseAllStreams();  // nothing left to close
  // Closing an object whose stream CloseAllStreams already took must do nothing, not close it a
  // second time.
  usersFile.Close();
  EXPECT_EQ(FirstOpenStream(), nullptr);
}

TEST_F(SystemFiles, AFatalErrorAfterStartUpStillClosesEveryStreamAndExitsWithOne) {
  const std::string out = dir_ / "out.txt";
  // The fatal error ends the process, so it has to happen in a child; its standard output goes to
  // a file that the parent reads afterwards.
  const int child = test::ForkChild([&] {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    FatalError = DefaultFatalError;
    // Registered first, so it runs last: after the library's own exit routine.
    std::atexit([] {
      std::printf("|open streams at exit: %s", FirstOpenStream() ? "some" : "none");
      std::fflush(stdout);
    });
    OpenSystemFiles();
    OpenSystemFiles();  // a second start registers the exit routine again
    nodeFile.OpenDefault();
    // Opening a directory as a data file fails, which raises the fatal error. Were it to return,
    // the child would end with 0 instead of the expected 1.
    mconfFile.Open((std::string(SystemDir) + "\\MWORK").c_str());  // a directory
    return 0;
  });
  EXPECT_EQ(test::WaitChild(child), 1);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string expected = test::UpperAscii(dir_ / "bbs/system");
  // The order matters too: the message comes first, then the exit handler's report, which finds no
  // stream left.
  EXPECT_EQ(text, "Unable to open: " + expected + "\\MWORK|open streams at exit: none");
}

TEST_F(SystemFiles, AnInstallationWithoutASystemRecordIsReported) {
  std::filesystem::remove(dir_ / "bbs/system/SYSDAT1.DAT");
  OpenSystemFiles();
  ASSERT_FALSE(test::FatalMessages().empty());
  // Matched in two pieces, leaving out the directory between them. The missing file is reported as
  // too short to hold record 1.
  EXPECT_NE(test::FatalMessages()[0].find("record 1 of"), std::string::npos);
  EXPECT_NE(test::FatalMessages()[0].find("SYSDAT1.DAT: the file ends before it"),
            std::string::npos);
}

}  // namespace
}  // namespace kovra
