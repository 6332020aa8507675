// The operator's day, through the built programs: an installation made and
// dumped, backed up while a node raises counters, damaged, the backup
// checked, restored while a node reads (which waits and never sees a file
// half restored), the restore undone byte for byte and made again, a field
// set by name, a user found by a name typed in UTF-8.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kovra/core/share.h"
#include "cmd/json_lines.h"
#include "kit/whole_file_look.h"
#include "tool_cli.h"
#include "cmd/tool_fixture.h"
#include "tools/counters.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::ReadFileBytes;
using test::RunProgram;
using DayFiles = std::map<std::string, std::vector<uint8_t>>;

class OperatorDay : public test::ToolTest {
 protected:
  // Reads one byte from fd, the other side's sign that it has started.
  static void AwaitStart(int fd) {
    char c = 0;
    ASSERT_EQ(::read(fd, &c, 1), 1);
    ::close(fd);
  }
  static bool TellStarted(int fd) {
    const char c = 1;
    const bool told = ::write(fd, &c, 1) == 1;
    ::close(fd);
    return told;
  }
};

constexpr int64_t kNetworkRecords = 16384;  // NETWORK.DAT: 256-byte records, 4 MiB
constexpr uint8_t kGood = 0x22;              // every byte of it in the backup
constexpr uint8_t kLater = 0x11;             // every byte of it once damaged

TEST_F(OperatorDay, MakeDumpBackUpDamageCheckRestoreUndoRestoreSetAndFind) {
  const std::string asa = "\xC3\x85sa \xC3\x96" "berg";  // "Åsa Öberg" in UTF-8
  Make(2, 2, {asa, "JOE"});
  const std::string network = Mwork("NETWORK.DAT");
  test::WriteFileBytes(network, std::vector<uint8_t>(size_t(kNetworkRecords) * 256, kGood));

  ProcessResult r = RunProgram({KOVRA_DUMP, "--skip-empty", Mwork("USERS.IDX")});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_NE(r.out.find("\"" + asa + "\""), std::string::npos) << r.out;

  // The backup, while a node raises a user's counter without pause.
  int stop[2], started[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(started), 0);
  const int raiser = test::ForkChild([&] {
    ::close(stop[1]);
    ::close(started[0]);
    if (!tools::StartCounters(Node(1), tools::CounterAccess::kReadWrite).ok()) return 2;
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    for (int raised = 0;; ++raised) {
      if (tools::AddCounter(1, 1, 1).step != CounterStep::kChanged) return 3;
      if (raised == 0 && !TellStarted(started[1])) return 4;
      char c;
      if (::read(stop[0], &c, 1) == 0) return 0;  // the parent is done
    }
  });
  ::close(stop[0]);
  ::close(started[1]);
  AwaitStart(started[0]);
  const std::string backup = dir_ / "monday";
  r = RunProgram({KOVRA_BACKUP, "-q", Node(1), backup});
  ::close(stop[1]);
  ASSERT_EQ(test::WaitChild(raiser), 0);
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;

  // Damage: a stretch of USERS.IDX zeroed from inside JOE's slot, and
  // NETWORK.DAT overwritten.
  const int32_t joe = SlotOf(Mwork("USERS.IDX"), "JOE");
  ASSERT_GT(joe, 0);
  Patch(Mwork("USERS.IDX"), SlotOffset(joe) + 1, std::vector<uint8_t>(4096, 0));
  test::WriteFileBytes(network, std::vector<uint8_t>(size_t(kNetworkRecords) * 256, kLater));
  EXPECT_EQ(RunProgram({KOVRA_CHECK, Node(1)}).exitCode, cli::kExitDamage);
  const DayFiles damaged = test::TreeFileBytes(Bbs());

  r = RunProgram({KOVRA_CHECK, backup + "/node1"});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("checking a backup made from"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": clean;"), std::string::npos) << r.out;

  // The restore, while a node reads NETWORK.DAT whole under a shared hold,
  // as a check does: every record it reads is all one byte, and the three
  // it reads in one hold are the same byte, so no read falls between the
  // restore's pieces; it sees the damaged state first and the good one last.
  ASSERT_EQ(::pipe(started), 0);
  const int reader = test::ForkChild([&] {
    ::close(started[0]);
    SetRetryPolicy(RetryPolicy{200, 50});  // ten seconds: longer than the restore's write
    Stream* stream = ShareOpen(network.c_str(), "rb", ShareMode::kDenyNone);
    if (stream == nullptr) return 2;
    for (int round = 0; round < 200000; ++round) {
      const int state = test::LookAtWholeFile(stream, 256, kNetworkRecords);
      if (state == test::kLookFailed) return 3;
      if (state == test::kRecordTorn) return 5;
      if (state == test::kFileTorn) return 6;
      if (round == 0 && (state != kLater || !TellStarted(started[1]))) return 7;
      if (state == kGood) return 0;
      ::usleep(100);  // a node's pace
    }
    return 8;  // never saw the restore
  });
  ::close(started[1]);
  AwaitStart(started[0]);
  const std::string undo = dir_ / "first.undo";
  r = RunProgram({KOVRA_RESTORE, "-q", "--undo=" + undo, backup, Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_EQ(test::WaitChild(reader), 0);
  r = RunProgram({KOVRA_CHECK, Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_EQ(ReadFileBytes(network),
            std::vector<uint8_t>(size_t(kNetworkRecords) * 256, kGood));

  // Undone: the damaged state back, byte for byte (and the check afterwards
  // says it is damaged); then restored again.
  r = RunProgram({KOVRA_RESTORE, "--undo=" + std::string(dir_ / "undo.undo"), undo, Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitDamage) << r.out << r.err;
  EXPECT_NE(r.out.find("the installation has DAMAGE"), std::string::npos) << r.out;
  EXPECT_EQ(test::TreeFileBytes(Bbs()), damaged);
  r = RunProgram({KOVRA_RESTORE, "-q", backup, Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  // The undo tree beside the backup, named by when it was made.
  const std::filesystem::path made(backup);
  EXPECT_TRUE(std::any_of(
      std::filesystem::directory_iterator(made.parent_path()), {}, [&](const auto& e) {
        return e.path().filename().string().rfind(made.filename().string() + ".undo-", 0) == 0;
      }));
  EXPECT_EQ(RunProgram({KOVRA_CHECK, "-q", Node(1)}).exitCode, cli::kExitSuccess);

  // A field set by its name, and seen in the dump.
  r = RunProgram({KOVRA_SET, Node(1), "NODE.DAT", "1", "securityLevel=100"});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("securityLevel: 0 -> 100"), std::string::npos) << r.out;
  r = RunProgram({KOVRA_DUMP, "--json", Node(1) + "/NODE.DAT"});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  const std::vector<nlohmann::json> records = test::JsonLines(r.out);
  ASSERT_EQ(records.size(), 1u) << r.out;
  EXPECT_EQ(records[0]["fields"]["securityLevel"]["value"], 100);

  // The user typed in UTF-8, found through the index the restore put back,
  // with the counter the node raised before the backup.
  r = RunProgram({KOVRA_COUNTERS, Node(1), "show", asa});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("user 1 conference 1: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("user 1 conference 1: 0\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kovra
