// The dump: each format's fields with known values, read back from the
// JSON; text decoded from code page 437 with its raw bytes; reserved areas
// pointed out; files shown as bytes; any bytes at all dumped as valid JSON;
// the failures a user meets.
#include "tools/dump.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kovra/core/printable.h"
#include "cmd/json_lines.h"
#include "kit/forwarding_platform.h"
#include "kit/read_only_platform.h"
#include "kit/lock_holder.h"
#include "tool_cli.h"
#include "cmd/tool_fixture.h"
#include "tools/formats.h"
#include "tools/locks.h"
#include "tools/site.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ProcessResult;
using test::RunProgram;

class Dump : public test::ToolTest {
 protected:
  // The one record that kovra-dump --json prints for record of file.
  json Record(const std::string& file, int64_t record,
              const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {KOVRA_DUMP, "--json", "--records",
                                     std::to_string(record)};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(file);
    const ProcessResult r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
    const std::vector<json> lines = test::JsonLines(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out;
    return lines.empty() ? json() : lines[0];
  }
};

TEST_F(Dump, EveryFormatShowsItsFieldsWithTheirValues) {
  Make(2, 3, {"JOE SYSOP", "JD"});
  PatchU32(Mwork("USERS.DAT"), 1024 + 448, 70000);   // user 2's counter
  Patch(Mwork("USERS.DAT"), 1024 + 458, {0x05});     // user 2's flags 0 and 2
  PatchU16(Mwork("USERS.SPM"), 13 * 4 + 8, 0xFFFD);  // record 5: -3
  Patch(Mwork("USERS.SPM"), 13 * 4 + 12, {0x22});    // flags 1 and 5 (reserved)
  PatchU16(Mwork("WHOSON.DAT"), 4096 + 1089, 17);    // node 2's write position
  Resize(Mwork("M0001.HDR"), 2048);
  PatchU32(Mwork("M0001.HDR"), 1024 + 303, uint32_t(-5));
  PatchU32(Mwork("M0001.HDR"), 1024 + 315, 0xDEADBEEF);
  const int32_t joe = SlotOf(Mwork("USERS.IDX"), "JOE SYSOP");

  struct Case {
    std::string file;
    int64_t record;
    const char* field;
    json value;
    const char* format;
  };
  const Case cases[] = {
      {System() + "/SYSDAT1.DAT", 1, "bbsName", "Unnamed BBS", "sysdat1"},
      {System() + "/SYSDAT1.DAT", 1, "nodeCount", 2, "sysdat1"},
      {System() + "/SYSDAT1.DAT", 1, "systemFlags", json::array({0, 3, 4}), "sysdat1"},
      {Node(2) + "/SYSDAT2.DAT", 1, "systemDirectory", System() + "\\", "sysdat2"},
      {Node(2) + "/NODE.DAT", 1, "nodeNumber", 2, "node"},
      {Node(2) + "/NODE.DAT", 1, "modemInit", "ATS0=0Q0E0M0V1H0S2=43X1^M", "node"},
      {Mwork("USERS.DAT"), 2, "userCounter", 70000, "users"},
      {Mwork("USERS.DAT"), 2, "userFlags", json::array({0, 2}), "users"},
      {Mwork("USERS.SPM"), 5, "conferenceCounter", -3, "users.spm"},
      {Mwork("USERS.SPM"), 5, "conferenceFlags", json::array({1, 5}), "users.spm"},
      {Mwork("USERS.IDX"), joe, "name", "JOE SYSOP", "index"},
      {Mwork("USERS.IDX"), joe, "userNumber", 1, "index"},
      {Mwork("WHOSON.DAT"), 2, "writeIndex", 17, "whoson"},
      {Mwork("M0001.HDR"), 2, "headerKey", -5, "header"},
      {Mwork("M0001.HDR"), 2, "headerTag", 0xDEADBEEFu, "header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.field);
    const json record = Record(c.file, c.record);
    EXPECT_EQ(record["format"], c.format);
    EXPECT_EQ(record["record"], c.record);
    EXPECT_EQ(record["partial"], false);
    EXPECT_EQ(record["fields"][c.field]["value"], c.value) << record.dump();
  }
  const json spm = Record(Mwork("USERS.SPM"), 5);
  EXPECT_EQ(spm["offset"], 13 * 4);
  EXPECT_EQ(spm["fields"]["conferenceFlags"]["reservedFlags"], json::array({5}));
  EXPECT_EQ(spm["fields"]["conferenceCounter"]["offset"], 8);
  const json slot = Record(Mwork("USERS.IDX"), joe);
  EXPECT_EQ(slot["unit"], "slot");
  EXPECT_EQ(slot["fields"]["name"]["hex"].get<std::string>().substr(0, 20),
            "4a4f45205359534f5000");
  EXPECT_EQ(slot["fields"]["reserved"]["zero"], true);
}

TEST_F(Dump, TextIsDecodedFromCodePage437WithTheRawBytesAndReservedBytesPointedOut) {
  Make(1, 1, {"M\xC3\x9CLLER"});  // typed in UTF-8, stored in code page 437
  const int32_t slot = SlotOf(Mwork("USERS.IDX"), "M\x9aLLER");
  Patch(Node(1) + "/NODE.DAT", 301, {0x41, 0x42});
  Patch(Node(1) + "/NODE.DAT", 179 + 3, {0x80});  // flag 31: reserved

  const ProcessResult index =
      RunProgram({KOVRA_DUMP, "--records", std::to_string(slot), Mwork("USERS.IDX")});
  EXPECT_EQ(index.exitCode, cli::kExitSuccess);
  EXPECT_NE(
      index.out.find("name                   \"M\xc3\x9cLLER\" (bytes \"M\\x9aLLER\")"),
      std::string::npos)
      << index.out;
  EXPECT_EQ(Record(Mwork("USERS.IDX"), slot)["fields"]["name"]["value"], "M\xc3\x9cLLER");

  const ProcessResult node = RunProgram({KOVRA_DUMP, Node(1) + "/NODE.DAT"});
  EXPECT_NE(node.out.find("@179   nodeFlags              flags set: 5 31 (RESERVED flags "
                          "set: 31)"),
            std::string::npos)
      << node.out;
  EXPECT_NE(
      node.out.find("RESERVED BUT NOT ZERO: 2 of 3907 bytes set, the first at @301"),
      std::string::npos)
      << node.out;
  // Offsets in the record, as the fields': the line of bytes 301 to 316.
  EXPECT_NE(node.out.find("00012d  41 42 00 00"), std::string::npos) << node.out;
}

TEST_F(Dump, FilesWithoutLayoutAndPartialRecordsAreShownAsBytes) {
  Make(1, 2);
  Patch(Mwork("MCONF.DAT"), 1024 + 2, {0xAB});
  const json mconf = Record(Mwork("MCONF.DAT"), 2);
  EXPECT_EQ(mconf["format"], "mconf");
  EXPECT_FALSE(mconf.contains("fields"));
  EXPECT_EQ(mconf["hex"].get<std::string>().substr(0, 6), "0000ab");
  EXPECT_EQ(mconf["hex"].get<std::string>().size(), 2048u);

  test::WriteFileBytes(dir_ / "notes.txt", std::vector<uint8_t>(300, 'x'));
  const ProcessResult text = RunProgram({KOVRA_DUMP, "--json", dir_ / "notes.txt"});
  const std::vector<json> lines = test::JsonLines(text.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["format"], "bytes");
  EXPECT_EQ(lines[1]["size"], 44);
  EXPECT_EQ(lines[1]["partial"], true);

  // A USERS.SPM that ends inside a record: the rest of it as bytes. --format
  // reads it as another format.
  test::WriteFileBytes(dir_ / "cut.spm", std::vector<uint8_t>(13 + 5, 1));
  const json cut = Record(dir_ / "cut.spm", 2, {"--format", "USERS.SPM"});
  EXPECT_EQ(cut["partial"], true);
  EXPECT_EQ(cut["hex"], "0101010101");
  const ProcessResult shown =
      RunProgram({KOVRA_DUMP, "--format=users.spm", "--records=2", dir_ / "cut.spm"});
  EXPECT_NE(shown.out.find("PARTIAL: the file ends 5 bytes into this record of 13"),
            std::string::npos)
      << shown.out;
  // One byte is one byte.
  test::WriteFileBytes(dir_ / "one.spm", std::vector<uint8_t>(13 + 1, 0));
  const ProcessResult one =
      RunProgram({KOVRA_DUMP, "--format=users.spm", "--records=2", dir_ / "one.spm"});
  EXPECT_NE(one.out.find(", 1 byte; PARTIAL: the file ends 1 byte into this record of 13)\n"
                         "  the byte is zero\n"),
            std::string::npos)
      << one.out;
}

TEST_F(Dump, AnyBytesAndAnyFileNameGiveValidJsonAndNoRawControlByte) {
  std::mt19937 random(7);
  for (const tools::RecordFormat& format : tools::AllFormats()) {
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> bytes(size_t(format.recordSize));
      for (uint8_t& b : bytes) b = uint8_t(random() % 4 == 0 ? 0 : random());
      const size_t size = round == 0   ? 0
                          : round < 10 ? bytes.size()
                                       : random() % bytes.size();
      // A file name that is no UTF-8 and holds DEL and a C1 control: valid
      // JSON, and neither form holds a byte that drives a terminal.
      const std::string file = "FILE\xff\xfe\x7f\xc2\x9b";
      tools::DumpOptions options;
      options.json = true;
      const std::string out =
          tools::DumpRecord(format, bytes.data(), size, round + 1, file, options);
      EXPECT_TRUE(json::accept(out)) << format.name << " " << out;
      EXPECT_TRUE(IsPrintable(out.substr(0, out.size() - 1))) << out;
      options.json = false;
      const std::string text =
          tools::DumpRecord(format, bytes.data(), size, round + 1, file, options);
      std::string lines = text;
      std::replace(lines.begin(), lines.end(), '\n', ' ');
      EXPECT_TRUE(IsPrintable(lines)) << text;
    }
  }
}

TEST_F(Dump, FailuresNameTheFileAndTheOtherFilesAreStillDumped) {
  Make(1, 1);
  const std::string node = Node(1) + "/NODE.DAT";
  const ProcessResult missing = RunProgram({KOVRA_DUMP, dir_ / "none.dat", node});
  EXPECT_EQ(missing.exitCode, cli::kExitFailure);
  EXPECT_EQ(missing.err,
            "kovra-dump: " + (dir_ / "none.dat") + ": No such file or directory\n");
  EXPECT_NE(missing.out.find("@159   nodeNumber             1"), std::string::npos);

  const ProcessResult beyond = RunProgram({KOVRA_DUMP, "--records", "2-5", node});
  EXPECT_EQ(beyond.exitCode, cli::kExitFailure);
  EXPECT_EQ(beyond.err,
            "kovra-dump: " + node + ": holds 1 record; there is no record 2\n");

  // A record another program keeps locked: after the wait, the holder named.
  test::LockHolder holder(node, 0, 4096);
  const ProcessResult held =
      RunProgram({KOVRA_DUMP, node}, {{"KOVRA_WAIT_SECONDS", "0"}});
  EXPECT_EQ(held.exitCode, cli::kExitFailure);
  EXPECT_NE(held.err.find("record 1 kept locked by another program, held by process " +
                          std::to_string(holder.pid())),
            std::string::npos)
      << held.err;
  EXPECT_EQ(held.out, "");
}

// An index's empty slots are counted in one line unless --all; a slot that
// holds any byte is shown, even one whose first byte the index calls empty.
TEST_F(Dump, AnIndexCountsItsEmptySlotsUnlessAll) {
  Make(1, 2, {"ANN", "BOB"});
  const std::string index = Mwork("USERS.IDX");
  const int32_t ann = SlotOf(index, "ANN"), bob = SlotOf(index, "BOB");
  int32_t stray = 1;
  while (stray == ann || stray == bob) ++stray;
  Patch(index, SlotOffset(stray) + 40, {0x01});  // first byte 0, one byte set
  const int64_t slots = IndexSlot::kSlots;
  const json count = {{"file", index}, {"format", "index"}, {"unit", "slot"},
                      {"empty", slots - 3}, {"first", 1}, {"last", slots}};
  struct Case {
    std::vector<std::string> options;
    std::vector<int64_t> records;  // the record lines, in order; -1: every slot
    json counted;                  // the last line; null: none
  };
  std::vector<int64_t> shown = {ann, bob, stray};
  std::sort(shown.begin(), shown.end());
  std::vector<int64_t> users = {ann, bob};
  std::sort(users.begin(), users.end());
  const Case cases[] = {
      {{}, shown, count},
      {{"--all"}, {-1}, nullptr},
      // As before the count: the index's own rule, nothing counted.
      {{"--skip-empty"}, users, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "" : c.options[0]);
    std::vector<std::string> argv = {KOVRA_DUMP, "--json"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(index);
    const ProcessResult r = RunProgram(argv);
    ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
    if (c.records == std::vector<int64_t>{-1}) {
      // Every slot, each line as a record's own (parsed only in part: a
      // sanitizer build parses 65521 objects slowly).
      size_t at = 0;
      for (int64_t k = 1; k <= slots; ++k) {
        const size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "slot " << k;
        const std::string line = r.out.substr(at, end - at);
        ASSERT_NE(line.find(",\"record\":" + std::to_string(k) + ","), std::string::npos)
            << line;
        if (k == ann) {
          EXPECT_EQ(json::parse(line)["fields"]["name"]["value"], "ANN");
        }
        at = end + 1;
      }
      EXPECT_EQ(at, r.out.size());
      continue;
    }
    std::vector<json> lines = test::JsonLines(r.out);
    if (!c.counted.is_null()) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.counted);
      lines.pop_back();
    }
    std::vector<int64_t> numbers;
    for (const json& line : lines) numbers.push_back(line["record"].get<int64_t>());
    EXPECT_EQ(numbers, c.records);
  }

  // With --all an empty slot is dumped as any record is.
  int32_t empty = stray + 1;
  while (empty == ann || empty == bob) ++empty;
  tools::DumpOptions asJson;
  asJson.json = true;
  const std::vector<uint8_t> zeros(IndexSlot::kSize, 0);
  EXPECT_EQ(RunProgram({KOVRA_DUMP, "--json", "--all", "--records", std::to_string(empty),
                        index})
                .out,
            tools::DumpRecord(*tools::FindFormat("index"), zeros.data(), zeros.size(), empty,
                              index, asJson));

  // In text, one line; over a range, the slots of the range.
  const ProcessResult text = RunProgram({KOVRA_DUMP, index});
  EXPECT_NE(text.out.find(index + ": " + std::to_string(slots - 3) + " of " +
                          std::to_string(slots) +
                          " slots empty (every byte zero), not shown; --all shows them\n"),
            std::string::npos);
  const ProcessResult one =
      RunProgram({KOVRA_DUMP, "--records", std::to_string(empty), index});
  EXPECT_EQ(one.out,
            index + ": 1 of 1 slot empty (every byte zero), not shown; --all shows it\n");

  // Other files as before: MCONF.DAT's records are all zero, and shown.
  const ProcessResult mconf = RunProgram({KOVRA_DUMP, "--json", Mwork("MCONF.DAT")});
  for (const json& line : test::JsonLines(mconf.out)) EXPECT_TRUE(line.contains("record"));
  EXPECT_EQ(test::JsonLines(mconf.out).size(), 2u);  // one per conference

  const ProcessResult both = RunProgram({KOVRA_DUMP, "--all", "--skip-empty", index});
  EXPECT_EQ(both.exitCode, cli::kExitUsage);
  EXPECT_EQ(both.out, "");
}

TEST_F(Dump, AnEmptyFileIsNoError) {
  Make(1, 2);
  Patch(Mwork("MCONF.DAT"), 1024 + 2, {0xAB});
  std::vector<std::string> argv = {KOVRA_DUMP, "--skip-empty"};
  for (const fs::directory_entry& e : fs::directory_iterator(System() + "/MWORK")) {
    argv.push_back(e.path().string());
  }
  const ProcessResult text = RunProgram(argv);
  EXPECT_EQ(text.exitCode, cli::kExitSuccess) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find(Mwork("FAREA.DAT") + ": empty, no records\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(Mwork("MCONF.DAT") + ", record 2 at offset 1024"),
            std::string::npos);

  // In JSON an empty file has no line, whatever the records asked for.
  argv.insert(argv.begin() + 2, {"--json", "--records", "2"});
  const ProcessResult lines = RunProgram(argv);
  EXPECT_EQ(lines.exitCode, cli::kExitFailure) << lines.err;  // WHOSON.DAT holds no record 2
  for (const json& line : test::JsonLines(lines.out)) {
    EXPECT_NE(line["file"], Mwork("FAREA.DAT"));
  }
  EXPECT_EQ(lines.err.find("FAREA.DAT"), std::string::npos) << lines.err;
}

// Opens for writing, creates and makes directories refused, as on files the
// user may only read.
TEST_F(Dump, DumpAndLocksNeedOnlyReadAccess) {
  Make(2, 2, {"JOE"});
  {
    test::ReadOnlyPlatform platform;
    platform.logging = true;
    tools::Installation site;
    ASSERT_TRUE(tools::FindInstallation(Node(1), {}, &site).ok());
    std::vector<tools::HeldLock> locks;
    EXPECT_TRUE(tools::ListInstallationLocks(site, &locks).ok());
    for (const std::string& file : tools::InstallationFiles(site)) {
      int64_t records = 0;
      tools::DumpOptions options;
      options.skipEmpty = true;
      const Status s = tools::DumpFile(
          file, file, tools::FormatOfFile(file), 1, INT64_MAX, options,
          [](const std::string&) {}, nullptr, &records);
      EXPECT_TRUE(s.ok()) << s.message();
    }
    EXPECT_EQ(platform.refused, std::vector<std::string>{});
    for (const test::FileEvent& e : platform.log) {
      EXPECT_NE(e.kind, test::FileEvent::kWrite) << e.path;
    }
  }

  // As programs, on files of mode 0444 in directories of mode 0555, run by
  // a user other than their owner where the tests run as root.
  std::vector<std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(Bbs())) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  const auto setModes = [&](fs::perms file, fs::perms dir) {
    for (const std::string& f : files) fs::permissions(f, file);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(Bbs())) {
      if (e.is_directory()) fs::permissions(e.path(), dir);
    }
    fs::permissions(Bbs(), dir);
  };
  setModes(fs::perms(0444), fs::perms(0555));
  std::vector<std::string> asReader;
  if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
    asReader = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The programs (and a shared library beside them) may lie where that
    // user cannot reach, as in a checkout below a private directory: then
    // they run as root, on the same read-only files.
    std::vector<std::string> probe = asReader;
    probe.push_back(KOVRA_DUMP);
    probe.push_back("--version");
    if (RunProgram(probe).exitCode != cli::kExitSuccess) asReader.clear();
  }
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), asReader.begin(), asReader.end());
    return RunProgram(argv);
  };
  std::vector<std::string> dump = {KOVRA_DUMP, "--json", "--skip-empty"};
  dump.insert(dump.end(), files.begin(), files.end());
  const ProcessResult dumped = run(dump);
  const ProcessResult listed = run({KOVRA_LOCKS, Node(1)});
  setModes(fs::perms(0644), fs::perms(0755));
  EXPECT_EQ(dumped.exitCode, cli::kExitSuccess) << dumped.err;
  EXPECT_FALSE(dumped.out.empty());
  EXPECT_EQ(listed.exitCode, cli::kExitSuccess) << listed.err;
  EXPECT_NE(listed.out.find("no locks are held"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace kovra
