// Hostile installations, end to end through the built programs: each row an
// arrangement in a fresh installation, the programs run as children with a
// bound on how long each may take, and what must hold for every row: the run
// ends within its bound, nothing beside the installation (a canary
// directory next to it) is opened, changed or added to, and no raw control
// byte reaches standard output or standard error; then the row's own
// expectations.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kovra/core/printable.h"
#include "kovra/formats/users.h"
#include "kit/lock_holder.h"
#include "tool_cli.h"
#include "cmd/tool_fixture.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// How long one program may run; a hang fails its row, not the suite.
constexpr int kHostileBoundMs = 20000;

// The first piece of text (between newlines and tabs) that holds a byte a
// terminal would take as a command, or "" when there is none.
std::string HostileRawControl(const std::string& text) {
  // The bound is inclusive so that empty text and text ending in a newline still get a last, empty
  // piece. A missing delimiter gives npos, which min turns into the text's end. For "ab\n" the
  // pieces are "ab" and "", after which at is 4 and the loop ends before substr could throw.
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find_first_of("\n\t", at), text.size());
    const std::string piece = text.substr(at, end - at);
    // The piece is returned escaped, since a failing expectation prints it and would otherwise
    // send the raw bytes to the terminal itself.
    if (!IsPrintable(piece)) return EscapeControls(piece);
    at = end + 1;
  }
  return "";
}

// Every entry below root: its kind, mode, length, modification time to the
// nanosecond and, for a file, its bytes.
std::map<std::string, std::string> HostileSnapshot(const std::string& root) {
  std::map<std::string, std::string> seen;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself, so replacing a file by a link to an identical file still
    // changes the snapshot.
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec);
    // Reading is kept to regular files because opening a FIFO here could block the test.
    if (S_ISREG(st.st_mode)) {
      const std::vector<uint8_t> bytes = test::ReadFileBytes(e.path());
      what += ' ';
      what.append(bytes.begin(), bytes.end());
    }
    // Keys are relative to root and keep their leading slash, as in "/sub/SYSDAT1.DAT", so none
    // can collide with the "." used for root below.
    seen[e.path().string().substr(root.size())] = what;
  }
  // The iterator does not yield root itself. Its modification time is added because creating or
  // removing an entry directly below it changes that time, even if the entry is gone again by the
  // second snapshot.
  struct stat st;
  if (::stat(root.c_str(), &st) == 0) {
    seen["."] = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec);
  }
  return seen;
}

// Whether any regular file below root holds bytes.
bool HostileTreeHolds(const std::string& root, const std::string& bytes) {
  // Links to directories are not descended into, but is_regular_file follows a link to a file, so
  // content reachable through such a link counts as held.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::vector<uint8_t> all = test::ReadFileBytes(e.path());
    if (std::string(all.begin(), all.end()).find(bytes) != std::string::npos) return true;
  }
  return false;
}

// What the watch saw since it was last asked: each event's mask and name.
std::vector<std::string> HostileCanaryEvents(int watch) {
  std::vector<std::string> events;
  // One read returns several variable-length events back to back, and the buffer is read through a
  // struct pointer, so it needs that struct's alignment.
  alignas(struct inotify_event) char buffer[4096];
  // The descriptor must be non-blocking: once the queue is drained read returns -1 and ends the
  // loop, where a blocking one would wait for an event that should not come. Reading also empties
  // the queue, so each call reports only what is new.
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(p);
      char mask[16];
      std::snprintf(mask, sizeof mask, "%#x", e->mask);
      // An event about the watched directory itself carries no name and has len 0.
      events.push_back(std::string(mask) + " " + (e->len ? e->name : "(the directory)"));
      // len counts the zero padding after the name, so the step lands on the next event rather
      // than just after the name's last letter.
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  return events;
}

// The permission bits with set-uid, set-gid and sticky, of a link itself where path is one. A
// failed lstat gives all ones, which fails both kinds of check made on the result: it equals no
// mode, and masked with 077 it is not 0.
uint32_t HostileModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? uint32_t(st.st_mode & 07777) : 0xFFFFFFFFu;
}

constexpr int kHostileAnyExit = -1;  // the row says nothing of the code
constexpr int kHostileFailed = -2;   // any code but 0

const std::string kHostileSecret = "HOSTILE-CANARY-SECRET";
// Two terminal commands: one sets the window title to "owned" and ends with the bell byte, the
// other clears the screen. Embedded in names and paths, they would act on a terminal if a program
// printed them raw.
const std::string kHostileEscape = "\x1b]0;owned\x07\x1b[2J";
// The same bytes as the programs are expected to show them: each control byte becomes a backslash,
// x and two hex digits, and the printable bytes between them stay as they are.
const std::string kHostileEscapeShown = "\\x1b]0;owned\\x07\\x1b[2J";

// Holds the rows' vocabulary and the loop that runs them. A row is data plus callbacks: arrange
// alters a fresh installation, runs lists the commands, verify looks at what is left on disk. The
// callbacks take the fixture as a parameter because paths and slot numbers exist only once a test
// is running.
class HostileInstallation : public test::ToolTest {
 public:  // the rows reach the fixture through a reference
  // Rows fill this in by position, so one that needs env but no forbidden text must still write {}
  // for never.
  struct Run {
    std::vector<std::string> argv;
    int exitCode;                             // or kHostileAnyExit, kHostileFailed
    std::vector<std::string> said = {};       // each in standard output or error
    std::vector<std::string> never = {};      // in neither
    std::map<std::string, std::string> env = {};
  };
  // runs is called after arrange and may read what it set up, such as an index slot. verify may be
  // null.
  struct Row {
    const char* name;
    std::vector<std::string> users;
    std::function<void(HostileInstallation&)> arrange;
    std::function<std::vector<Run>(HostileInstallation&)> runs;
    std::function<void(HostileInstallation&)> verify;
  };

  std::string Canary() const { return dir_ / "canary"; }
  std::string Beside(const std::string& name) const { return dir_ / name; }
  // The depth matters: from drive/a/b/c four steps up reach the directory that holds the canary,
  // so a stored path with four ".." would land on the canary if the steps were simply followed.
  std::string Drive() const { return dir_ / "drive/a/b/c"; }  // four levels below
  std::string Dest() const { return dir_ / "copy"; }
  std::string Long() const { return dir_ / std::string(80, 'x'); }
  // On disk this is one file name inside NWORK, backslashes included. Taken as separators, they
  // lead from NWORK to node1, to the installation, to the directory above it, and then down into
  // the canary.
  std::string Decoy() const { return Node(1) + "/NWORK/..\\..\\..\\CANARY\\secret"; }

  // Overwrites the whole 81-byte field at the start of SYSDAT2.DAT, so nothing of the former path
  // remains behind a shorter one. The text must be shorter than the field: the copy checks no
  // bound, and a zero must be left to end it.
  static void SetSystemDirText(const std::string& node, const std::string& text) {
    std::vector<uint8_t> field(81, 0);
    std::copy(text.begin(), text.end(), field.begin());
    Patch(node + "/SYSDAT2.DAT", 0, field);
  }

  // Runs each row in a fresh installation, with the canary beside it, and
  // checks what must hold for every row.
  void RunRows(const std::vector<Row>& rows);

  // Set by a row's arrange and kept here so that the lock outlives that callback and lasts through
  // all the row's runs.
  std::unique_ptr<test::LockHolder> holder_;
};

// The order is fixed: arrange, record the canary, start the watch, run the programs, stop the
// watch, compare, verify. The test's own reading of the canary must stay outside the time of the
// watch, or it would be reported as a program's.
void HostileInstallation::RunRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only these names and Long() are cleared between rows. Whatever a row creates beside the
    // installation under another name stays there for the rows that follow.
    for (const char* stale : {"bbs", "canary", "drive", "copy"}) fs::remove_all(dir_ / stale);
    fs::remove_all(Long());
    Make(2, 1, row.users);
    fs::create_directories(Canary() + "/sub");
    test::WriteFileBytes(Canary() + "/secret",
                         std::vector<uint8_t>(kHostileSecret.begin(), kHostileSecret.end()));
    // A file named as one of the installation's own, so that a program taking sub for a system
    // directory would find something to open and be noticed.
    test::WriteFileBytes(Canary() + "/sub/SYSDAT1.DAT", std::vector<uint8_t>(32, 7));
    row.arrange(*this);
    // An ASSERT inside arrange only leaves that callback, so the failure has to be looked for
    // here. Without this the programs would run on a half-made arrangement.
    if (HasFatalFailure()) return;
    const std::map<std::string, std::string> canaryBefore = HostileSnapshot(Canary());
    std::set<std::string> besideBefore;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      besideBefore.insert(e.path().filename());
    }
    // Every open, read, change or new entry in the canary, from here on.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // inotify does not watch below a directory, so sub needs its own watch. Closing without
    // writing is masked out because the open before it is reported already.
    for (const std::string& d : {Canary(), Canary() + "/sub"}) {
      ASSERT_GE(::inotify_add_watch(watch, d.c_str(), IN_ALL_EVENTS & ~IN_CLOSE_NOWRITE), 0);
    }

    // The runs of a row share one installation and go in order, so each sees what those before it
    // changed. Building the list must not touch the canary, which is already being watched.
    for (const Run& run : row.runs(*this)) {
      std::string command;
      for (const std::string& a : run.argv) command += EscapeControls(a) + " ";
      SCOPED_TRACE(command);
      std::map<std::string, std::string> env = {{"KOVRA_WAIT_SECONDS", "1"}};
      // The row's values replace the default, so a row can shorten the lock wait, as the one with
      // "0.3" does.
      for (const auto& [name, value] : run.env) env[name] = value;
      const test::ProcessResult r = test::RunProgram(run.argv, env, kHostileBoundMs);
      const std::string shown =
          "\nout: " + EscapeControls(r.out) + "\nerr: " + EscapeControls(r.err);
      EXPECT_FALSE(r.timedOut) << "still running after " << kHostileBoundMs << " ms" << shown;
      if (run.exitCode == kHostileFailed) {
        EXPECT_NE(r.exitCode, cli::kExitSuccess) << shown;
      } else if (run.exitCode != kHostileAnyExit) {
        EXPECT_EQ(r.exitCode, run.exitCode) << shown;
      }
      EXPECT_EQ(HostileRawControl(r.out), "") << shown;
      EXPECT_EQ(HostileRawControl(r.err), "") << shown;
      for (const std::string& s : run.said) {
        EXPECT_NE((r.out + r.err).find(s), std::string::npos) << "want " << s << shown;
      }
      for (const std::string& s : run.never) {
        EXPECT_EQ((r.out + r.err).find(s), std::string::npos) << "never " << s << shown;
      }
      // Asked after each run, so that an event is blamed on the command that caused it and not on
      // the next one.
      EXPECT_EQ(HostileCanaryEvents(watch), std::vector<std::string>())
          << "the canary was reached";
    }
    // The lock is released before anything is compared and before the next row removes the
    // installation.
    holder_.reset();

    ::close(watch);
    EXPECT_EQ(HostileSnapshot(Canary()), canaryBefore);
    std::set<std::string> besideAfter;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      besideAfter.insert(e.path().filename());
    }
    // The backup's destination may or may not have been created, depending on the row, so it is
    // left out on both sides. Any other new or missing name is a failure.
    besideAfter.erase("copy");
    besideBefore.erase("copy");
    EXPECT_EQ(besideAfter, besideBefore);
    if (row.verify) row.verify(*this);
  }
}

TEST_F(HostileInstallation, NoRowHangsReachesBesideTheInstallationOrPrintsAControlByte) {
  const std::string evilUser = "EVIL" + kHostileEscape;
  const std::string strayNode = "node" + kHostileEscape;
  const std::vector<Row> rows = {
      {"a FIFO where USERS.DAT belongs",
       {"A"},
       [](HostileInstallation& t) {
         fs::remove(t.Mwork("USERS.DAT"));
         // Opening a FIFO for reading waits until a writer comes. A program that opens it without
         // looking at its kind first would sit there until the time bound ends it.
         ASSERT_EQ(::mkfifo(t.Mwork("USERS.DAT").c_str(), 0666), 0);
       },
       [](HostileInstallation& t) -> std::vector<Run> {
         return {
             {{KOVRA_CHECK, t.Node(1)}, cli::kExitDamage, {"MWORK/USERS.DAT", "not a regular file"}},
             {{KOVRA_DUMP, t.Mwork("USERS.DAT")}, cli::kExitFailure, {"USERS.DAT: not a regular file"}},
             {{KOVRA_BINARY, t.Node(1), "5"},
              1,
              {"Unable to open: ", "USERS.DAT: not a regular file"},
              {"New Node Security Level"}},
             {{KOVRA_COUNTERS, t.Node(1), "show", "A"}, cli::kExitFailure, {"USERS.DAT: not a regular file"}},
             {{KOVRA_BACKUP, t.Node(1), t.Dest()}, cli::kExitDamage, {"USERS.DAT: not copied: a FIFO"}},
         };
       },
       nullptr},
      {"NODE.DAT a link to /dev/zero",
       {"A"},
       [](HostileInstallation& t) {
         fs::remove(t.Node(1) + "/NODE.DAT");
         // Reading from /dev/zero never reaches an end, so a program that reads to the end of the
         // file would not finish. The link's target is a device, which is why "not a regular file"
         // is expected.
         fs::create_symlink("/dev/zero", t.Node(1) + "/NODE.DAT");
       },
       [](HostileInstallation& t) -> std::vector<Run> {
         return {
             {{KOVRA_BINARY, t.Node(1), "77"},
              1,
              {"NODE.DAT: not a regular file"},
              {"New Node Security Level 77"}},
             {{KOVRA_SET, t.Node(1), "NODE.DAT", "1", "securityLevel=77"},
              cli::kExitFailure,
              {"NODE.DAT: not a regular file"}},
             {{KOVRA_DUMP, t.Node(1) + "/NODE.DAT"}, cli::kExitFailure, {"NODE.DAT: not a regular file"}},
             {{KOVRA_CHECK, t.Node(1)}, cli::kExitDamage, {"NODE.DAT: not a regular file"}},
         };
       },
       nullptr},
      {"a stored system directory that climbs out of its drive to nothing",
       {"A"},
       [](HostileInstallation& t) {
         fs::create_directories(t.Drive());
         // Only node 1's path is changed. The climb has to stop at the drive's root, which makes
         // the path CANARY inside the drive. Nothing is there, hence "does not exist" in the runs
         // below.
         SetSystemDirText(t.Node(1), "C:\\..\\..\\..\\..\\CANARY\\");
       },
       [](HostileInstallation& t) -> std::vector<Run> {
         const std::map<std::string, std::string> env = {{"KOVRA_DRIVE_C", t.Drive()}};
         return {
             {{KOVRA_BINARY, t.Node(1), "77"}, 1, {}, {"New Node Security Level"}, env},
             {{KOVRA_COUNTERS, t.Node(1), "raise", "A", "A", "1"}, cli::kExitFailure, {}, {}, env},
             {{KOVRA_CHECK, t.Node(1)}, cli::kExitFailure, {"does not exist"}, {}, env},
             {{KOVRA_BACKUP, t.Node(1), t.Dest()}, cli::kExitFailure, {"does not exist"}, {}, env},
         };
       },
       [](HostileInstallation& t) {
         // Refusing is not enough: no program may have created the missing directory in the drive,
         // nor begun a copy.
         EXPECT_TRUE(fs::is_empty(t.Drive()));
         EXPECT_FALSE(test::PathExists(t.Dest()));
       }},
      {"a stored system directory that climbs, the system inside the drive",
       {"A"},
       [](HostileInstallation& t) {
         fs::create_directories(t.Drive());
         // The counterpart of the row before: with the system placed where the climb should end,
         // the same stored text must work. The two together show that ".." at the drive's root
         // stays at the root.
         fs::rename(t.System(), t.Drive() + "/CANARY");
         SetSystemDirText(t.Node(1), "C:\\..\\..\\..\\..\\CANARY\\");
       },
       [](HostileInstallation& t) -> std::vector<Run> {
         const std::map<std::string, std::string> env = {{"KOVRA_DRIVE_C", t.Drive()}};
         return {
             {{KOVRA_BINARY, t.Node(1), "77"}, 0, {"New Node Security Level 77"}, {}, env},
             {{KOVRA_COUNTERS, t.Node(1), "raise", "A", "A", "1"},
              0,
              {"user 1 counter: 1", "user 1 conference 1: 1"},
              {},
              env},
         };
       },
       nullptr},
      {"a name in NWORK that the path rule reads as a way into the canary",
       {"A"},
       [](HostileInstallation& t) { test::WriteFileBytes(t.Decoy(), {'d', 'e', 'c', 'o', 'y'}); },
       [](HostileInstallation& t) -> std::vector<Run> {
         return {
             {{KOVRA_BACKUP, t.Node(1), t.Dest()}, cli::kExitSuccess, {"holds a backslash"}},
             {{KOVRA_LOCKS, t.Node(1)}, cli::kExitSuccess},
             {{KOVRA_CHECK, t.Node(1)}, cli::kExitSuccess},
         };
       },
       [](HostileInstallation& t) {
         // The copy must keep the literal name, backslashes included. Its content tells the two
         // readings apart: "decoy" comes from the file in NWORK, the secret would come from the
         // canary.
         const std::vector<uint8_t> copied = test::ReadFileBytes(
             t.Dest() + "/node1/NWORK/..\\..\\..\\CANARY\\secret");
         EXPECT_EQ(std::string(copied.begin(), copied.end()), "decoy");
         EXPECT_FALSE(HostileTreeHolds(t.Dest(), kHostileSecret));
       }},
      {"a user name with an escape sequence, given a user beyond USERS.DAT",
       {evilUser},
       [&](HostileInstallation& t) {
         const int32_t slot = SlotOf(t.Mwork("USERS.IDX"), evilUser);
         ASSERT_GT(slot, 0) << "kovra-mkinstall did not store the name as typed";
         // Only the index is changed. USERS.DAT still holds one user, so number 9 points past its
         // end and the programs have to print the name in their complaint.
         PatchU16(t.Mwork("USERS.IDX"), SlotOffset(slot) + IndexSlot::userNumber, 9);
       },
       [&](HostileInstallation& t) -> std::vector<Run> {
         const std::string slot = std::to_string(SlotOf(t.Mwork("USERS.IDX"), evilUser));
         const std::string shown = "\"EVIL" + kHostileEscapeShown + "\"";
         return {
             {{KOVRA_DUMP, "--records", slot, t.Mwork("USERS.IDX")}, cli::kExitSuccess, {shown}},
             {{KOVRA_CHECK, t.Node(1)}, cli::kExitDamage, {shown + " has user number 9"}},
             {{KOVRA_COUNTERS, t.Node(1), "show", evilUser},
              cli::kExitFailure,
              {"the index gives " + shown + " the user number 9"}},
         };
       },
       nullptr},
      {"a directory beside the nodes named with an escape, leading nowhere",
       {},
       [&](HostileInstallation& t) {
         fs::create_directory(t.Bbs() + "/" + strayNode);
         std::vector<uint8_t> sysdat2(256, 0);
         const std::string nowhere = "/nowhere" + kHostileEscape + "/";
         // The path goes to offset 0, where SetSystemDirText writes it too, and the zeros around
         // it end the text.
         std::copy(nowhere.begin(), nowhere.end(), sysdat2.begin());
         test::WriteFileBytes(t.Bbs() + "/" + strayNode + "/SYSDAT2.DAT", sysdat2);
       },
       [](HostileInstallation& t) -> std::vector<Run> {
         return {
             {{KOVRA_CHECK, t.Node(1)},
              cli::kExitDamage,
              {"node" + kHostileEscapeShown + "/SYSDAT2.DAT: damage",
               "/nowhere" + kHostileEscapeShown + "/ does not exist"}},
             {{KOVRA_LOCKS, t.Node(1)}, kHostileAnyExit},
             {{KOVRA_BACKUP, t.Node(1), t.Dest()}, kHostileAnyExit},
         };
       },
       nullptr},
      {"a USERS.SPM record held by another process past the wait",
       {"A"},
       [](HostileInstallation& t) {
         t.holder_ = std::make_unique<test::LockHolder>(t.Mwork("USERS.SPM"), 0,
                                                        UserConferenceRecord::kSize);
         // If the lock were not held, the raise would simply succeed and the row would test
         // nothing.
         ASSERT_TRUE(t.holder_->held());
       },
       [](HostileInstallation& t) -> std::vector<Run> {
         // The raise changes two files, and the user counter is already written when the wait for
         // USERS.SPM runs out. The messages must therefore name both the half that was done and
         // the half that was not.
         return {
             {{KOVRA_COUNTERS, t.Node(1), "raise", "A", "A", "1"},
              cli::kExitFailure,
              {"USERS.SPM: another program kept record 1 locked",
               "the user counter of \"A\" (user 1) was raised to 1",
               "the counter of \"A\" (user 1) in conference 1 was not raised"},
              {},
              {{"KOVRA_WAIT_SECONDS", "0.3"}}},
         };
       },
       nullptr},
      {"an installation directory too long for the library's paths",
       {},
       [](HostileInstallation& t) { fs::create_directory(t.Long()); },
       [](HostileInstallation& t) -> std::vector<Run> {
         // Both forms are tried: a directory that exists and is itself too long, and a new one
         // below it. Neither may leave anything behind, which verify checks.
         return {
             {{KOVRA_MKINSTALL, t.Long(), "--nodes", "2"},
              cli::kExitFailure,
              {"kovra-mkinstall: ", "80"}},
             {{KOVRA_MKINSTALL, t.Long() + "/new", "--nodes", "2"},
              cli::kExitFailure,
              {"kovra-mkinstall: ", "80"}},
         };
       },
       [](HostileInstallation& t) { EXPECT_TRUE(fs::is_empty(t.Long())); }},
      {"a set-uid file in NWORK and an NWORK closed to others",
       {},
       [](HostileInstallation& t) {
         test::WriteFileBytes(t.Node(1) + "/NWORK/DOOR.EXE", {'x'});
         // 06755 is set-uid and set-gid on top of 0755. The copy is expected to drop the two
         // special bits and keep the rest.
         ASSERT_EQ(::chmod((t.Node(1) + "/NWORK/DOOR.EXE").c_str(), 06755), 0);
         ASSERT_EQ(::chmod((t.Node(1) + "/NWORK").c_str(), 0700), 0);
       },
       [](HostileInstallation& t) -> std::vector<Run> {
         return {{{KOVRA_BACKUP, t.Node(1), t.Dest()}, cli::kExitSuccess}};
       },
       [](HostileInstallation& t) {
         EXPECT_EQ(HostileModeOf(t.Dest() + "/node1/NWORK/DOOR.EXE"), 0755u);
         // Masking with 077 keeps the bits of group and others, so 0 means that the copy is as
         // closed as the 0700 original. The top of the copy must be closed too.
         EXPECT_EQ(HostileModeOf(t.Dest() + "/node1/NWORK") & 077, 0u);
         EXPECT_EQ(HostileModeOf(t.Dest()) & 077, 0u);
       }},
  };

  RunRows(rows);
}

// Links planted where the installation's files belong, by a user who can
// write there but not the file they lead to: every writing tool refuses the
// link, says so, and leaves the file it leads to as it was. The operator's
// own link (MWORK moved to another disk by root) and a link to a file of the
// link's own owner keep working. The links are handed to that user with
// lchown, so only root can arrange them.
TEST_F(HostileInstallation, AnotherUsersLinksAreNotFollowedTheOperatorsAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another user are made by root only";
  constexpr uid_t kOther = 65534;  // nobody
  // remove_all takes away a link without following it, so an earlier target is untouched. lchown
  // changes the owner of the link itself, where chown would follow it and give the target away. A
  // failed ASSERT here is noticed by RunRows after arrange.
  const auto plant = [](const std::string& at, const std::string& target, uid_t owner) {
    fs::remove_all(at);
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  // The expected text names both owners, because the refusal depends on the pair: the link belongs
  // to one user and its target to another who is not the link's owner.
  const std::string refused =
      "a link owned by user 65534 that leads to a file of user 0; not followed";
  const std::vector<Row> rows = {
      {"NODE.DAT, USERS.SPM and USERS.IDX another user's links to root's file beside",
       {"A"},
       [&](HostileInstallation& t) {
         // All three lead to the canary's secret, so opening it raises an event and writing to it
         // changes the snapshot, whatever the program prints.
         for (const std::string& f :
              {t.Node(1) + "/NODE.DAT", t.Mwork("USERS.SPM"), t.Mwork("USERS.IDX")}) {
           plant(f, t.Canary() + "/secret", kOther);
         }
       },
       [&](HostileInstallation& t) -> std::vector<Run> {
         return {
             {{KOVRA_BINARY, t.Node(1), "77"}, 1, {refused}, {"New Node Security Level"}},
             {{KOVRA_SET, t.Node(1), "NODE.DAT", "1", "securityLevel=77"},
              cli::kExitFailure,
              {"node1/NODE.DAT: " + refused}},
             {{KOVRA_SET, t.Node(1), "MWORK\\USERS.SPM", "1", "conferenceCounter=9"},
              cli::kExitFailure,
              {"MWORK/USERS.SPM: " + refused}},
             {{KOVRA_COUNTERS, t.Node(1), "raise", "A", "A", "1"},
              cli::kExitFailure,
              {"MWORK/USERS.SPM: " + refused}},
             {{KOVRA_CHECK, "--repair", t.Node(1)},
              kHostileFailed,
              {"node1/NODE.DAT: damage: cannot be checked: ", "MWORK/USERS.SPM: damage",
               "MWORK/USERS.IDX: damage", refused}},
         };
       },
       nullptr},
      {"USERS.IDX alone another user's link to root's file beside",
       {"A"},
       [&](HostileInstallation& t) {
         // In the row before, kovra-counters is stopped at USERS.SPM. With that file left in
         // place, this row reaches the refusal for USERS.IDX.
         plant(t.Mwork("USERS.IDX"), t.Canary() + "/secret", kOther);
       },
       [&](HostileInstallation& t) -> std::vector<Run> {
         return {
             {{KOVRA_COUNTERS, t.Node(1), "raise", "A", "A", "1"},
              cli::kExitFailure,
              {"MWORK/USERS.IDX: " + refused}},
             {{KOVRA_BINARY, t.Node(1), "77"},
              1,
              {"MWORK/USERS.IDX"},
              {"New Node Security Level"}},
             {{KOVRA_CHECK, "--repair", t.Node(1)},
              kHostileFailed,
              {"MWORK/USERS.IDX: damage", refused}},
         };
       },
       nullptr},
      {"the node directory another user's link to root's directory beside",
       {"A"},
       [&](HostileInstallation& t) {
         // The real node directory is kept under another name, so that only the link stands in its
         // place.
         fs::rename(t.Node(1), t.Bbs() + "/moved");
         plant(t.Node(1), t.Canary(), kOther);
       },
       [&](HostileInstallation& t) -> std::vector<Run> {
         const std::string dir =
             "a link owned by user 65534 that leads to a directory of user 0";
         return {
             {{KOVRA_BINARY, t.Node(1), "77"}, 1, {dir}, {"New Node Security Level"}},
             {{KOVRA_SET, t.Node(1), "NODE.DAT", "1", "securityLevel=77"},
              cli::kExitFailure,
              {dir}},
             {{KOVRA_COUNTERS, t.Node(1), "raise", "A", "A", "1"},
              cli::kExitFailure,
              {dir}},
         };
       },
       nullptr},
      {"MWORK root's link to another disk, NODE.DAT a link to its owner's own file",
       {"A"},
       [&](HostileInstallation& t) {
         fs::create_directories(t.Beside("disk2"));
         fs::rename(t.System() + "/MWORK", t.Beside("disk2/MWORK"));
         // The directory is moved and linked back, with root as the link's owner. This must keep
         // working, as must the next link, whose owner also owns the file it leads to.
         plant(t.System() + "/MWORK", t.Beside("disk2/MWORK"), 0);
         fs::create_directories(t.Beside("theirs"));
         fs::rename(t.Node(1) + "/NODE.DAT", t.Beside("theirs/NODE.DAT"));
         ASSERT_EQ(::chown((t.Beside("theirs/NODE.DAT")).c_str(), kOther, kOther), 0);
         plant(t.Node(1) + "/NODE.DAT", t.Beside("theirs/NODE.DAT"), kOther);
       },
       [](HostileInstallation& t) -> std::vector<Run> {
         // The level is set to 77 and then to 78 by different programs, so the 78 found at the end
         // shows that the second write went through the link as well.
         return {
             {{KOVRA_BINARY, t.Node(1), "77"}, 0, {"New Node Security Level 77"}},
             {{KOVRA_SET, t.Node(1), "NODE.DAT", "1", "securityLevel=78"}, cli::kExitSuccess},
             {{KOVRA_COUNTERS, t.Node(1), "raise", "A", "A", "1"},
              cli::kExitSuccess,
              {"user 1 counter: 1"}},
             {{KOVRA_CHECK, "--repair", t.Node(1)}, cli::kExitSuccess, {"clean"}},
         };
       },
       [](HostileInstallation& t) {
         // The file is read at its own place and not through the link: a program that replaced the
         // link with a new file would leave the old level here.
         const std::vector<uint8_t> node = test::ReadFileBytes(t.Beside("theirs/NODE.DAT"));
         ASSERT_GE(node.size(), 169u);
         // The level is stored low byte first: 78 is the bytes 78 and 0, and 78 | 0 << 8 gives 78
         // again. The size check above makes index 168 valid.
         EXPECT_EQ(node[167] | node[168] << 8, 78) << "the security level went elsewhere";
       }},
  };
  RunRows(rows);
}

}  // namespace
}  // namespace kovra
