// kovra-set: what it refuses before anything is written, a change seen by
// kovra-dump, a dumped record set again byte for byte, the dry run, and the
// wait for a node that holds the record.
#include "tools/set.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "json_lines.h"
#include "kit/lock_holder.h"
#include "tool_cli.h"
#include "tool_fixture.h"

namespace kovra {
namespace {

using nlohmann::json;
using test::ProcessResult;
using test::ReadFileBytes;
using test::RunProgram;

class Set : public test::ToolTest {
 protected:
  std::string NodeDat() const { return Node(1) + "/NODE.DAT"; }
  ProcessResult RunSet(std::vector<std::string> args,
                       const std::map<std::string, std::string>& env = {}) {
    // The program first, built apart: GCC 12 at -O2 warns falsely
    // (-Warray-bounds) on inserting a literal at the front.
    std::vector<std::string> command{KOVRA_SET};
    command.insert(command.end(), args.begin(), args.end());
    return RunProgram(command, env);
  }
  json Dumped(const std::string& file, int64_t record) {
    const ProcessResult r =
        RunProgram({KOVRA_DUMP, "--json", "--records", std::to_string(record), file});
    EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
    const std::vector<json> lines = test::JsonLines(r.out);
    return lines.empty() ? json() : lines[0];
  }
};

TEST_F(Set, RefusesWhatAFieldCannotHoldBeforeWritingAnything) {
  Make(1, 1, {"JOE"});
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  };
  constexpr int kUsage = cli::kExitUsage, kFailed = cli::kExitFailure;
  const std::vector<Case> cases = {
      {{"NODE.DAT", "1", "noSuchField=1"}, kUsage, "no field \"noSuchField\""},
      {{"NODE.DAT", "1", "securityLevel=-32769"}, kUsage, "securityLevel takes -32768 to 32767"},
      {{"NODE.DAT", "1", "securityLevel=32768"}, kUsage, "securityLevel takes -32768 to 32767"},
      {{"NODE.DAT", "1", "nodeNumber=-1"}, kUsage, "nodeNumber takes 0 to 65535"},
      {{"NODE.DAT", "1", "nodeNumber=65536"}, kUsage, "nodeNumber takes 0 to 65535"},
      {{"NODE.DAT", "1", "securityLevel=12x"}, kUsage, "securityLevel takes a decimal number"},
      {{"NODE.DAT", "1", "modemShort=ABCDE"}, kUsage, "modemShort holds at most 4"},
      {{"NODE.DAT", "1", "modemShort=\xE2\x82\xAC"}, kUsage, "modemShort: '\xE2\x82\xAC' (U+20AC)"},
      {{"NODE.DAT", "1", "reserved=00"}, kUsage, "reserved is reserved"},
      {{"NODE.DAT", "1", "modemShort=\xC2\x9B"}, kUsage, "(U+009B) has no code"},
      {{"NODE.DAT", "1", "\x1b[2J=1"}, kUsage, "no field \"\\x1b[2J\""},
      {{"NODE.DAT", "1", "nodeFlags=+11"}, kUsage, "flag 11 of nodeFlags is reserved"},
      {{"NODE.DAT", "1", "nodeFlags=80"}, kUsage, "nodeFlags has flags 0 to 79"},
      {{"NODE.DAT", "1", "nodeFlags=1,+2"}, kUsage, "not both"},
      {{"NODE.DAT", "1", "bytes173=abc"}, kUsage, "bytes173 takes its 2 bytes as 4"},
      {{"NODE.DAT", "1", "securityLevel"}, kUsage, "is not FIELD=VALUE"},
      {{"NODE.DAT", "1", "=5"}, kUsage, "is not FIELD=VALUE"},
      {{"NODE.DAT", "1", "securityLevel=1", "securityLevel=2"}, kUsage, "given twice"},
      {{"NODE.DAT", "0", "securityLevel=1"}, kUsage, "RECORD is a number from 1"},
      {{"NODE.DAT", "1"}, kUsage, "FIELD=VALUE is missing"},
      {{"MCONF.DAT", "1", "x=1"}, kUsage, "no fields the library reads"},
      {{"AUTOEXEC.BAT", "1", "x=1"}, kUsage, "not a file of the installation"},
      {{"NODE.DAT", "2", "securityLevel=1"}, kFailed, "there is no record 2"},
      {{"USERS.DAT", "2", "bytes0=00"}, kUsage, "bytes0 takes its 448 bytes"},
      {{"MWORK\\USERS.DAT", "3", "userCounter=1"}, kFailed, "holds 1 record; there is no record 3"},
  };
  const std::vector<uint8_t> node = ReadFileBytes(NodeDat());
  const std::vector<uint8_t> users = ReadFileBytes(Mwork("USERS.DAT"));
  for (const Case& c : cases) {
    std::vector<std::string> args = {Node(1)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunSet(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a raw control reached the terminal";
    EXPECT_EQ(r.err.find("\xC2\x9B"), std::string::npos) << "a raw control reached the terminal";
  }
  EXPECT_EQ(ReadFileBytes(NodeDat()), node);
  EXPECT_EQ(ReadFileBytes(Mwork("USERS.DAT")), users);
}

TEST_F(Set, ChangesAreSeenByTheDumpAndReservedPartsAreZeroed) {
  Make(1, 1);
  Patch(NodeDat(), 4000, {0x55});         // a reserved byte
  Patch(NodeDat(), 179 + 2, {0x80});      // nodeFlags flag 23, reserved
  Patch(NodeDat(), 81, {'A', 0, 'Z', 'Z', 0});  // modemShort with bytes after its NUL
  const ProcessResult r =
      RunSet({Node(1), "NODE.DAT", "1", "securityLevel=-7", "modemShort=\xC3\x84\xE2\x94\x80",
              "nodeFlags=+3,-5", "bytes173=BEEF", "modemInit=AT\tZ"});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_EQ(r.out,
            "modemInit: \"ATS0=0Q0E0M0V1H0S2=43X1^M\" -> \"AT\\tZ\"\n"
            "modemShort: \"A\" -> \"\xC3\x84\xE2\x94\x80\"\n"
            "securityLevel: 0 -> -7\n"
            "bytes173: all zero -> beef\n"
            "nodeFlags: 5 23 -> 3\n"
            "reserved: " + std::string(2 * (4000 - 189), '0') + "55" +
                std::string(2 * (4095 - 4000), '0') +
                " -> all zero (reserved: zeroed in every write)\n");
  const json fields = Dumped(NodeDat(), 1)["fields"];
  EXPECT_EQ(fields["securityLevel"]["value"], -7);
  EXPECT_EQ(fields["modemShort"]["value"], "\xC3\x84\xE2\x94\x80");
  EXPECT_EQ(fields["modemShort"]["hex"], "8ec4005a00");
  EXPECT_EQ(fields["nodeFlags"]["value"], json::array({3}));
  EXPECT_EQ(fields["bytes173"]["hex"], "beef");
  EXPECT_EQ(fields["reserved"]["zero"], true);

  // Flags given as the whole set, empty for none; JSON lines name each change.
  const ProcessResult j = RunSet({"--json", Node(1), "NODE.DAT", "1", "nodeFlags=0 4,10"});
  ASSERT_EQ(j.exitCode, cli::kExitSuccess) << j.err;
  const std::vector<json> lines = test::JsonLines(j.out);
  ASSERT_EQ(lines.size(), 1u) << j.out;
  EXPECT_EQ(lines[0]["field"], "nodeFlags");
  EXPECT_EQ(lines[0]["old"], json::array({3}));
  EXPECT_EQ(lines[0]["new"], json::array({0, 4, 10}));
  EXPECT_EQ(lines[0]["written"], true);
  EXPECT_EQ(RunSet({Node(1), "NODE.DAT", "1", "nodeFlags="}).out, "nodeFlags: 0 4 10 -> none\n");
  EXPECT_EQ(RunSet({Node(1), "NODE.DAT", "1", "nodeFlags="}).out,
            Node(1) + "/NODE.DAT, record 1: nothing to change\n");
}

TEST_F(Set, ADumpedRecordSetAgainComesBackByteForByte) {
  Make(1, 1, {"JOE", "ANN"});
  // Bytes a hand-made record keeps: text after a NUL, high code page bytes.
  Patch(NodeDat(), 0, {'A', 'T', 0x8E, 0, 'j', 'u', 'n', 'k'});
  Patch(NodeDat(), 173, {0x12, 0x34});
  PatchU16(NodeDat(), 167, 321);
  Patch(Mwork("USERS.DAT"), 1024 + 458, {0x05});
  const std::string saved = dir_ / "node.json";
  const std::string savedUser = dir_ / "user.json";
  {
    std::ofstream(saved) << Dumped(NodeDat(), 1).dump() << "\n";
    std::ofstream(savedUser) << Dumped(Mwork("USERS.DAT"), 2).dump() << "\n";
  }
  const std::vector<uint8_t> node = ReadFileBytes(NodeDat());
  const std::vector<uint8_t> users = ReadFileBytes(Mwork("USERS.DAT"));

  // The record changed since: every field differs.
  ASSERT_EQ(RunSet({Node(1), "NODE.DAT", "1", "modemInit=XYZ", "securityLevel=5",
                    "bytes173=0000", "nodeFlags=1,2"})
                .exitCode,
            cli::kExitSuccess);
  std::vector<uint8_t> changed = users;
  std::fill(changed.begin() + 1024, changed.begin() + 2048, 0x01);
  test::WriteFileBytes(Mwork("USERS.DAT"), changed);

  // Through standard input, as a pipe from kovra-dump would give it.
  ProcessResult r = RunProgram(
      {"/bin/sh", "-c", "\"$0\" --json \"$1\" NODE.DAT 1 < \"$2\"", KOVRA_SET, Node(1), saved});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_FALSE(test::JsonLines(r.out).empty());
  EXPECT_EQ(ReadFileBytes(NodeDat()), node);
  r = RunSet({"--from", savedUser, Node(1), "USERS.DAT", "2"});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_EQ(ReadFileBytes(Mwork("USERS.DAT")), users);

  // Set again unchanged: nothing to write.
  r = RunSet({"--from", saved, Node(1), "NODE.DAT", "1"});
  EXPECT_EQ(r.out, Node(1) + "/NODE.DAT, record 1: nothing to change\n");
}

TEST_F(Set, RefusesJsonItCannotTrust) {
  Make(1, 1, {"JOE"});
  const std::string file = dir_ / "in.json";
  const json node = Dumped(NodeDat(), 1);
  json wrongOffset = node;
  wrongOffset["fields"]["securityLevel"]["offset"] = 168;
  json tooLong = node;
  tooLong["fields"]["modemShort"]["value"] = "ABCDE";
  json unknown = node;
  unknown["fields"]["sneaky"] = {{"value", 1}};
  struct Case {
    std::string input;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"{\"fields\":{", "at byte 11:"},
      {node.dump() + "\n" + node.dump(), "more after the end"},
      {Dumped(Mwork("USERS.DAT"), 1).dump(), "format \"users\", not node"},
      {wrongOffset.dump(), "securityLevel: the input's offset"},
      {tooLong.dump(), "modemShort holds at most 4"},
      {unknown.dump(), "no field \"sneaky\""},
      {"{\"partial\":true}", "partial record"},
      {"[1]", "not an object"},
  };
  const std::vector<uint8_t> before = ReadFileBytes(NodeDat());
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.input;
    const ProcessResult r = RunSet({"--from", file, Node(1), "NODE.DAT", "1"});
    EXPECT_EQ(r.exitCode, cli::kExitFailure) << c.input;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFileBytes(NodeDat()), before);
}

TEST_F(Set, ADryRunSaysWhatWouldChangeAndWritesNothing) {
  Make(1, 1);
  const std::vector<uint8_t> before = ReadFileBytes(NodeDat());
  const ProcessResult r =
      RunSet({"--dry-run", Node(1), "NODE.DAT", "1", "securityLevel=100"});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_EQ(r.out, "securityLevel: 0 -> 100\nkovra-set: dry run: record 1 of " + Node(1) +
                       "/NODE.DAT not written\n");
  EXPECT_EQ(ReadFileBytes(NodeDat()), before);
  const ProcessResult j =
      RunSet({"-n", "--json", Node(1), "NODE.DAT", "1", "securityLevel=100"});
  EXPECT_EQ(test::JsonLines(j.out).at(0)["written"], false);
  EXPECT_EQ(ReadFileBytes(NodeDat()), before);
}

TEST_F(Set, WaitsForANodeHoldingTheRecordAndGivesUpWritingNothing) {
  Make(1, 1);
  const std::vector<uint8_t> before = ReadFileBytes(NodeDat());
  {
    test::LockHolder holder(NodeDat(), 0, 4096);
    const ProcessResult r = RunSet({Node(1), "NODE.DAT", "1", "securityLevel=9"},
                                   {{"KOVRA_WAIT_SECONDS", "0.3"}});
    EXPECT_EQ(r.exitCode, cli::kExitFailure);
    EXPECT_NE(r.err.find("record 1 kept locked by another program, held by process " +
                         std::to_string(holder.pid())),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(NodeDat()), before);
  }
  // A hold released while kovra-set waits: it goes on and writes. The
  // holder lets go by itself, since kovra-set, started meanwhile, would
  // keep a release pipe open.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const int holder = test::ForkChild([&] {
    const int fd = ::open(NodeDat().c_str(), O_RDWR);
    const char held = test::SetOfdLock(fd, F_WRLCK, 167, 2) ? 1 : 0;
    if (::write(ready[1], &held, 1) != 1 || !held) return 2;
    ::usleep(300 * 1000);
    return 0;
  });
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(held, 1);
  const ProcessResult r = RunSet({Node(1), "NODE.DAT", "1", "securityLevel=9"},
                                 {{"KOVRA_WAIT_SECONDS", "20"}});
  EXPECT_EQ(test::WaitChild(holder), 0);
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_NE(r.err.find("waiting for record 1"), std::string::npos) << r.err;
  EXPECT_EQ(Dumped(NodeDat(), 1)["fields"]["securityLevel"]["value"], 9);
}

}  // namespace
}  // namespace kovra
