// The installation check: one small fixture per kind of damage, each found
// in the right file and record; a clean installation found clean; the
// repair of lost and doubled index names; and kovra-check as a program.
#include "tools/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kovra/core/printable.h"
#include "kovra/installation.h"
#include "cmd/json_lines.h"
#include "kit/forwarding_platform.h"
#include "kit/read_only_platform.h"
#include "kit/lock_holder.h"
#include "tool_cli.h"
#include "cmd/tool_fixture.h"
#include "tools/backup_manifest.h"
#include "tools/index_check.h"
#include "tools/progress.h"
#include "tools/site.h"

namespace kovra {
namespace {

using test::ToolTest;
using tools::Finding;
using tools::Severity;

// Runs the check inside the test's own process, so that a test can look into the report. The tests
// that run KOVRA_CHECK see just its text and exit code. ToolTest supplies the installation that
// Make lays out below Bbs().
class Check : public ToolTest {
 public:  // the rows of a table reach the fixture through a reference
  // Only a path: nothing is there until a test, or a program it runs, makes it.
  std::string Copy() const { return dir_ / "copy"; }

 protected:
  // Goes through FindInstallation, so the nodes beside the given one are checked as well. A test
  // whose node list must not depend on that search calls CheckInstallation with a list of its own.
  tools::CheckReport CheckFrom(int node, const std::vector<std::string>& more = {},
                               bool repair = false) {
    tools::Installation site;
    const Status found = tools::FindInstallation(Node(node), more, &site);
    EXPECT_TRUE(found.ok()) << found.message();
    tools::CheckOptions options;
    options.repair = repair;
    return tools::CheckInstallation(site.storedSystemDir, site.nodeDirs, options);
  }
  // One line for each finding, in the report's order, as the text of a failed expectation; empty
  // when there are no findings.
  static std::string Describe(const tools::CheckReport& report) {
    std::string text;
    for (const Finding& f : report.findings) text += tools::FormatFinding(f) + "\n";
    return text;
  }
};

// The search starts at the second of three nodes, so the file count comes out right only if nodes
// 1 and 3 were both found beside it: 1 + 9 + 4 + 9 makes 23.
TEST_F(Check, FreshInstallationIsClean) {
  Make(3, 4, {"JOE SYSOP", "JOHN DOE"});
  const tools::CheckReport report = CheckFrom(2);
  EXPECT_TRUE(report.Clean());
  EXPECT_TRUE(report.findings.empty()) << Describe(report);
  EXPECT_EQ(report.nodeCount, 3);
  EXPECT_EQ(report.users, 2);
  EXPECT_EQ(report.conferences, 4);
  // SYSDAT1, 9 MWORK files, 4 headers; per node SYSDAT2, NODE.DAT, DOORS.TMP.
  EXPECT_EQ(report.filesChecked, 1 + 9 + 4 + 3 * 3);
}

// Each row damages a new installation of two nodes, three conferences and two users, and describes
// one finding that must come of it. Other findings may stand beside it, because one damage can
// upset several rules; the row holds as soon as a single finding fits in file, record, kind,
// severity and message.
TEST_F(Check, EachKindOfDamageIsFoundInItsFileAndRecord) {
  struct Case {
    const char* name;
    std::function<void(Check&)> damage;
    std::string file;  // the end of the finding's file
    // Records count from 1, and 0 means the file as a whole. For an index the record is the slot
    // number.
    int64_t record;
    const char* kind;
    Severity severity = Severity::kDamage;
    // The empty default fits any message, since finding an empty string succeeds at position 0.
    const char* says = "";  // a part of the finding's message
  };
  // The expected records follow from the offsets. USERS.SPM cut to 13 * 6 + 5 = 83 bytes holds six
  // whole records and ends in the seventh; MCONF.DAT at 1024 * 3 + 1 ends in the fourth; offset
  // 4096 + 1091 in WHOSON.DAT lies in the second record of 4096 bytes.
  const Case cases[] = {
      {"index cut short",
       [](Check& t) { Resize(t.Mwork("USERS.IDX"), 1000 * IndexSlot::kSize); },
       "MWORK/USERS.IDX", 0, "length"},
      {"index one slot long",
       [](Check& t) { Resize(t.Mwork("ALIAS.IDX"), IndexSlot::kTableBytes + 65); },
       "MWORK/ALIAS.IDX", 0, "length"},
      {"USERS.SPM a row short", [](Check& t) { Resize(t.Mwork("USERS.SPM"), 13 * 3); },
       "MWORK/USERS.SPM", 0, "length"},
      {"USERS.SPM ends inside a record",
       [](Check& t) { Resize(t.Mwork("USERS.SPM"), 13 * 6 + 5); }, "MWORK/USERS.SPM", 7,
       "length"},
      {"MCONF.DAT ends inside a record",
       [](Check& t) { Resize(t.Mwork("MCONF.DAT"), 1024 * 3 + 1); }, "MWORK/MCONF.DAT", 4,
       "length"},
      {"USERS.DAT missing",
       [](Check& t) { std::filesystem::remove(t.Mwork("USERS.DAT")); }, "MWORK/USERS.DAT",
       0, "missing"},
      {"a header file missing",
       [](Check& t) { std::filesystem::remove(t.Mwork("M0003.HDR")); }, "MWORK/M0003.HDR",
       0, "missing"},
      {"NODE.DAT missing",
       [](Check& t) { std::filesystem::remove(t.Node(2) + "/NODE.DAT"); },
       "node2/NODE.DAT", 0, "missing"},
      {"a second USERS.DAT in lower case",
       [](Check& t) { test::WriteFileBytes(t.Mwork("users.dat"), {}); },
       "MWORK/USERS.DAT", 0, "ambiguous"},
      {"WHOSON.DAT a record too many",
       [](Check& t) { Resize(t.Mwork("WHOSON.DAT"), 4096 * 3); }, "MWORK/WHOSON.DAT", 0,
       "node-count"},
      {"a queue position outside the ring",
       [](Check& t) { PatchU16(t.Mwork("WHOSON.DAT"), 4096 + 1091, 1024); },
       "MWORK/WHOSON.DAT", 2, "queue-position"},
      {"a lost name",
       [](Check& t) {
         // Both names have the same home slot, but only names[1] is written, one slot further on,
         // and the home slot stays empty. A lookup begins at the home slot and ends at an empty
         // one, so the name is in the table and yet cannot be reached.
         int32_t home = 0;
         const std::vector<std::string> names = NamesWithOneHome(2, &home);
         t.PutSlot(t.Mwork("USERS.IDX"), home + 1, names[1], 1);  // behind names[0]
       },
       "MWORK/USERS.IDX", -1, "unreachable"},
      {"a name twice",
       [](Check& t) {
         // The second entry is in lower case and carries another user number, so it is found as a
         // duplicate only if names are compared without regard to case.
         const int32_t at = SlotOf(t.Mwork("USERS.IDX"), "ANN");
         t.PutSlot(t.Mwork("USERS.IDX"), at + 1, "ann", 2);
       },
       "MWORK/USERS.IDX", -2, "duplicate"},
      {"a user number beyond USERS.DAT",
       [](Check& t) {
         // Changes the number inside BOB's own slot and leaves the name where it was. The name can
         // still be found, but it now leads to user 7, where USERS.DAT has two.
         PatchU16(t.Mwork("USERS.IDX"),
                  SlotOffset(SlotOf(t.Mwork("USERS.IDX"), "BOB")) + IndexSlot::userNumber,
                  7);
       },
       "MWORK/USERS.IDX", -3, "user-number"},
      {"an alias that another user's name hides",
       [](Check& t) {
         // BOB is the name of user 2, and here bob becomes an alias of user 1. The alias lies in
         // its home slot, so it is not lost: what is wrong is that the name in USERS.IDX comes
         // before it.
         t.PutSlot(t.Mwork("ALIAS.IDX"), HomeSlot(NameHash("BOB")), "bob", 1);
       },
       "MWORK/ALIAS.IDX", HomeSlot(NameHash("BOB")), "shadowed-alias"},
      {"headers out of order",
       [](Check& t) {
         // The four headers get the keys 0, 10, 5 and 30. The third is lower than the second, so
         // record 3 is the one that breaks the order.
         Resize(t.Mwork("M0002.HDR"), 1024 * 4);
         for (int r = 0; r < 4; ++r) {
           PatchU32(t.Mwork("M0002.HDR"), r * 1024 + 303, uint32_t(r == 2 ? 5 : 10 * r));
         }
       },
       "MWORK/M0002.HDR", 3, "key-order"},
      {"a node numbered twice",
       [](Check& t) { PatchU16(t.Node(2) + "/NODE.DAT", 159, 1); }, "node2/NODE.DAT", 1,
       "node-number"},
      {"a node numbered beyond the node count",
       [](Check& t) { PatchU16(t.Node(2) + "/NODE.DAT", 159, 9); }, "node2/NODE.DAT", 1,
       "node-number"},
      // Counts of one read as one: "the 1 record", "the 1 node".
      {"a user number beyond a USERS.DAT of one record",
       [](Check& t) {
         // Two records become one. BOB, user 2, is left pointing past the end, while ANN, user 1,
         // still fits.
         Resize(t.Mwork("USERS.DAT"), std::filesystem::file_size(t.Mwork("USERS.DAT")) / 2);
       },
       "MWORK/USERS.IDX", -3, "user-number", Severity::kDamage,
       "beyond the 1 record of USERS.DAT"},
      {"a USERS.SPM of one byte",
       [](Check& t) { Resize(t.Mwork("USERS.SPM"), 1); }, "MWORK/USERS.SPM", 1, "length",
       Severity::kDamage, "ends 1 byte into this record: its length, 1 byte, is not"},
      {"two nodes for a node count of one",
       [](Check& t) { PatchU16(t.System() + "/SYSDAT1.DAT", 1427, 1); }, "node2/NODE.DAT",
       1, "node-number", Severity::kDamage, "is not one of the 1 node of SYSDAT1.DAT's"},
      {"a text without its NUL",
       [](Check& t) {
         // An X in each of the 41 bytes leaves the text no place to end.
         t.Patch(t.System() + "/SYSDAT1.DAT", 81, std::vector<uint8_t>(41, 'X'));
       },
       "system/SYSDAT1.DAT", 1, "text"},
      {"a system directory that names nothing",
       [](Check& t) {
         // The new SYSDAT2.DAT is zero except for the path, so the path ends at the first zero
         // after it. Nothing makes a directory called gone, so node 2 has no system directory to
         // lead to.
         std::vector<uint8_t> record(256, 0);
         const std::string elsewhere = t.Bbs() + "/gone\\";
         std::copy(elsewhere.begin(), elsewhere.end(), record.begin());
         test::WriteFileBytes(t.Node(2) + "/SYSDAT2.DAT", record);
       },
       "node2/SYSDAT2.DAT", 1, "system-directory"},
      {"reserved bytes in use",
       [](Check& t) { t.Patch(t.Node(1) + "/NODE.DAT", 300, {7}); }, "node1/NODE.DAT", 1,
       "reserved", Severity::kNote},
      {"MWORK a link to itself",
       [](Check& t) {
         // The link's target is relative and is looked up in the directory that holds the link, so
         // MWORK leads to MWORK again, without end. The next row's target is relative too but does
         // not exist. Both are of the kind "missing", and only the message tells them apart.
         std::filesystem::remove_all(t.System() + "/MWORK");
         std::filesystem::create_directory_symlink("MWORK", t.System() + "/MWORK");
       },
       "system/MWORK", 0, "missing", Severity::kDamage, "too many levels of links"},
      {"MWORK a link to nothing",
       [](Check& t) {
         std::filesystem::remove_all(t.System() + "/MWORK");
         std::filesystem::create_directory_symlink("gone", t.System() + "/MWORK");
       },
       "system/MWORK", 0, "missing", Severity::kDamage, "a link that leads nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from nothing, so that the damage of one row cannot give the finding that the
    // next one looks for.
    std::filesystem::remove_all(Bbs());
    Make(2, 3, {"ANN", "BOB"});
    c.damage(*this);
    // The nodes are listed outright instead of searched for. In the row where node 2's SYSDAT2.DAT
    // names nothing, a search would not count that directory as a node, and the damage in it would
    // have to be found another way.
    const tools::CheckReport report =
        tools::CheckInstallation(System(), {Node(1), Node(2)}, tools::CheckOptions());
    // Records given as -n: the slot where the fixture put the damage, found
    // by name after the fact.
    int64_t record = c.record;
    int32_t home = 0;
    // Asks for the two names again instead of keeping them from the damage function, which relies
    // on NamesWithOneHome giving the same names for the same count.
    if (record == -1) record = SlotOf(Mwork("USERS.IDX"), NamesWithOneHome(2, &home)[1]);
    if (record == -2) record = SlotOf(Mwork("USERS.IDX"), "ann");
    if (record == -3) record = SlotOf(Mwork("USERS.IDX"), "BOB");
    bool found = false;
    for (const Finding& f : report.findings) {
      // Compares the end of the path. The lengths are tested first because they are unsigned: for
      // a path shorter than the row's, the subtraction would wrap round to a huge position and
      // compare would throw.
      const bool file =
          f.file.size() >= c.file.size() &&
          f.file.compare(f.file.size() - c.file.size(), c.file.size(), c.file) == 0;
      if (file && f.record == record && f.kind == c.kind && f.severity == c.severity &&
          f.message.find(c.says) != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << "expected " << c.file << " " << record << " " << c.kind
                       << ", found:\n"
                       << Describe(report);
    // A note alone leaves the report clean; each row of damage must not.
    EXPECT_EQ(report.Clean(), c.severity == Severity::kNote) << Describe(report);
  }
}

// A run of names that share one home slot, cut by a plain-rule rename of
// its second name, with a stray second copy of one of them: what programs
// that rename without moving names leave behind.
class Repair : public Check {
 protected:
  // Six names with one home fill the slots home_ to home_ + 5 as users 1 to 6, and ANN is user 7.
  // Emptying home_ + 1 cuts off names_[2] to names_[5], which lie behind it. User 2 goes on as
  // RENAMED in that name's own home slot, and names_[3], user 4, gets a second slot at home_ + 8.
  void SetUp() override {
    Check::SetUp();
    names_ = NamesWithOneHome(6, &home_);
    std::vector<std::string> users = names_;
    users.push_back("ANN");
    Make(2, 2, users);
    // The slot numbers used from here on hold only if the six names lie in one unbroken run, which
    // the place of the last one shows.
    ASSERT_EQ(SlotOf(Mwork("USERS.IDX"), names_[5]), home_ + 5);
    PlainEmpty(Mwork("USERS.IDX"), home_ + 1);  // names_[1] renamed to ...
    renamedSlot_ = HomeSlot(NameHash("RENAMED"));
    // A slot whose first byte is 0 is empty. Were this one taken, writing RENAMED there would wipe
    // out another name and add a damage that the tests do not count.
    ASSERT_EQ(test::ReadFileBytes(Mwork("USERS.IDX"))[size_t(SlotOffset(renamedSlot_))],
              0);
    PutSlot(Mwork("USERS.IDX"), renamedSlot_, "RENAMED", 2);
    PutSlot(Mwork("USERS.IDX"), home_ + 8, names_[3], 4);  // a second copy, same user
  }
  // The user number a lookup of name finds through the library, or -1.
  int32_t LookUp(const std::string& name) {
    // Asks the library, as a program would, where SlotOf finds a name in the table even when no
    // lookup reaches it. The system directory must be set before the index is opened, since
    // OpenIndex is given no path. Slot 0 means not found. After a hit the slot's bytes are in
    // index.record, from which the user number is read before the index is closed.
    SetSystemDir(System().c_str());
    UserIndexFile index;
    index.OpenIndex(0);
    const int32_t slot = index.Lookup(name.c_str());
    const int32_t user = slot == 0 ? -1 : GetU16(index.record, IndexSlot::userNumber);
    index.Close();
    return user;
  }
  int32_t home_ = 0, renamedSlot_ = 0;
  std::vector<std::string> names_;
};

TEST_F(Repair, LeavesEveryNameFoundAndTheCheckClean) {
  // The four names behind the gap are still in the table, but a lookup stops at the empty slot.
  // names_[1] is left out, because it was renamed and belongs nowhere any more.
  for (int i = 2; i < 6; ++i) EXPECT_EQ(LookUp(names_[i]), -1) << names_[i];
  const tools::CheckReport before =
      tools::CheckInstallation(System(), {Node(1)}, tools::CheckOptions());
  EXPECT_EQ(before.Count(Severity::kDamage), 5) << Describe(before);  // 4 lost, 1 twice
  // The text marks what --repair mends, as the JSON's repairable does.
  const test::ProcessResult checked = test::RunProgram({KOVRA_CHECK, Node(1)});
  EXPECT_EQ(checked.exitCode, cli::kExitDamage);
  // Users are numbered from 1 in the order they were made, so names_[2] is user 3.
  EXPECT_NE(checked.out.find("slot " + std::to_string(home_ + 2) + ": damage: name: \"" +
                             names_[2] + "\" (user 3) is lost to every lookup"),
            std::string::npos)
      << checked.out;
  // Counts the marks in the text. Five are expected, one for each damage, as both the lost names
  // and the second copy are of a kind that the repair mends.
  size_t marked = 0;
  for (size_t at = checked.out.find(" (--repair mends this)\n"); at != std::string::npos;
       at = checked.out.find(" (--repair mends this)\n", at + 1)) {
    ++marked;
  }
  EXPECT_EQ(marked, 5u) << checked.out;
  // The same five findings are counted under damage and again under repairable: the second number
  // is a part of the first, not an addition to it.
  EXPECT_NE(checked.out.find("(5 damage, 5 repairable, 0 unchecked, 0 notes, 0 repaired)"),
            std::string::npos)
      << checked.out;

  const test::ProcessResult r = test::RunProgram({KOVRA_CHECK, "--repair", Node(1)});
  // Everything found was mended, so the exit code has the bit for mended and not the one for
  // damage.
  EXPECT_EQ(r.exitCode, cli::kExitMended) << r.out << r.err;
  EXPECT_NE(r.out.find("slot " + std::to_string(home_ + 2) + ": repaired: name: \"" +
                       names_[2] + "\" (user 3) was lost behind the empty slot " +
                       std::to_string(home_ + 1)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("took out a second copy of \"" + names_[3] + "\""),
            std::string::npos)
      << r.out;
  // Damage that was repaired no longer counts against the installation in the closing line.
  EXPECT_NE(r.out.find(": clean;"), std::string::npos) << r.out;

  EXPECT_EQ(LookUp(names_[0]), 1);
  // The repair moves names between slots but keeps their user numbers, so names_[i] is still user
  // i + 1, and RENAMED still user 2.
  for (int i = 2; i < 6; ++i) EXPECT_EQ(LookUp(names_[i]), i + 1) << names_[i];
  EXPECT_EQ(LookUp("RENAMED"), 2);
  EXPECT_EQ(LookUp("ANN"), 7);
  // The run is whole again, and the stray copy gone.
  EXPECT_EQ(SlotOf(Mwork("USERS.IDX"), names_[2]), home_ + 1);
  EXPECT_EQ(test::ReadFileBytes(Mwork("USERS.IDX"))[size_t(SlotOffset(home_ + 8))], 0);
  // A second run without --repair has nothing left to find and nothing to mend, hence plain
  // success instead of the code for mended.
  const test::ProcessResult again = test::RunProgram({KOVRA_CHECK, Node(1)});
  EXPECT_EQ(again.exitCode, cli::kExitSuccess) << again.out;
}

// A platform on which every open for writing is refused, as for an operator
// who may only read the files (tests may run as root, where chmod does not
// stop writes).
TEST_F(Repair, WithoutWriteAccessReportsAllTheDamageAndChangesNothing) {
  const std::vector<uint8_t> table = test::ReadFileBytes(Mwork("USERS.IDX"));
  const tools::CheckReport checked =
      tools::CheckInstallation(System(), {Node(1)}, tools::CheckOptions());
  ASSERT_EQ(checked.Count(Severity::kDamage), 5) << Describe(checked);
  // Takes the slot and kind of each damage, in the report's order. The messages are left out of
  // the comparison.
  auto damage = [](const tools::CheckReport& report) {
    std::vector<std::pair<int64_t, std::string>> found;
    for (const Finding& f : report.findings) {
      if (f.severity == Severity::kDamage) found.emplace_back(f.record, f.kind);
    }
    return found;
  };
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "--repair" : "check");
    // Made anew in each round, so that refused holds the attempts of that round alone.
    test::ReadOnlyPlatform platform;
    tools::CheckOptions options;
    options.repair = repair;
    const tools::CheckReport report =
        tools::CheckInstallation(System(), {Node(1)}, options);
    EXPECT_EQ(damage(report), damage(checked)) << Describe(report);
    EXPECT_EQ(report.Count(Severity::kUnchecked), 0) << Describe(report);
    EXPECT_EQ(report.Count(Severity::kDamage, true), 0);
    EXPECT_FALSE(report.Clean());
    // Only the repair asks to write, once, for the index it would mend.
    EXPECT_EQ(platform.refused.size(), repair ? 1u : 0u);
    // One refused index gives one note of the kind "repair", however many damages it has: here one
    // note for five.
    int notes = 0;
    for (const Finding& f : report.findings) {
      if (f.kind != "repair") continue;
      ++notes;
      EXPECT_EQ(f.file, Mwork("USERS.IDX"));
      EXPECT_NE(f.message.find("repairing needs write access"), std::string::npos)
          << f.message;
    }
    EXPECT_EQ(notes, repair ? 1 : 0) << Describe(report);
  }
  // Compares the whole file after both rounds, so that even a repair given up half way would show.
  EXPECT_EQ(test::ReadFileBytes(Mwork("USERS.IDX")), table);
}

// Stops the repair at its first write, then at its second, and so on, until one run gets to its
// end. The disk is a copy of the table that changes only through the write function, so it shows
// what a stop at that point leaves behind. For no name to be missing, a name has to be written to
// its new slot before its old slot is overwritten or emptied.
TEST_F(Repair, CutShortAtAnyWriteLeavesNoNameMissing) {
  const std::vector<uint8_t> original = test::ReadFileBytes(Mwork("USERS.IDX"));
  // Every name of the table before the repair.
  auto namesIn = [](const std::vector<uint8_t>& table) {
    std::vector<std::string> names;
    for (size_t at = 0; at < table.size(); at += IndexSlot::kSize) {
      if (table[at] != 0) names.emplace_back(reinterpret_cast<const char*>(&table[at]));
    }
    // A name can stand in two slots: the stray copy does from the start, and a repair cut between
    // writing and emptying leaves another. Copies therefore count as one. unique drops only equal
    // neighbours, which is why the names are sorted first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  };
  const std::vector<std::string> all = namesIn(original);
  int writes = 0;
  // The loop has no upper limit of its own. It ends in the first round whose stopAt lies beyond
  // the last write, as nothing fails then.
  for (int stopAt = 1;; ++stopAt) {
    SCOPED_TRACE("cut at write " + std::to_string(stopAt));
    std::vector<uint8_t> table = original, disk = original;
    int n = 0;
    Status status;
    tools::RepairIndexTable(
        &table, "USERS.IDX",
        [&](int32_t slot, const uint8_t* bytes) {
          // Fails the write numbered stopAt and any that follow it: with stopAt 1 nothing reaches
          // the disk, with 3 the first two writes do. n counts the attempts, refused ones
          // included.
          if (++n >= stopAt) return Status::IoError("cut");
          std::copy(bytes, bytes + IndexSlot::kSize, disk.begin() + SlotOffset(slot));
          return Status::Ok();
        },
        &status);
    // This asks only that the names are still in the table. After a cut some may still be doubled
    // or out of reach, which a later repair can mend; a name that is gone could not be brought
    // back.
    EXPECT_EQ(namesIn(disk), all);
    if (status.ok()) {  // the repair ran to its end: the disk is the table
      writes = n;
      EXPECT_EQ(disk, table);
      // The 7 stands for the users that SetUp made: the six names and ANN.
      const tools::IndexAnalysis after =
          tools::AnalyseIndexTable(disk.data(), disk.size(), 7, "USERS.IDX");
      EXPECT_TRUE(after.findings.empty());
      break;
    }
  }
  // Closing the gap changes the slots home_ + 1 to home_ + 5, with four names moving up by one and
  // the last slot emptied. The stray copy at home_ + 8 is a sixth. A lower count would mean that
  // the cuts above had not tried every step.
  EXPECT_GE(writes, 6);
}

TEST_F(Check, AsAProgramPrintsFindingsAsJsonAndExitsOneOnDamage) {
  Make(2, 2, {"ANN"});
  const test::ProcessResult clean = test::RunProgram({KOVRA_CHECK, Node(1)});
  EXPECT_EQ(clean.exitCode, cli::kExitSuccess) << clean.err;
  // The 18 files are SYSDAT1.DAT, 9 in MWORK, 2 headers and 3 for each of the two nodes: 1 + 9 + 2
  // + 6.
  EXPECT_EQ(clean.out,
            "kovra-check: " + System() + ": clean; 18 files of 2 nodes checked\n");

  Resize(Mwork("USERS.IDX"), 100);
  // node2's SYSDAT2.DAT leads nowhere: node2 is no node found, but is damage.
  Patch(Node(2) + "/SYSDAT2.DAT", 0, std::vector<uint8_t>(81, 'X'));
  const test::ProcessResult r = test::RunProgram({KOVRA_CHECK, "--json", Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitDamage) << r.err;
  const std::vector<nlohmann::json> lines = test::JsonLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  const nlohmann::json& length = lines[0];
  EXPECT_EQ(length["severity"], "damage");
  EXPECT_EQ(length["file"], Mwork("USERS.IDX"));
  // A finding about a whole file, record 0 in the report, has null in the JSON, so that a reader
  // cannot take it for a record.
  EXPECT_TRUE(length["record"].is_null());
  EXPECT_EQ(length["kind"], "length");
  EXPECT_EQ(length["repaired"], false);
  // Looks for the finding by its kind, since its place among the lines is not part of what is
  // promised here.
  bool stray = false;
  for (const nlohmann::json& line : lines) {
    if (line.contains("kind") && line["kind"] == "node-directory") {
      stray = line["file"] == Node(2) + "/SYSDAT2.DAT" && line["severity"] == "damage";
    }
  }
  EXPECT_TRUE(stray) << r.out;
  // The summary comes after the findings, as the last line.
  const nlohmann::json& summary = lines.back()["summary"];
  EXPECT_EQ(summary["clean"], false);
  EXPECT_GE(summary["damage"].get<int>(), 1);
  // nodes counts the node directories found, nodeCount is what the installation says it has. They
  // differ because node 2 no longer leads to this system directory.
  EXPECT_EQ(summary["nodes"], 1);
  EXPECT_EQ(summary["nodeCount"], 2);
}

TEST_F(Check, AnyBytesInEveryFileGiveFindingsAndNothingIsWritten) {
  Make(2, 2, {"ANN", "BOB"});
  // The list is made once. The rounds below rewrite these files and neither add nor remove any, so
  // it holds to the end.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Bbs())) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  // The seed is fixed, so a failure comes back in the next run with the same bytes.
  std::mt19937 random(11);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::vector<uint8_t>> before;
    // The files are not restored between rounds: each round starts from the bytes the last one
    // left, so the damage piles up.
    for (const std::string& file : files) {
      // Some files kept, some cut or lengthened, some all random bytes; an
      // index keeps its length now and then so that its slots are analysed.
      std::vector<uint8_t> bytes = test::ReadFileBytes(file);
      const int what = int(random() % 4);
      // The new length may be anything from 0 to 299 bytes beyond the old one. The added 300 also
      // keeps the divisor above zero when an earlier round has cut the file to nothing.
      if (what == 1) bytes.resize(random() % (bytes.size() + 300));
      if (what >= 2) {
        // Draws a new value for about one byte in three and keeps the others, so that part of the
        // file's structure remains and the check gets further than its first test.
        for (uint8_t& b : bytes) b = uint8_t(random() % 3 == 0 ? random() : b);
      }
      if (what == 3) bytes.resize(bytes.size() + random() % 100);
      test::WriteFileBytes(file, bytes);
      before.push_back(bytes);
    }
    // The nodes are given outright because a ruined SYSDAT2.DAT could keep a search from finding
    // any.
    const tools::CheckReport report =
        tools::CheckInstallation(System(), {Node(1), Node(2)}, tools::CheckOptions());
    for (const Finding& f : report.findings) {
      EXPECT_FALSE(f.file.empty());
      EXPECT_FALSE(f.message.empty());
    }
    // Without the repair option the check must leave each file as this round wrote it, whatever it
    // found there.
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(test::ReadFileBytes(files[i]), before[i]) << files[i];
    }
  }
  // The program runs on what the last round left. Unlike the calls above it has to find the
  // installation itself, and it may fail in that.
  const test::ProcessResult r = test::RunProgram({KOVRA_CHECK, "--json", Node(1)});
  // Any of clean, damage, not wholly checked, or both; never a crash or a
  // usage error.
  EXPECT_TRUE(r.exitCode == cli::kExitSuccess || r.exitCode == cli::kExitDamage ||
              r.exitCode == cli::kExitFailure ||
              r.exitCode == (cli::kExitDamage | cli::kExitFailure))
      << r.err;
  for (const nlohmann::json& line : test::JsonLines(r.out)) EXPECT_TRUE(line.is_object());
}

// A tree laid out as kovra-backup lays one out: the installation's
// directories in their places below the root, SYSDAT2.DAT copied as it is
// (naming the original), and the manifest at the root.
class BackupCheck : public Check {
 protected:
  // The copy is made byte for byte, so its SYSDAT2.DAT files still name the system directory below
  // Bbs(). The manifest is the one thing that tells the check to stay in the copy.
  void SetUp() override {
    Check::SetUp();
    Make(2, 2, {"ANN", "BOB"});
    std::filesystem::copy(Bbs(), Copy(), std::filesystem::copy_options::recursive);
    tools::BackupManifest manifest;
    manifest.source = Bbs();
    manifest.systemPlace = "system";
    manifest.nodePlaces = {"node1", "node2"};
    WriteManifest(Copy(), manifest);
  }
  static void WriteManifest(const std::string& root, const tools::BackupManifest& m) {
    const std::string text = tools::FormatBackupManifest(m);
    test::WriteFileBytes(root + "/" + tools::kBackupManifestName,
                         std::vector<uint8_t>(text.begin(), text.end()));
  }
};

TEST_F(BackupCheck, ChecksTheCopyAgainstItselfWhateverTheLiveInstallationDoes) {
  // The live installation changes after the copy: damage there is none of
  // the copy's.
  Resize(Mwork("USERS.IDX"), 100);
  // Had the check followed the copy's SYSDAT2.DAT, it would have met the short index in the live
  // installation and ended with the code for damage.
  std::filesystem::remove(Node(2) + "/NODE.DAT");
  const std::string notice = "kovra-check: checking a backup made from " + Bbs() +
                             ": the copy's own system directory " + Copy() +
                             "/system is checked, not the one its SYSDAT2.DAT names\n";
  const test::ProcessResult r = test::RunProgram({KOVRA_CHECK, Copy() + "/node1"});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  // Compares the whole output, so a single finding from the live installation would fail it.
  EXPECT_EQ(r.out, notice + "kovra-check: " + Copy() +
                       "/system: clean; 18 files of 2 nodes checked\n");

  // Damage in the copy is found there, and the live installation's is not.
  Resize(Copy() + "/system/MWORK/ALIAS.IDX", 650);
  // Begins at the copy's other node, which must lead to the same system directory in the copy.
  const test::ProcessResult damaged =
      test::RunProgram({KOVRA_CHECK, "--json", Copy() + "/node2"});
  EXPECT_EQ(damaged.exitCode, cli::kExitDamage) << damaged.err;
  const std::vector<nlohmann::json> lines = test::JsonLines(damaged.out);
  // One finding and the summary. The live installation's short USERS.IDX and its missing NODE.DAT
  // would have added lines.
  ASSERT_EQ(lines.size(), 2u) << damaged.out;
  EXPECT_EQ(lines[0]["file"], Copy() + "/system/MWORK/ALIAS.IDX");
  EXPECT_EQ(lines[0]["kind"], "length");
  EXPECT_EQ(lines[1]["summary"]["backupSource"], Bbs());
  EXPECT_EQ(lines[1]["summary"]["nodes"], 2);

  // With the original gone (a backup taken elsewhere) it is checked all the same.
  std::filesystem::remove_all(Bbs());
  // ALIAS.IDX in the copy is still damaged, so this exit code shows that the check ran to its end;
  // without an installation to check it would be kExitFailure.
  const test::ProcessResult alone = test::RunProgram({KOVRA_CHECK, "-q", Copy() + "/node1"});
  EXPECT_EQ(alone.exitCode, cli::kExitDamage) << alone.err;
  // With the slash the search fits only paths inside the original, not a mention of the original
  // itself.
  EXPECT_EQ(alone.out.find(Bbs() + "/"), std::string::npos) << alone.out;
}

TEST_F(BackupCheck, AManifestMattersOnlyWhereSysdat2LeadsOutOfItsTree) {
  // An installation with a manifest at its root whose SYSDAT2.DAT leads into
  // it is checked as any installation.
  WriteManifest(Bbs(), {"/elsewhere", "system", {"node1"}});
  // This manifest names another source and leaves out node 2. Neither matters, because the node's
  // SYSDAT2.DAT leads to a system directory in the same tree, which is then the one to check.
  tools::Installation site;
  ASSERT_TRUE(tools::FindInstallation(Node(1), {}, &site).ok());
  EXPECT_FALSE(site.IsBackup());
  EXPECT_EQ(site.SystemDirToCheck(), site.storedSystemDir);

  // A backup's --node must lie in the same backup.
  const Status mixed = tools::FindInstallation(Copy() + "/node1", {Node(2)}, &site);
  EXPECT_FALSE(mixed.ok());
  EXPECT_NE(mixed.message().find("lies outside the backup"), std::string::npos)
      << mixed.message();

  // Nor is a place of the manifest that a link leads out of the copy.
  std::filesystem::remove_all(Copy() + "/node2");
  std::filesystem::create_directory_symlink(Node(2), Copy() + "/node2");
  const test::ProcessResult linked = test::RunProgram({KOVRA_CHECK, Copy() + "/node1"});
  // The run ends as a failure, not as damage found, although the node that was typed is in order:
  // the manifest's other places are looked at too before anything is checked.
  EXPECT_EQ(linked.exitCode, cli::kExitFailure) << linked.out;
  EXPECT_NE(linked.err.find("/node2 leads out of the backup"), std::string::npos)
      << linked.err;

  // A manifest that cannot be read is no reason to check the original.
  test::WriteFileBytes(Copy() + "/" + tools::kBackupManifestName, {'x', '\n'});
  const test::ProcessResult r = test::RunProgram({KOVRA_CHECK, Copy() + "/node1"});
  EXPECT_EQ(r.exitCode, cli::kExitFailure) << r.out;
  EXPECT_NE(r.err.find(tools::kBackupManifestName), std::string::npos) << r.err;
  // With no output at all there can be no findings about the original, which the copy's
  // SYSDAT2.DAT still names.
  EXPECT_EQ(r.out, "");
}

// Someone who types the installation's directory, or its system directory, is told which node
// directories to type instead. The check and the lock tool must both say so, on standard error,
// with nothing on standard output.
TEST_F(Check, TheInstallationDirectoryTypedNamesTheNodesThere) {
  Make(2, 2, {});
  test::WriteFileBytes(Bbs() + "/readme.txt", {});  // neither node nor directory
  std::filesystem::create_directory(Bbs() + "/files");
  struct Case {
    const char* tool;
    std::string typed;
    std::string says;
  };
  // The typed path is repeated as it was typed, with its closing slash, while the nodes are named
  // without a doubled one. For an ordinary directory without nodes, the last row, the message goes
  // straight on after saying what is missing, with no list.
  const Case cases[] = {
      {KOVRA_CHECK, Bbs(),
       Bbs() + " is no node directory (it has no SYSDAT2.DAT); the node directories "
               "there are " + Node(1) + ", " + Node(2) + "; the installation cannot be checked"},
      {KOVRA_LOCKS, Bbs() + "/",
       Bbs() + "/ is no node directory (it has no SYSDAT2.DAT); the node directories "
               "there are " + Node(1) + ", " + Node(2)},
      {KOVRA_CHECK, System(),
       System() + " is no node directory (it has no SYSDAT2.DAT; it is a system "
                  "directory); the node directories beside it are " +
           Node(1) + ", " + Node(2)},
      {KOVRA_CHECK, Bbs() + "/files",
       Bbs() + "/files is no node directory (it has no SYSDAT2.DAT); the installation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const test::ProcessResult r = test::RunProgram({c.tool, c.typed});
    EXPECT_EQ(r.exitCode, cli::kExitFailure);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Every tool's exit code, as scripts read fsck's: bits that add up. A tool
// that looks for no damage has 0, kExitFailure and kExitUsage only.
TEST_F(Check, ExitCodesOfEveryToolAddUpAsFsckDoes) {
  struct Case {
    const char* name;
    std::function<void(Check&)> make;
    std::function<std::vector<std::string>(Check&)> argv;  // null: kovra-check PathToNode
    std::vector<std::string> arguments;                    // after PathToNode
    int exitCode;
  };
  // Lives outside the rows because the lock has to last beyond the function that takes it, until
  // the program under test has run.
  std::unique_ptr<test::LockHolder> holder;
  const auto none = [](Check&) {};
  const auto hold = [&](Check& t) {
    holder = std::make_unique<test::LockHolder>(t.Mwork("MCONF.DAT"), 0, 1);
  };
  const auto cutIndex = [](Check& t) { Resize(t.Mwork("USERS.IDX"), 100); };
  // A second copy of ANN's slot right after it: the repair takes it out.
  const auto doubled = [](Check& t) {
    PutSlot(t.Mwork("USERS.IDX"), SlotOf(t.Mwork("USERS.IDX"), "ANN") + 1, "ANN", 1);
  };
  using Argv = std::vector<std::string>;
  // Puts off filling in the paths until the row runs. "@node" at the start of an argument becomes
  // the first node's directory and what follows is kept, so "@node/.." is the installation's own
  // directory; "@copy" must be the whole argument. The list is captured by value, since the
  // function returned here outlives this call.
  const auto run = [](Argv argv) {
    return [argv](Check& t) {
      Argv all;
      for (std::string a : argv) {
        if (a.rfind("@node", 0) == 0) a = t.Node(1) + a.substr(5);
        if (a == "@copy") a = t.Copy();
        all.push_back(a);
      }
      return all;
    };
  };
  const int kSuccess = cli::kExitSuccess, kMended = cli::kExitMended,
            kDamage = cli::kExitDamage, kFailure = cli::kExitFailure,
            kUsage = cli::kExitUsage;
  // Codes joined by | are runs with two outcomes at once, and both bits must be there. A row
  // without a command of its own runs kovra-check on node 1, followed by the row's arguments.
  const Case cases[] = {
      {"clean, notes aside", [](Check& t) { t.Patch(t.Node(1) + "/NODE.DAT", 300, {7}); },
       nullptr, {}, kSuccess},
      {"damage", cutIndex, nullptr, {}, kDamage},
      {"damage, --repair mends all", doubled, nullptr, {"--repair"}, kMended},
      {"damage, --repair mends none", cutIndex, nullptr, {"--repair"}, kDamage},
      {"damage, --repair mends some",
       [&](Check& t) {
         // Two damages, of which the repair can mend one: the second copy goes, but the USERS.SPM
         // of one byte stays as it is. The exit code must tell both.
         doubled(t);
         Resize(t.Mwork("USERS.SPM"), 1);
       },
       nullptr, {"--repair"}, kMended | kDamage},
      {"a file held for the whole wait", hold, nullptr, {}, kFailure},
      {"damage and a file held",
       [&](Check& t) {
         // The short file and the held file are different ones, so the check can report damage in
         // USERS.IDX although it could not read MCONF.DAT.
         cutIndex(t);
         hold(t);
       },
       nullptr, {}, kDamage | kFailure},
      {"no installation", [](Check& t) { std::filesystem::remove_all(t.System()); },
       nullptr, {}, kFailure},
      {"check: a wrong command line", none, nullptr, {"--nodes"}, kUsage},

      {"backup, clean", none, run({KOVRA_BACKUP, "@node", "@copy"}), {}, kSuccess},
      {"backup of damage", cutIndex, run({KOVRA_BACKUP, "@node", "@copy"}), {}, kDamage},
      {"backup into the installation", none, run({KOVRA_BACKUP, "@node", "@node"}), {},
       kFailure},
      {"backup: a wrong command line", none, run({KOVRA_BACKUP, "@node"}), {}, kUsage},
      {"restore",
       [](Check& t) {
         // A restore needs a backup to start from, so this row makes one first. An assertion
         // guards it, so that a failed backup shows as such.
         const Argv backup = {KOVRA_BACKUP, "-q", t.Node(1), t.Copy()};
         ASSERT_EQ(test::RunProgram(backup).exitCode, cli::kExitSuccess);
       },
       run({KOVRA_RESTORE, "-q", "@copy", "@node"}), {}, kSuccess},
      {"restore of no backup", none, run({KOVRA_RESTORE, "@node", "@node"}), {},
       kFailure},
      {"restore: a wrong command line", none, run({KOVRA_RESTORE, "--undo"}), {}, kUsage},
      {"dump", none, run({KOVRA_DUMP, "@node/NODE.DAT"}), {}, kSuccess},
      {"dump of no file", none, run({KOVRA_DUMP, "@node/NONE.DAT"}), {}, kFailure},
      {"dump: a wrong command line", none, run({KOVRA_DUMP, "--records=0", "@node"}), {},
       kUsage},
      {"locks", none, run({KOVRA_LOCKS, "@node"}), {}, kSuccess},
      {"locks of no installation", none, run({KOVRA_LOCKS, "/nonexistent"}), {},
       kFailure},
      {"locks: a wrong command line", none, run({KOVRA_LOCKS}), {}, kUsage},
      {"set", none, run({KOVRA_SET, "-q", "@node", "NODE.DAT", "1", "securityLevel=5"}), {},
       kSuccess},
      {"set of no record", none, run({KOVRA_SET, "@node", "NODE.DAT", "2", "securityLevel=5"}),
       {}, kFailure},
      {"set: a wrong command line", none, run({KOVRA_SET, "@node", "NODE.DAT", "1", "x"}),
       {}, kUsage},
      {"counters", none, run({KOVRA_COUNTERS, "@node", "show", "ANN"}), {}, kSuccess},
      {"counters of no user", none, run({KOVRA_COUNTERS, "@node", "show", "BOB"}), {},
       kFailure},
      {"counters: a wrong command line", none, run({KOVRA_COUNTERS, "@node", "show"}), {},
       kUsage},
      {"mkinstall", none, run({KOVRA_MKINSTALL, "-q", "@copy"}), {}, kSuccess},
      {"mkinstall over an installation", none,
       run({KOVRA_MKINSTALL, "-q", "@node/.."}), {}, kFailure},
      {"mkinstall: a wrong command line", none, run({KOVRA_MKINSTALL}), {}, kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what earlier rows left. A copy that remained would make the next backup fail, as a
    // destination that is not empty is refused.
    for (const char* stale : {"bbs", "copy", "copy.undo"}) {
      std::filesystem::remove_all(dir_ / stale);
    }
    Make(2, 2, {"ANN"});
    c.make(*this);
    Argv argv = c.argv ? c.argv(*this) : Argv{KOVRA_CHECK, Node(1)};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // With no seconds to wait, the rows with a held file fail at once instead of waiting for a
    // lock that is not let go until the program has ended.
    const test::ProcessResult r = test::RunProgram(argv, {{"KOVRA_WAIT_SECONDS", "0"}});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // A header file is no note against an MCONF.DAT that was not read.
    EXPECT_EQ(r.out.find("MCONF.DAT holds"), std::string::npos) << r.out;
    // Lets go of the lock only now that the program has ended, and before the next row makes its
    // files. For rows that took none this does nothing.
    holder.reset();
  }
}

// A listed name is taken as listed: beside the nodes, a directory whose
// name the path rule takes outside the installation (to a node directory of
// it there, damaged) is only noted; in MWORK, a header file under a name the
// library never makes for its conference is noted, not taken for the one it
// makes and then found missing.
TEST_F(Check, ListedNamesAreTakenAsListed) {
  Make(2, 2);
  namespace fs = std::filesystem;
  const std::string outside = dir_ / "outside";
  // To the host this is one directory whose name holds a backslash. Read by the path rule, where a
  // backslash separates, it would be Bbs()/../outside, the directory made beside the installation.
  const std::string decoy = Bbs() + "/..\\outside";
  for (const std::string& dir : {outside, decoy}) {
    fs::create_directories(dir + "/NWORK");
    // Both directories get node 2's SYSDAT2.DAT, which leads to this installation, so by its
    // content each would pass for one of its nodes.
    fs::copy_file(Node(2) + "/SYSDAT2.DAT", dir + "/SYSDAT2.DAT");
    fs::copy_file(Node(2) + "/NODE.DAT", dir + "/NODE.DAT");
  }
  PatchU16(outside + "/NODE.DAT", 159, 99);  // damage, if it were checked
  fs::copy_file(Mwork("M0001.HDR"), Mwork("M00009.HDR"));

  const test::ProcessResult r = test::RunProgram({KOVRA_CHECK, "--json", Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  std::vector<std::string> notes;
  for (const nlohmann::json& line : test::JsonLines(r.out)) {
    if (!line.contains("kind")) continue;
    EXPECT_EQ(line["severity"], "note") << line.dump();
    // A finding with this path would show that the listed name had been taken apart at its
    // backslash.
    EXPECT_EQ(line["file"].get<std::string>().find(outside), std::string::npos)
        << line.dump();
    notes.push_back(line["kind"].get<std::string>() + " " + line["file"].get<std::string>());
  }
  // Sorted, since neither the order of the listing nor that of the findings matters here.
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, std::vector<std::string>({"node-directory " + decoy,
                                             "unreachable " + Mwork("M00009.HDR")}))
      << r.out;
}

// The check's listings reach the platform: one refused is said, never
// passed over as if the directory were empty.
TEST_F(Check, ADirectoryThatCannotBeListedIsSaid) {
  Make(2, 2);
  test::ForwardingPlatform platform;
  // This fault strikes while the installation is being found; listFault, set further down, strikes
  // during the check itself.
  platform.directoryFault = test::Fault::Always(Status::PermissionDenied("Permission denied"));
  tools::Installation site;
  ASSERT_TRUE(tools::FindInstallation(Node(1), {}, &site).ok());
  // The typed node needs no listing and is kept. Node 2 can be learnt of only from the listing
  // that was refused, so its absence must be explained by a note.
  EXPECT_EQ(site.nodeDirs, std::vector<std::string>{Node(1)});
  ASSERT_EQ(site.notes.size(), 2u);  // beside the nodes, and in the system directory
  for (const tools::Installation::Note& note : site.notes) {
    EXPECT_NE(note.reason.find("cannot be listed"), std::string::npos) << note.reason;
  }

  platform.directoryFault = test::Fault();
  platform.listFault = test::Fault::Always(Status::IoError("list: Input/output error"));
  // Both nodes are given by name, so the failing listing is the only trouble in this run.
  const tools::CheckReport report =
      tools::CheckInstallation(System(), {Node(1), Node(2)}, tools::CheckOptions());
  // Shows that the listing did go through the platform. Without this, a check that listed
  // directories by another way would fail below with no hint why.
  EXPECT_GT(platform.listFault.fired, 0);
  bool said = false;
  for (const Finding& f : report.findings) {
    // A directory that could not be read is unchecked, not damaged: nothing is known to be wrong
    // in it. Even so the report must not count as clean.
    said = said || (f.file == System() + "/MWORK" && f.severity == Severity::kUnchecked &&
                    f.message.find("Input/output error") != std::string::npos);
  }
  EXPECT_TRUE(said) << Describe(report);
  EXPECT_FALSE(report.Clean());
}

// Every node has a NODE.DAT: the progress line names the node's directory
// with the file.
TEST(ProgressLabel, NamesTheDirectoryWithTheFile) {
  // The label is the last two parts of the path, split at either kind of separator, which stays as
  // it was written. A closing separator is passed over, and a name with no directory before it
  // stands alone.
  EXPECT_EQ(tools::ProgressLabel("/srv/bbs/node2/NODE.DAT"), "node2/NODE.DAT");
  EXPECT_EQ(tools::ProgressLabel("C:\\BBS\\SYSTEM\\MWORK\\USERS.IDX"), "MWORK\\USERS.IDX");
  EXPECT_EQ(tools::ProgressLabel("NODE.DAT"), "NODE.DAT");
  EXPECT_EQ(tools::ProgressLabel("/node1/"), "node1");
}

// The progress line goes to standard error only where the platform says
// that is a terminal.
TEST_F(Check, ProgressIsShownOnlyOnATerminal) {
  Make(1, 1);
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "a terminal" : "no terminal");
    test::ForwardingPlatform platform;
    platform.terminal = terminal;
    testing::internal::CaptureStderr();
    {
      // The inner block ends the progress line's life before the capture is read, so that what it
      // writes as it goes is caught as well.
      tools::TerminalProgress progress("kovra-check", true);
      tools::CheckOptions options;
      options.progress = progress.Function();
      (void)tools::CheckInstallation(System(), {Node(1)}, options);
    }
    const std::string shown = testing::internal::GetCapturedStderr();
    if (terminal) {
      // The carriage return goes to the start of the line and the sequence after it erases to the
      // line's end, so a shorter label leaves nothing of a longer one behind.
      EXPECT_NE(shown.find("\r\033[Kkovra-check: MWORK/USERS.IDX "), std::string::npos) << shown;
      // Four bytes: the carriage return, the escape byte, the bracket and the K.
      EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");  // cleared at the end
    } else {
      EXPECT_EQ(shown, "");
    }
  }
}

TEST_F(Check, ControlBytesInNamesAndStoredTextReachNoTerminal) {
  // The installation's directory, a copy's source and a stray directory with
  // its SYSDAT2.DAT text, all holding bytes a terminal obeys.
  const std::string evil = "\x1b]0;owned\x07\x1b[2J";
  const std::string bbs = dir_ / ("bbs" + evil);
  // Made directly and not with Make, because this installation does not lie at Bbs().
  test::MakeInstallation(bbs, 2, 2, {"--quiet", "--user", "ANN"});
  const std::string stray = bbs + "/node: " + evil;
  std::filesystem::create_directory(stray);
  // The stray directory's text is also a system directory that leads nowhere, so the check has a
  // finding to report about it and may quote the text.
  std::vector<uint8_t> record(256, 0);
  const std::string text = "C:\\" + evil;
  std::copy(text.begin(), text.end(), record.begin());
  test::WriteFileBytes(stray + "/SYSDAT2.DAT", record);

  const std::string copy = dir_ / "copy";
  std::filesystem::create_directory(copy);
  std::filesystem::copy(bbs + "/system", copy + "/system",
                        std::filesystem::copy_options::recursive);
  std::filesystem::copy(bbs + "/node1", copy + "/node1",
                        std::filesystem::copy_options::recursive);
  // Names only node 1, the one node directory that was copied.
  const std::string manifest =
      tools::FormatBackupManifest({bbs, "system", {"node1"}});
  test::WriteFileBytes(copy + "/" + tools::kBackupManifestName,
                       std::vector<uint8_t>(manifest.begin(), manifest.end()));

  for (const std::string& node : {bbs + "/node1", copy + "/node1"}) {
    SCOPED_TRACE(EscapeControls(node));
    const test::ProcessResult r = test::RunProgram({KOVRA_CHECK, node});
    // The lines the check writes itself (finding lines are FormatFinding's).
    size_t own = 0, naming = 0;
    for (size_t at = 0; at < r.out.size();) {
      // If the last line has no newline, find gives the largest value there is and min brings it
      // down to the end of the text; at then lies beyond the end and the loop stops.
      const size_t end = std::min(r.out.find('\n', at), r.out.size());
      const std::string line = r.out.substr(at, end - at);
      at = end + 1;
      // Keeps the lines that begin with the program's own name; those that begin with a finding's
      // file are left out.
      if (line.rfind("kovra-check: ", 0) != 0) continue;
      ++own;
      EXPECT_TRUE(IsPrintable(line)) << EscapeControls(line);
      // Looks for the installation's name in its escaped form: it must still be shown, not
      // dropped, with the control bytes spelt out.
      if (line.find(EscapeControls(bbs)) != std::string::npos) ++naming;
    }
    // The summary; for the copy the line that names its source before it.
    EXPECT_EQ(own, node == copy + "/node1" ? 2u : 1u) << EscapeControls(r.out);
    // One line in each run. For the installation that is the summary; for the copy it is the line
    // about the source, as the summary there names the copy's own directory.
    EXPECT_EQ(naming, 1u) << EscapeControls(r.out);
  }
  // The stray's finding names its file whole, whatever its name holds.
  const test::ProcessResult json = test::RunProgram({KOVRA_CHECK, "--json", bbs + "/node1"});
  bool named = false;
  for (const nlohmann::json& line : test::JsonLines(json.out)) {
    if (line.contains("kind") && line["kind"] == "node-directory") {
      // JSON escapes control bytes by its own rules, so after parsing the path must equal the real
      // one byte for byte, with no escapes left in it.
      named = line["file"] == stray + "/SYSDAT2.DAT";
    }
  }
  EXPECT_TRUE(named) << EscapeControls(json.out);
}

TEST_F(Check, ASystemDirectoryThatLeadsNowhereSaysWhatTheDriveIs) {
  Make(1, 1, {});
  struct Case {
    const char* drive;  // KOVRA_DRIVE_Q, or null for none
    std::string says;
  };
  // The three rows are a drive that is not set, one set to a relative path that leads nowhere, and
  // one set to a directory that exists but has no NO/SYSTEM below it. The message must tell them
  // apart, since each calls for a different remedy.
  const Case cases[] = {
      {nullptr, "(KOVRA_DRIVE_Q is not set)"},
      {"no/such/place",
       "(KOVRA_DRIVE_Q is set to the relative path no/such/place, which leads nowhere "
       "from the current directory)"},
      {"/", "(KOVRA_DRIVE_Q is set to /)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive ? c.drive : "unset");
    if (c.drive) {
      ::setenv("KOVRA_DRIVE_Q", c.drive, 1);
    } else {
      ::unsetenv("KOVRA_DRIVE_Q");
    }
    std::string host;
    FileId id;
    // Called in this process, so it sees the variable as just set. The error is "not found" in
    // each row, and the whole message is compared.
    const Status s = tools::ResolveSystemDir("Q:\\NO\\SYSTEM", &host, &id);
    EXPECT_TRUE(s.IsNotFound());
    EXPECT_EQ(s.message(), "the system directory Q:\\NO\\SYSTEM does not exist " + c.says);
  }
  ::unsetenv("KOVRA_DRIVE_Q");
}

}  // namespace
}  // namespace kovra
