// kovra-set: what it refuses before anything is written (a field's width,
// the installation's ranges, what kovra-check calls damage, and what --force
// lets through), a change seen by kovra-dump, a dumped record or a whole
// dumped installation set again byte for byte, the dry run, and the wait for
// a node that holds the record.
#include "tools/set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/json_lines.h"
#include "kit/lock_holder.h"
#include "tool_cli.h"
#include "cmd/tool_fixture.h"

namespace kovra {
namespace {

using nlohmann::json;
using test::ProcessResult;
using test::ReadFileBytes;
using test::RunProgram;

// The checks of a value that every user of the tables shares (the command
// line, a dump read back, and code of other languages built on the tables),
// each naming the field it refuses.
TEST(FieldValues, KeepToTheFieldsWidthAndTheInstallationsRanges) {
  using tools::ValueRules;
  // The finders return pointers, and an unknown field name gives null, as asserted below. These
  // names are dereferenced at once, so each of them has to exist in the tables.
  const tools::RecordFormat& node = *tools::FindFormat("node");
  const Layout& layout = *node.layout;
  const Field& level = *tools::FindField(layout, "securityLevel");
  const Field& number = *tools::FindField(layout, "nodeNumber");
  const Field& modemShort = *tools::FindField(layout, "modemShort");
  ASSERT_EQ(tools::FindField(layout, "noSuchField"), nullptr);
  struct Case {
    const Field& field;
    int64_t value;
    ValueRules rules;
    const char* says;  // "" when taken
  };
  // The fields differ in width and sign. securityLevel is a signed 16-bit number: 10000 breaks the
  // installation's range yet passes with kWidthOnly, while 40000 is over 32767 and fails even
  // there. nodeNumber reaches 65535 but refuses -1, and modemShort is a text, so it refuses any
  // integer, even 1.
  const std::vector<Case> integers = {
      {level, 0, ValueRules::kInstallation, ""},
      {level, 9999, ValueRules::kInstallation, ""},
      {level, 10000, ValueRules::kInstallation,
       "securityLevel takes 0 to 9999 (the range the kovra command stores), not 10000"},
      {level, -1, ValueRules::kInstallation, "securityLevel takes 0 to 9999"},
      {level, 10000, ValueRules::kWidthOnly, ""},
      {level, 40000, ValueRules::kWidthOnly, "securityLevel takes -32768 to 32767"},
      {number, 65535, ValueRules::kInstallation, ""},
      {number, -1, ValueRules::kInstallation, "nodeNumber takes 0 to 65535"},
      {modemShort, 1, ValueRules::kInstallation, "modemShort holds no integer"},
  };
  for (const Case& c : integers) {
    const Status s = tools::CheckIntegerValue(layout, c.field, c.value, c.rules);
    // An empty says stands for a value that is taken, so one column decides both the status and
    // the message.
    EXPECT_EQ(s.ok(), std::string(c.says).empty()) << c.field.name << " " << c.value;
    // Searching for an empty string succeeds at position 0, so this check has force only for the
    // refused values.
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
  }
  std::string bytes;
  // The text is given in UTF-8, and its first letter takes two bytes there but one byte, 0x8E, in
  // the record's code page. The room is counted after that conversion: four characters and their
  // NUL just fill the five bytes.
  EXPECT_TRUE(
      tools::EncodeTextValue(layout, modemShort, "\xC3\x84RQ4", true, &bytes).ok());
  EXPECT_EQ(bytes, "\x8ERQ4");
  // With the flag true one byte is kept for the NUL, so five characters are one too many. With the
  // flag false, as below, the same five are taken because they fill the field exactly.
  EXPECT_NE(tools::EncodeTextValue(layout, modemShort, "ARQ45", true, &bytes)
                .message()
                .find("modemShort holds at most 4 characters"),
            std::string::npos);
  EXPECT_TRUE(tools::EncodeTextValue(layout, modemShort, "ARQ45", false, &bytes).ok());
  EXPECT_EQ(bytes, "ARQ45");
  // A shorter text without a NUL would leave its end unknown to a reader, so three characters for
  // five bytes are refused.
  EXPECT_NE(tools::EncodeTextValue(layout, modemShort, "ARQ", false, &bytes)
                .message()
                .find("modemShort: a text without its NUL fills all 5 bytes"),
            std::string::npos);
  EXPECT_NE(tools::EncodeTextValue(layout, level, "1", true, &bytes)
                .message()
                .find("securityLevel holds no text"),
            std::string::npos);

  // The bytes as they stand in a record.
  std::vector<uint8_t> record(layout.size, 0);
  // A record of zeros has its NUL in the first byte of the text, so it passes as an empty text.
  EXPECT_TRUE(tools::CheckFieldBytes(layout, modemShort, record.data()).ok());
  std::fill(record.begin() + modemShort.offset, record.begin() + modemShort.offset + 5,
            'A');
  // All five bytes are now 'A'. A text like this can be read up to the field's width, but it
  // counts as damage for the missing NUL.
  EXPECT_NE(tools::CheckFieldBytes(layout, modemShort, record.data())
                .message()
                .find("modemShort: no NUL within its 5 bytes"),
            std::string::npos);
  // PutInteger takes an unsigned 64-bit value, hence the casts through int64_t. The check has to
  // read the field's two bytes back with their sign: the message must say -5, not 65531.
  PutInteger(record.data(), level, uint64_t(int64_t(-5)));
  EXPECT_NE(tools::CheckFieldBytes(layout, level, record.data()).message().find("not -5"),
            std::string::npos);
}

// The tests run the built programs as separate processes and judge them by exit code, by output
// and by the bytes of the files. That way the command line, the locks and the writing are all
// tested together.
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
  // Records are numbered from 1. A dump that fails is reported here, and a null value comes back
  // when there was no output, so the helper does not index an empty vector.
  json Dumped(const std::string& file, int64_t record) {
    const ProcessResult r =
        RunProgram({KOVRA_DUMP, "--json", "--records", std::to_string(record), file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<json> lines = test::JsonLines(r.out);
    return lines.empty() ? json() : lines[0];
  }
};

// Two nodes and one user are made because the expected messages count on them: node number 2
// belongs to the other node, 7 is beyond both, and the user file holds a single record.
TEST_F(Set, RefusesWhatAFieldCannotHoldOrTheInstallationRefusesBeforeWritingAnything) {
  Make(2, 1, {"JOE"});
  constexpr int kUsage = cli::kExitUsage;
  constexpr int kFailure = cli::kExitFailure;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  };
  // The exit code separates two kinds of refusal. kUsage is for what the arguments and the tables
  // show to be wrong, such as a width, a range or an unknown field; kFailure is for what shows
  // only against the installation's files. In the case of the long path, "C:\" and 70 letters make
  // 73 characters, and the file name added to them brings the path to 91, over the limit of 80.
  const std::vector<Case> cases = {
      {{"NODE.DAT", "1", "noSuchField=1"}, kUsage, "no field \"noSuchField\""},
      {{"NODE.DAT", "1", "securityLevel=-32769"},
       kUsage,
       "securityLevel takes -32768 to 32767"},
      {{"NODE.DAT", "1", "securityLevel=32768"},
       kUsage,
       "securityLevel takes -32768 to 32767"},
      // The installation's range, as the kovra command keeps to it.
      {{"NODE.DAT", "1", "securityLevel=10000"},
       kUsage,
       "securityLevel takes 0 to 9999 (the range the kovra command stores), not 10000; "
       "--force stores it"},
      {{"NODE.DAT", "1", "securityLevel=-5"}, kUsage, "securityLevel takes 0 to 9999"},
      {{"WHOSON.DAT", "1", "writeIndex=1024"},
       kUsage,
       "writeIndex takes 0 to 1023 (the positions of the queue's ring), not 1024; "
       "--force"},
      {{"NODE.DAT", "1", "nodeNumber=-1"}, kUsage, "nodeNumber takes 0 to 65535"},
      {{"NODE.DAT", "1", "nodeNumber=65536"}, kUsage, "nodeNumber takes 0 to 65535"},
      {{"NODE.DAT", "1", "securityLevel=12x"},
       kUsage,
       "securityLevel takes a decimal number"},
      {{"NODE.DAT", "1", "modemShort=ABCDE"}, kUsage, "modemShort holds at most 4"},
      {{"NODE.DAT", "1", "modemShort=\xE2\x82\xAC"},
       kUsage,
       "modemShort: '\xE2\x82\xAC' (U+20AC)"},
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
      {{"NODE.DAT"}, kUsage, "RECORD is missing"},
      {{"MCONF.DAT", "1", "x=1"}, kUsage, "no fields the library reads"},
      {{"AUTOEXEC.BAT", "1", "x=1"}, kUsage, "not a file of the installation"},
      {{"NODE.DAT", "2", "securityLevel=1"}, kFailure, "there is no record 2"},
      {{"USERS.DAT", "2", "bytes0=00"}, kUsage, "bytes0 takes its 448 bytes"},
      {{"MWORK\\USERS.DAT", "3", "userCounter=1"},
       kFailure,
       "holds 1 record; there is no record 3"},
      // What kovra-check would call damage, found against the other files.
      {{"NODE.DAT", "1", "nodeNumber=7"},
       kFailure,
       "nodeNumber: node number 7 is not one of the 2 nodes of SYSDAT1.DAT's nodeCount"},
      {{"NODE.DAT", "1", "nodeNumber=0"}, kFailure, "node number 0 is not one of the 2"},
      {{"NODE.DAT", "1", "nodeNumber=2"},
       kFailure,
       "node number 2 is also the number of"},
      {{"SYSDAT1.DAT", "1", "nodeCount=1"}, kFailure, "nodeCount: 1 leaves out the node"},
      {{"SYSDAT1.DAT", "1", "nodeCount=3"},
       kFailure,
       "nodeCount: 3 nodes, where WHOSON.DAT holds 2 records"},
      {{"SYSDAT2.DAT", "1", "systemDirectory="}, kFailure, "systemDirectory: empty"},
      {{"SYSDAT2.DAT", "1", "systemDirectory=" + Bbs()},
       kFailure,
       "not the installation's system directory"},
      {{"SYSDAT2.DAT", "1", "systemDirectory=C:\\" + std::string(70, 'D')},
       kFailure,
       "makes a path of 91 characters; the library takes at most 80"},
      {{"USERS.IDX", "1", "userNumber=5"}, kFailure, "slot 1: userNumber:"},
  };
  // These copies are taken before the first case and compared after the last one, so a single byte
  // written by any refused command to one of these four files would show.
  const std::vector<uint8_t> node = ReadFileBytes(NodeDat());
  const std::vector<uint8_t> users = ReadFileBytes(Mwork("USERS.DAT"));
  const std::vector<uint8_t> system = ReadFileBytes(System() + "/SYSDAT1.DAT");
  const std::vector<uint8_t> sysdat2 = ReadFileBytes(Node(1) + "/SYSDAT2.DAT");
  // A slot with a name, whose user number is then no user.
  const int32_t joe = SlotOf(Mwork("USERS.IDX"), "JOE");
  // A slot of 0 would be refused as a record number, and the case would then fail for another
  // reason than the one it is meant to test.
  ASSERT_NE(joe, 0);
  for (const Case& c : cases) {
    std::vector<std::string> args = {Node(1)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The arguments are the node directory, the file and the record, so index 2 is the record
    // number. JOE's place in the index is known only at run time, so it is put in here.
    if (c.args[0] == "USERS.IDX") args[2] = std::to_string(joe);
    const ProcessResult r = RunSet(args);
    const std::string what = c.args.back();
    EXPECT_EQ(r.exitCode, c.exitCode) << what << ": " << r.err;
    // The expected text contains the slot number, so it is built here and the says of that case is
    // not used.
    if (c.args[0] == "USERS.IDX") {
      EXPECT_NE(r.err.find("slot " + std::to_string(joe) + ": userNumber:"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
    }
    // Refusals that come from the installation's rules must offer --force. A missing record is
    // left out of this, since no option can make a write to it possible.
    if (c.exitCode == kFailure && r.err.find("there is no") == std::string::npos) {
      EXPECT_NE(r.err.find("nothing was written (--force writes it all the same)"),
                std::string::npos)
          << r.err;
    }
    // Change lines go to standard output, so it has to stay empty when a command is refused.
    EXPECT_EQ(r.out, "") << what;
    // One case puts an escape sequence into a field name and another puts U+009B into a value. The
    // messages quote such input, so both controls must come out in escaped form.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos)
        << "a raw control reached the terminal";
    EXPECT_EQ(r.err.find("\xC2\x9B"), std::string::npos)
        << "a raw control reached the terminal";
  }
  EXPECT_EQ(ReadFileBytes(NodeDat()), node);
  EXPECT_EQ(ReadFileBytes(Mwork("USERS.DAT")), users);
  EXPECT_EQ(ReadFileBytes(System() + "/SYSDAT1.DAT"), system);
  EXPECT_EQ(ReadFileBytes(Node(1) + "/SYSDAT2.DAT"), sysdat2);

  // --force writes what the installation's rules refuse, saying what it let
  // through, and never what a field cannot hold.
  ProcessResult r = RunSet(
      {"--force", Node(1), "NODE.DAT", "1", "securityLevel=10000", "nodeNumber=7"});
  // Both changes are let through in one run. The output lists nodeNumber first although
  // securityLevel was given first: changes are reported in the order of the record's fields, not
  // of the arguments.
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_EQ(r.out, "nodeNumber: 1 -> 7\nsecurityLevel: 0 -> 10000\n");
  EXPECT_NE(r.err.find("--force let through: " + NodeDat() +
                       ", record 1: securityLevel takes 0 to 9999"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("record 1: nodeNumber: node number 7 is not one of the 2"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Dumped(NodeDat(), 1)["fields"]["securityLevel"]["value"], 10000);
  // 32768 does not fit a signed 16-bit field, so there is no value to store and --force makes no
  // difference.
  r = RunSet({"--force", Node(1), "NODE.DAT", "1", "securityLevel=32768"});
  EXPECT_EQ(r.exitCode, cli::kExitUsage) << r.err;
  // A field already out of its range is no change of kovra-set's when it is
  // left as it is.
  r = RunSet({Node(1), "NODE.DAT", "1", "modemShort=OK"});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(Set, ChangesOnlyTheBytesOfTheFieldsGivenAndTheDumpSeesThem) {
  Make(1, 1);
  Patch(NodeDat(), 4000, {0x55});               // a reserved byte
  // Flags are numbered from the lowest bit of the first byte: bit 7 of byte 2 is flag 2 * 8 + 7 =
  // 23.
  Patch(NodeDat(), 179 + 2, {0x80});            // nodeFlags flag 23, reserved
  // The letters after the NUL are no part of the text, but they are bytes of the record, and the
  // hex check below looks at what becomes of them.
  Patch(NodeDat(), 81, {'A', 0, 'Z', 'Z', 0});  // modemShort with bytes after its NUL
  const std::vector<uint8_t> before = ReadFileBytes(NodeDat());
  const ProcessResult r = RunSet(
      {Node(1), "NODE.DAT", "1", "securityLevel=-7", "modemShort=\xC3\x84\xE2\x94\x80",
       "nodeFlags=+3,-5", "bytes173=BEEF", "modemInit=AT\tZ"},
      {});
  // One value out of range refuses the whole command. The next run shows that nothing of this one
  // was kept, because its old values are still those from before.
  EXPECT_EQ(r.exitCode, cli::kExitUsage) << "-7 lies outside 0 to 9999: " << r.err;
  const ProcessResult f = RunSet({"--force", Node(1), "NODE.DAT", "1", "securityLevel=-7",
                                  "modemShort=\xC3\x84\xE2\x94\x80", "nodeFlags=+3,-5",
                                  "bytes173=BEEF", "modemInit=AT\tZ"});
  ASSERT_EQ(f.exitCode, cli::kExitSuccess) << f.err;
  // Old and new values are printed in a readable form: controls are escaped, bytes are in lower
  // case hex, and flags are listed by number. For nodeFlags, +3 sets a flag and -5 clears one,
  // while the reserved flag 23 stays on both sides.
  EXPECT_EQ(f.out,
            "modemInit: \"ATS0=0Q0E0M0V1H0S2=43X1^M\" -> \"AT\\tZ\"\n"
            "modemShort: \"A\" -> \"\xC3\x84\xE2\x94\x80\"\n"
            "securityLevel: 0 -> -7\n"
            "bytes173: all zero -> beef\n"
            "nodeFlags: 5 23 -> 3 23\n");
  const json fields = Dumped(NodeDat(), 1)["fields"];
  EXPECT_EQ(fields["securityLevel"]["value"], -7);
  EXPECT_EQ(fields["modemShort"]["value"], "\xC3\x84\xE2\x94\x80");
  // The new text is two code page bytes, 8e and c4, and then its NUL, which replaces the first
  // 'Z'. The second 'Z' (5a) and the last byte lie behind the NUL and stay as they were, so a text
  // is written up to its NUL and not padded.
  EXPECT_EQ(fields["modemShort"]["hex"], "8ec4005a00");
  EXPECT_EQ(fields["nodeFlags"]["value"], json::array({3, 23}));
  EXPECT_EQ(fields["bytes173"]["hex"], "beef");
  EXPECT_EQ(fields["reserved"]["zero"], false) << "a reserved byte not given stays";
  // Beyond the fields given, not a byte differs.
  std::vector<uint8_t> after = ReadFileBytes(NodeDat());
  // Each pair is the offset and length of a field that was set: modemInit, modemShort,
  // securityLevel, bytes173 and nodeFlags. The old bytes are copied over the new ones there, so
  // the comparison of the whole file tests everything outside these ranges.
  for (const auto& [at, n] : std::vector<std::pair<size_t, size_t>>{
           {0, 81}, {81, 5}, {167, 2}, {173, 2}, {179, 10}}) {
    std::copy(before.begin() + long(at), before.begin() + long(at + n),
              after.begin() + long(at));
  }
  EXPECT_EQ(after, before);

  // Flags given as the whole set, empty for none: the reserved ones stay.
  // JSON lines name each change.
  const ProcessResult j =
      RunSet({"--json", Node(1), "NODE.DAT", "1", "nodeFlags=0 4,10"});
  // Numbers without a sign replace the set, and both a blank and a comma separate them. Flag 3
  // goes because it is not listed, and 23 remains because it is reserved.
  ASSERT_EQ(j.exitCode, cli::kExitSuccess) << j.err;
  const std::vector<json> lines = test::JsonLines(j.out);
  ASSERT_EQ(lines.size(), 1u) << j.out;
  EXPECT_EQ(lines[0]["field"], "nodeFlags");
  EXPECT_EQ(lines[0]["old"], json::array({3, 23}));
  EXPECT_EQ(lines[0]["new"], json::array({0, 4, 10, 23}));
  EXPECT_EQ(lines[0]["written"], true);
  EXPECT_EQ(RunSet({Node(1), "NODE.DAT", "1", "nodeFlags="}).out,
            "nodeFlags: 0 4 10 23 -> 23\n");
  // The second run finds the flags already cleared, so it reports no change instead of repeating
  // the last one.
  EXPECT_EQ(RunSet({Node(1), "NODE.DAT", "1", "nodeFlags="}).out,
            Node(1) + "/NODE.DAT, record 1: nothing to change\n");
}

// The records are first given contents that their plain values do not fully show, then dumped,
// changed, and restored from the dump. The comparison is of whole files, so a byte that the dump
// lost would be noticed.
TEST_F(Set, ADumpedRecordSetAgainComesBackByteForByte) {
  Make(1, 1, {"JOE", "ANN"});
  // Bytes a hand-made record keeps: text after a NUL, high code page bytes.
  Patch(NodeDat(), 0, {'A', 'T', 0x8E, 0, 'j', 'u', 'n', 'k'});
  // These two patches give bytes173 and securityLevel (offset 167) values of their own, so that
  // restoring them cannot be mistaken for leaving zeros in place.
  Patch(NodeDat(), 173, {0x12, 0x34});
  PatchU16(NodeDat(), 167, 321);
  // A user record is 1024 bytes long, so this is byte 458 of the second record, the one dumped
  // below.
  Patch(Mwork("USERS.DAT"), 1024 + 458, {0x05});
  const std::string saved = dir_ / "node.json";
  const std::string savedUser = dir_ / "user.json";
  {
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before kovra-set opens it.
    std::ofstream(saved) << Dumped(NodeDat(), 1).dump() << "\n";
    std::ofstream(savedUser) << Dumped(Mwork("USERS.DAT"), 2).dump() << "\n";
  }
  // The copies are taken after the patches, as this is the state that has to come back.
  const std::vector<uint8_t> node = ReadFileBytes(NodeDat());
  const std::vector<uint8_t> users = ReadFileBytes(Mwork("USERS.DAT"));

  // The record changed since: every field differs.
  ASSERT_EQ(RunSet({Node(1), "NODE.DAT", "1", "modemInit=XYZ", "securityLevel=5",
                    "bytes173=0000", "nodeFlags=1,2"})
                .exitCode,
            0);
  std::vector<uint8_t> changed = users;
  // The second user record, bytes 1024 to 2047, is overwritten completely, so its restored
  // contents can come only from the dump. The first record keeps its bytes and must not be
  // touched.
  std::fill(changed.begin() + 1024, changed.begin() + 2048, 0x01);
  test::WriteFileBytes(Mwork("USERS.DAT"), changed);

  // Through standard input, as a pipe from kovra-dump would give it.
  ProcessResult r =
      RunProgram({"/bin/sh", "-c", "\"$0\" --json \"$1\" NODE.DAT 1 < \"$2\"", KOVRA_SET,
                  Node(1), saved});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A change line for at least one field shows that the load really wrote something and did not
  // merely find the record as it should be.
  EXPECT_FALSE(test::JsonLines(r.out).empty());
  EXPECT_EQ(ReadFileBytes(NodeDat()), node);
  // With a RECORD argument, --from takes the fields of one record from the file instead of
  // FIELD=VALUE arguments.
  r = RunSet({"--from", savedUser, Node(1), "USERS.DAT", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(Mwork("USERS.DAT")), users);

  // Set again unchanged: nothing to write.
  r = RunSet({"--from", saved, Node(1), "NODE.DAT", "1"});
  EXPECT_EQ(r.out, Node(1) + "/NODE.DAT, record 1: nothing to change\n");
}

// Each input is wrong in one way only, and most are built from a good dump of the same record, so
// that the message tested comes from that one difference.
TEST_F(Set, RefusesJsonItCannotTrust) {
  Make(1, 1, {"JOE"});
  const std::string file = dir_ / "in.json";
  const json node = Dumped(NodeDat(), 1);
  json wrongOffset = node;
  // securityLevel lies at offset 167. An offset that disagrees with the tables suggests a dump
  // made for another layout, and its values could land in the wrong place.
  wrongOffset["fields"]["securityLevel"]["offset"] = 168;
  json tooLong = node;
  tooLong["fields"]["modemShort"]["value"] = "ABCDE";
  json unknown = node;
  unknown["fields"]["sneaky"] = {{"value", 1}};
  struct Case {
    std::string input;
    const char* says;
  };
  // The first input is cut off after its 11 bytes, and the message gives that position. The second
  // is two whole records where this form takes one.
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
    // Bad input in a file is a failure, not a usage error, even for the text that is too long,
    // which gives kUsage when it is typed as an argument.
    EXPECT_EQ(r.exitCode, cli::kExitFailure) << c.input;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFileBytes(NodeDat()), before);
}

TEST_F(Set, FullWidthTextsAndReservedBytesComeBackAsDumped) {
  Make(1, 1);
  // As DOS programs leave a record: a text filling its field without NUL,
  // reserved bytes and flags set.
  Patch(NodeDat(), 81, {'A', 'R', 'Q', '4', '5'});
  // Bit 7 of the last of the ten flag bytes is flag 9 * 8 + 7 = 79, the highest there is.
  Patch(NodeDat(), 179 + 9, {0x80});
  Patch(NodeDat(), 3000, {0xDE, 0xAD});
  Patch(System() + "/SYSDAT1.DAT", 4095, {0x01});
  const std::string saved = dir_ / "node.json";
  std::ofstream(saved) << Dumped(NodeDat(), 1).dump() << "\n";
  const std::vector<uint8_t> node = ReadFileBytes(NodeDat());

  // Given back unchanged: nothing to write, nothing refused.
  ProcessResult r = RunSet({"--from", saved, Node(1), "NODE.DAT"});
  // Without a RECORD argument the input is taken as a dump of the file. The missing NUL is not
  // refused here because the field already holds just these bytes, and unchanged fields are not
  // held against the user.
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFileBytes(NodeDat()), node);

  // Changed since: the text without NUL is what kovra-check calls damage,
  // so it takes --force; the reserved parts come back as they were.
  ASSERT_EQ(RunSet({Node(1), "NODE.DAT", "1", "modemShort=OK"}).exitCode, 0);
  // The reserved bytes are cleared directly in the file, so that the load has to bring them back
  // from the dump.
  Patch(NodeDat(), 3000, {0, 0});
  // Now the text without a NUL would be a change, so the whole load is refused, along with the
  // parts that break no rule.
  r = RunSet({"--from", saved, Node(1), "NODE.DAT"});
  EXPECT_EQ(r.exitCode, cli::kExitFailure);
  EXPECT_NE(r.err.find("record 1: modemShort: no NUL within its 5 bytes"),
            std::string::npos)
      << r.err;
  r = RunSet({"--force", "--from", saved, Node(1), "NODE.DAT"});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_NE(
      r.err.find("--force let through: " + NodeDat() + ", record 1: modemShort: no NUL"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFileBytes(NodeDat()), node);

  // The same through the single record's form, and for SYSDAT1.DAT's last
  // reserved byte.
  const std::string system = System() + "/SYSDAT1.DAT";
  // The record is dumped while its last byte is still 01. The patch below clears that byte, which
  // leaves exactly one difference to restore.
  const json sysdat1 = Dumped(system, 1);
  const std::vector<uint8_t> systemBytes = ReadFileBytes(system);
  Patch(system, 4095, {0x00});
  const std::string file = dir_ / "sysdat1.json";
  std::ofstream(file) << sysdat1.dump();
  r = RunSet({"--from", file, Node(1), "SYSDAT1.DAT", "1"});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  // The reserved field is 2625 bytes long and ends with the record: 2624 zero bytes, two digits
  // each, and then 01. No --force is needed to bring reserved bytes back from a dump.
  EXPECT_EQ(r.out, "reserved: all zero -> " + std::string(2 * 2624, '0') + "01\n");
  EXPECT_EQ(ReadFileBytes(system), systemBytes);
}

TEST_F(Set, MendsTheSysdat2ThatTheInstallationIsFoundBy) {
  Make(1, 1);
  const std::string sysdat2 = Node(1) + "/SYSDAT2.DAT";
  const std::vector<uint8_t> sound = ReadFileBytes(sysdat2);
  // The system directory's text starts at offset 0, so changing its first letter makes the path
  // lead nowhere, and with it the way from the node to the installation's other files.
  Patch(sysdat2, 0, {'X'});  // names nothing now
  // Any other file needs the installation; SYSDAT2.DAT is set all the same,
  // its system directory checked for leading to a directory.
  EXPECT_EQ(RunSet({Node(1), "NODE.DAT", "1", "securityLevel=1"}).exitCode,
            cli::kExitFailure);
  ProcessResult r =
      RunSet({Node(1), "SYSDAT2.DAT", "1", "systemDirectory=" + Bbs() + "/none"});
  // The value is well formed but names a directory that is not there. Storing it would leave the
  // node as lost as before, so it is refused.
  EXPECT_EQ(r.exitCode, cli::kExitFailure);
  EXPECT_NE(r.err.find("systemDirectory: the system directory"), std::string::npos)
      << r.err;
  // The copy taken at the start begins with the directory's text, and reading it as a C string
  // stops at its NUL. That gives back the very path that was stored.
  r = RunSet(
      {Node(1), "SYSDAT2.DAT", "1",
       "systemDirectory=" + std::string(reinterpret_cast<const char*>(sound.data()))});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  // Success is reported together with a note, since the file was set without the installation to
  // check it against.
  EXPECT_NE(r.err.find("SYSDAT2.DAT is set in " + Node(1) + " all the same"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFileBytes(sysdat2), sound);
  // The command that failed at the start now succeeds, which shows that the installation is found
  // again.
  EXPECT_EQ(RunSet({Node(1), "NODE.DAT", "1", "securityLevel=1"}).exitCode,
            cli::kExitSuccess);
}

// Every file of the installation below root, with the node directory and
// the FILE that kovra-set takes for it.
struct InstalledFile {
  std::string path;
  std::string node;
  std::string name;
};
// The place of a file is told from the name of the directory it lies in, so this holds for an
// installation laid out as Make builds it, with a node1 below root. The order of the result is the
// directory iterator's, which is unspecified, and callers must not rely on it.
std::vector<InstalledFile> FilesOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<InstalledFile> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const fs::path p = e.path();
    const std::string dir = p.parent_path().filename();
    const std::string leaf = p.filename();
    // MWORK belongs to the installation and not to one node, so any node would do to reach it;
    // node1 is taken. The name is given with a backslash, as on DOS.
    if (dir == "MWORK") {
      files.push_back({p, root + "/node1", "MWORK\\" + leaf});
    } else if (dir == "NWORK") {
      files.push_back({p, p.parent_path().parent_path(), "NWORK\\" + leaf});
    } else if (dir == "system") {
      files.push_back({p, root + "/node1", leaf});
    } else {
      // What remains lies directly in a node's directory, and that directory is the argument.
      files.push_back({p, p.parent_path(), leaf});
    }
  }
  return files;
}

class SetBulk : public Set {
 protected:
  // kovra-dump --json of every record of file (--all where kovra-dump
  // leaves empty records out without it).
  std::string DumpAll(const std::string& file) {
    // The help text is asked for once per test process and the answer is kept, as this helper runs
    // for every file.
    static const bool hasAll =
        RunProgram({KOVRA_DUMP, "--help"}).out.find("--all") != std::string::npos;
    std::vector<std::string> command = {KOVRA_DUMP, "--json"};
    if (hasAll) command.push_back("--all");
    command.push_back(file);
    const ProcessResult r = RunProgram(command);
    EXPECT_EQ(r.exitCode, 0) << file << ": " << r.err;
    return r.out;
  }

  // Each file in turn: dumped, changed here and there (its length kept),
  // loaded back from the dump (through standard input or --from), and then
  // byte for byte as it was. Nothing may need --force: the installation
  // dumped is sound. One of the two indexes is left to the other test of a
  // whole installation: the index code is the same, and a table of 65521
  // slots takes most of a minute under the sanitizers.
  void RoundTripEveryFile(bool standardInput, const std::string& leftOut) {
    const std::vector<InstalledFile> files = FilesOf(Bbs());
    // The lower bound keeps the test from passing on an empty or partial list. A failed ASSERT
    // here leaves this helper but not the test that called it.
    ASSERT_GE(files.size(), 19u);
    for (const InstalledFile& f : files) {
      if (std::filesystem::path(f.path).filename() == leftOut) continue;
      const std::string saved = dir_ / "dump.json";
      // The dump has to be made before the file is changed below, since it is the sole source for
      // the restored bytes.
      std::ofstream(saved, std::ios::trunc) << DumpAll(f.path);
      const std::vector<uint8_t> bytes = ReadFileBytes(f.path);
      std::vector<uint8_t> changed = bytes;
      // A step of 997 divides no record size used here, so the changed places move from record to
      // record: in records of 4096 bytes the first one is hit at 0, 997 and so on to 3988, the
      // second at 889 first. An exclusive or with a nonzero value changes the byte whatever it
      // was.
      for (size_t at = 0; at < changed.size(); at += 997) changed[at] ^= 0x5A;
      // The last byte is changed too. Should the loop have hit it already, both changes together
      // are 0x5A ^ 0xA5 = 0xFF, so it still differs.
      if (!changed.empty()) changed.back() ^= 0xA5;
      test::WriteFileBytes(f.path, changed);
      // The shell gets the program as $0 and the paths as $1 to $3, so no path has to be quoted
      // inside the script text.
      const ProcessResult r =
          standardInput
              ? RunProgram({"/bin/sh", "-c", "\"$0\" --json \"$1\" \"$2\" < \"$3\"",
                            KOVRA_SET, f.node, f.name, saved})
              : RunSet({"--from", saved, f.node, f.name});
      EXPECT_EQ(r.exitCode, cli::kExitSuccess) << f.path << ": " << r.err;
      // Standard error need not be empty: for SYSDAT2.DAT the change at offset 0 breaks the system
      // directory, and kovra-set then notes that it sets the file all the same. What must not
      // appear is a mention of --force.
      EXPECT_EQ(r.err.find("--force"), std::string::npos) << f.path << ": " << r.err;
      // Comparing inside EXPECT_TRUE keeps the file's bytes out of the failure message, which
      // names the path instead.
      EXPECT_TRUE(ReadFileBytes(f.path) == bytes) << f.path << " differs after the load";
    }
  }
};

TEST_F(SetBulk, AFreshInstallationComesBackByteForByte) {
  Make(2, 3, {"JOE", "ANN"});
  RoundTripEveryFile(false, "ALIAS.IDX");
  // Straight from kovra-dump through a pipe: kovra-set reads the dump whole
  // before it holds the file that kovra-dump is reading.
  const ProcessResult r = RunProgram(
      {"/bin/sh", "-c", "\"$0\" --json \"$1\" | \"$2\" --json \"$3\" MWORK/USERS.SPM",
       KOVRA_DUMP, Mwork("USERS.SPM"), KOVRA_SET, Node(1)},
      {{"KOVRA_WAIT_SECONDS", "5"}});
  // The exit code of a pipeline is that of its last command, here kovra-set. The wait is limited
  // to 5 seconds, so a lock held by the dumping side would end in a failure and not in a long
  // hang.
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(SetBulk, AUsedInstallationComesBackByteForByte) {
  Make(3, 3, {"JOE", "ANN", "BOB"});
  // The commands are checked one by one, so a step that fails while the files are being filled is
  // reported under its own name and not as a later difference.
  auto run = [](std::vector<std::string> command) {
    const ProcessResult r = RunProgram(command);
    EXPECT_EQ(r.exitCode, 0) << command[0] << ": " << r.err;
  };
  run({KOVRA_BINARY, Node(2), "250"});
  run({KOVRA_COUNTERS, Node(1), "raise", "JOE", "ANN", "2"});
  run({KOVRA_COUNTERS, Node(1), "add", "BOB", "3", "-40"});
  // The name starts with a letter outside ASCII, so the round trip also covers the conversion
  // between UTF-8 and the code page in a text that kovra-set itself wrote.
  run({KOVRA_SET, Node(1), "SYSDAT1.DAT", "1", "bbsName=\xC3\x84ngby BBS",
       "systemFlags=+7"});
  run({KOVRA_SET, Node(3), "NODE.DAT", "1", "modemInit=ATZ", "nodeFlags=+10"});
  // 896 hex digits are the 448 bytes that bytes0 requires, each of them 0xEE.
  run({KOVRA_SET, Node(1), "MWORK/USERS.DAT", "2", "bytes0=" + std::string(896, 'e')});
  // This run loads through standard input and leaves out USERS.IDX, where the fresh installation
  // used --from and left out ALIAS.IDX. Between them both ways of reading and both indexes are
  // covered.
  RoundTripEveryFile(true, "USERS.IDX");
}

// The whole input has to be checked before the first write. Several cases therefore begin with a
// line that is good by itself and go wrong on a later one.
TEST_F(SetBulk, RefusesADumpItCannotTakeWholeBeforeWritingAny) {
  Make(1, 1, {"JOE"});
  const std::string node = Dumped(NodeDat(), 1).dump();
  json renumbered = Dumped(NodeDat(), 1);
  renumbered["record"] = 2;
  json other = Dumped(NodeDat(), 1);
  other["file"] = "elsewhere/NODE.DAT";
  json changed = Dumped(NodeDat(), 1);
  // The value 77 is within the range and differs from the file, so if lines were written as they
  // are read, this record would show up in the comparison below.
  changed["fields"]["securityLevel"]["value"] = 77;
  json unnumbered = Dumped(NodeDat(), 1);
  unnumbered.erase("record");
  struct Case {
    std::string input;
    const char* says;
  };
  const std::vector<Case> cases = {
      {node + "\n" + changed.dump() + "\n",
       "line 2: record 1 is given twice (first on line 1)"},
      {renumbered.dump(), "line 1: \"record\" is 2, not a record number from 1 to 1"},
      {node + "\n" + other.dump(), "line 2: a record of \"elsewhere/NODE.DAT\""},
      {unnumbered.dump(), "a record without its \"record\" number"},
      {"\n\n" + Dumped(Mwork("USERS.DAT"), 1).dump(),
       "line 3: a record of format \"users\""},
      {"{\"record\":1}", "record 1 has neither \"fields\" nor \"hex\""},
      {"{\"record\":1,\"hex\":\"00\"}", "record 1 has 1 byte; a record of node has 4096"},
      {"[]", "line 1: not an object"},
      {changed.dump() + "\n{\"fields\":", "line 2: at byte 10"},
      {changed.dump() + "\n\"" + std::string(size_t(1) << 20, 'x') + "\"",
       "line 2: longer than"},
  };
  const std::string file = dir_ / "in.json";
  const std::vector<uint8_t> before = ReadFileBytes(NodeDat());
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.input;
    const ProcessResult r = RunSet({"--from", file, Node(1), "NODE.DAT"});
    EXPECT_EQ(r.exitCode, cli::kExitFailure) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    // The file is compared after each case, so a write is reported with the input that caused it.
    EXPECT_EQ(ReadFileBytes(NodeDat()), before) << c.says;
  }

  // A line that counts records and gives none, as a dump of empty records
  // may have, leaves those records as they are.
  const int32_t joe = SlotOf(Mwork("USERS.IDX"), "JOE");
  // The first line counts 65520 empty records and the second gives JOE's slot, which together make
  // the 65521 slots of the index. The slot is given as it stands, so a correct load leaves the
  // file unchanged.
  std::ofstream(file, std::ios::trunc)
      << json{{"file", Mwork("USERS.IDX")}, {"format", "index"}, {"empty", 65520}}.dump()
      << "\n"
      << RunProgram(
             {KOVRA_DUMP, "--json", "--records", std::to_string(joe), Mwork("USERS.IDX")})
             .out;
  const std::vector<uint8_t> index = ReadFileBytes(Mwork("USERS.IDX"));
  const ProcessResult r = RunSet({"--from", file, Node(1), "USERS.IDX"});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_EQ(ReadFileBytes(Mwork("USERS.IDX")), index);
}

TEST_F(Set, ADryRunSaysWhatWouldChangeAndWritesNothing) {
  Make(1, 1);
  const std::vector<uint8_t> before = ReadFileBytes(NodeDat());
  const ProcessResult r =
      RunSet({"--dry-run", Node(1), "NODE.DAT", "1", "securityLevel=100"});
  // A dry run that finds changes still ends with success; the last line of the output says that
  // the record was not written.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "securityLevel: 0 -> 100\nkovra-set: dry run: record 1 of " + Node(1) +
                       "/NODE.DAT not written\n");
  EXPECT_EQ(ReadFileBytes(NodeDat()), before);
  const ProcessResult j =
      RunSet({"-n", "--json", Node(1), "NODE.DAT", "1", "securityLevel=100"});
  // In JSON the same is told by "written" being false, where a real change gives true.
  EXPECT_EQ(test::JsonLines(j.out).at(0)["written"], false);
  EXPECT_EQ(ReadFileBytes(NodeDat()), before);

  // A whole dump: each field that would change, by its record, and a count.
  const std::string saved = dir_ / "node.json";
  std::ofstream(saved) << Dumped(NodeDat(), 1).dump() << "\n";
  ASSERT_EQ(
      RunSet({Node(1), "NODE.DAT", "1", "securityLevel=5", "modemShort=X"}).exitCode, 0);
  // This state, not the one from the start, is what the dry run of the dump must leave in place.
  const std::vector<uint8_t> changed = ReadFileBytes(NodeDat());
  const ProcessResult b = RunSet({"-n", "--from", saved, Node(1), "NODE.DAT"});
  ASSERT_EQ(b.exitCode, cli::kExitSuccess) << b.err;
  EXPECT_EQ(b.out,
            "record 1: modemShort: \"X\" -> \"ARQ\"\n"
            "record 1: securityLevel: 5 -> 0\n"
            "kovra-set: dry run: " +
                NodeDat() + ": 1 record given of 1, 1 would change; nothing written\n");
  EXPECT_EQ(ReadFileBytes(NodeDat()), changed);
  // The same load without -n prints the same two changes and differs in its closing line alone.
  // The file then equals the copy made at the start, so the dry run had announced exactly what the
  // real one does.
  const ProcessResult w = RunSet({"--from", saved, Node(1), "NODE.DAT"});
  EXPECT_EQ(w.out,
            "record 1: modemShort: \"X\" -> \"ARQ\"\n"
            "record 1: securityLevel: 5 -> 0\n"
            "kovra-set: " +
                NodeDat() + ": 1 record given of 1, 1 changed and written\n");
  EXPECT_EQ(ReadFileBytes(NodeDat()), before);
}

TEST_F(Set, WaitsForANodeHoldingTheRecordAndGivesUpWritingNothing) {
  Make(1, 1);
  const std::vector<uint8_t> before = ReadFileBytes(NodeDat());
  {
    // The lock covers 4096 bytes from 0, which is the whole of record 1. It is held until the end
    // of this block, so the command cannot succeed however it times its attempts.
    test::LockHolder holder(NodeDat(), 0, 4096);
    // The variable sets how long kovra-set waits before it gives up, and a fraction of a second
    // keeps the test short.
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
  // The child reports through this pipe that it has the lock. Without that, kovra-set might start
  // first and find nothing to wait for.
  ASSERT_EQ(::pipe(ready), 0);
  // The file is opened in the child, so the parent has no descriptor that would keep the lock
  // alive. The lock ends when the child exits.
  const int holder = test::ForkChild([&] {
    const int fd = ::open(NodeDat().c_str(), O_RDWR);
    // Only the two bytes of securityLevel are locked here, not the whole record. A holder of just
    // the field being set must still make kovra-set wait.
    const char held = test::SetOfdLock(fd, F_WRLCK, 167, 2) ? 1 : 0;
    if (::write(ready[1], &held, 1) != 1 || !held) return 2;
    ::usleep(300 * 1000);
    return 0;
  });
  char held = 0;
  // The read blocks until the child has tried to take the lock; the byte it sends says whether it
  // got it.
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(held, 1);
  // The limit of 20 seconds is far above the child's 0.3 seconds, so a slow machine does not turn
  // the wait into a failure.
  const ProcessResult r = RunSet({Node(1), "NODE.DAT", "1", "securityLevel=9"},
                                 {{"KOVRA_WAIT_SECONDS", "20"}});
  // The child returns 2 when it could not lock or report, so this also confirms that the hold took
  // place.
  EXPECT_EQ(test::WaitChild(holder), 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The message shows that kovra-set really met the lock; the written value alone would not tell
  // this from a run that started after the release.
  EXPECT_NE(r.err.find("waiting for record 1"), std::string::npos) << r.err;
  EXPECT_EQ(Dumped(NodeDat(), 1)["fields"]["securityLevel"]["value"], 9);
}

}  // namespace
}  // namespace kovra
