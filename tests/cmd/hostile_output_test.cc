// Names, texts, paths and program names that hold terminal commands, through
// every program that prints them: nothing reaches standard output or
// standard error raw, and each shows up in its escaped form.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kovra/core/fatal.h"
#include "kovra/core/printable.h"
#include "kit/lock_holder.h"
#include "tools/json_writer.h"
#include "tool_cli.h"
#include "cmd/tool_fixture.h"

namespace kovra {
namespace {

using test::ProcessResult;
using test::RunProgram;

// The first line of text that holds a byte a terminal would take as a
// command (a newline only ends lines), or "" when there is none.
std::string RawControlLine(const std::string& text) {
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (!IsPrintable(line)) return line;
    at = end + 1;
  }
  return "";
}

// A process that has named itself `name` (any process may, with prctl) and
// holds a shared open-file lock on [offset, offset + length) of path, which
// it opened for reading only: all that a user who may read the file needs.
class NamedHolder {
 public:
  NamedHolder(const std::string& path, const std::string& name, int64_t offset,
              int64_t length) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = test::ForkChild([&] {
      ::close(ready[0]);
      ::close(release_[1]);
      ::prctl(PR_SET_NAME, name.c_str());
      const int fd = ::open(path.c_str(), O_RDONLY);
      const char held = fd >= 0 && test::SetOfdLock(fd, F_RDLCK, offset, length);
      if (::write(ready[1], &held, 1) != 1) return 2;
      char ignored;
      return ::read(release_[0], &ignored, 1) >= 0 ? 0 : 3;
    });
    ::close(ready[1]);
    ::close(release_[0]);
    char held = 0;
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 1) << "the holder did not get its lock";
    ::close(ready[0]);
  }
  ~NamedHolder() {
    ::close(release_[1]);
    EXPECT_EQ(test::WaitChild(pid_), 0);
  }
  NamedHolder(const NamedHolder&) = delete;
  NamedHolder& operator=(const NamedHolder&) = delete;
  int pid() const { return pid_; }

 private:
  int release_[2] = {-1, -1};
  int pid_ = -1;
};

// An escape sequence that sets the window title, rings the bell and clears
// the screen; and one with an 8-bit control (CSI, U+009B) in UTF-8, as a
// program name may hold.
const std::string kEvil = "\x1b]0;owned\x07\x1b[2J";
const std::string kEvilShown = "\\x1b]0;owned\\x07\\x1b[2J";
const std::string kProgram = "\x1b[2J\xc2\x9b" "6n";
const std::string kProgramShown = "\\x1b[2J\\xc2\\x9b6n";
// The right-to-left override (U+202E) in UTF-8: not a control, but it shows
// what follows it reversed.
const std::string kOverride = "\xe2\x80\xae";
const std::string kOverrideShown = "\\xe2\\x80\\xae";

class HostileOutput : public test::ToolTest {};

TEST_F(HostileOutput, NoProgramPrintsAControlByteFromANamePathOrTextRaw) {
  Make(2, 1, {"JOE"});
  // A user name in the index, with a user number beyond USERS.DAT, so the
  // check names it.
  const int32_t slot = 100;
  PutSlot(Mwork("USERS.IDX"), slot, "EVIL" + kEvil, 9);
  // A directory beside the nodes, named with an escape, whose SYSDAT2.DAT
  // names a system directory that holds one too and does not exist.
  const std::string stray = Bbs() + "/node" + kEvil;
  std::filesystem::create_directory(stray);
  std::vector<uint8_t> sysdat2(256, 0);
  const std::string nowhere = "/nowhere" + kEvil + "/";
  std::copy(nowhere.begin(), nowhere.end(), sysdat2.begin());
  test::WriteFileBytes(stray + "/SYSDAT2.DAT", sysdat2);
  // Another such directory named with a right-to-left override, whose
  // SYSDAT2.DAT stores those three bytes too: there they are code page 437.
  const std::string reversed = Bbs() + "/node" + kOverride + "TAD";
  std::filesystem::create_directory(reversed);
  std::vector<uint8_t> sysdat2Reversed(256, 0);
  const std::string nowhereReversed = "/nowhere" + kOverride + "/";
  std::copy(nowhereReversed.begin(), nowhereReversed.end(), sysdat2Reversed.begin());
  test::WriteFileBytes(reversed + "/SYSDAT2.DAT", sysdat2Reversed);
  // A program that named itself with escapes holds record 1 of a NODE.DAT,
  // and one named with the override holds the other node's.
  const NamedHolder holder(Node(2) + "/NODE.DAT", kProgram, 0, 4096);
  const NamedHolder reversedHolder(Node(1) + "/NODE.DAT", "ab" + kOverride + "cd", 0, 4096);
  const std::string missing = dir_ / ("none" + kEvil);
  const std::map<std::string, std::string> noWait = {{"KOVRA_WAIT_SECONDS", "0"}};

  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> shown;  // each in standard output or error
    int exitCode;                    // -1: any
  };
  const Case cases[] = {
      // The user name, decoded, in text and in JSON.
      {{KOVRA_DUMP, "--records", std::to_string(slot), Mwork("USERS.IDX")},
       {"\"EVIL" + kEvilShown + "\""},
       cli::kExitSuccess},
      {{KOVRA_DUMP, "--json", "--records", std::to_string(slot), Mwork("USERS.IDX")},
       {"EVIL\\u001b]0;owned\\u0007\\u001b[2J"},
       cli::kExitSuccess},
      // The user name and the stray directory with its stored text in the
      // check's findings.
      {{KOVRA_CHECK, Node(1)}, {"EVIL" + kEvilShown, "node" + kEvilShown}, cli::kExitDamage},
      // The directory's name as the host has it, escaped; the stored text
      // decoded from code page 437 (0xE2 0x80 0xAE are "\u0393\u00c7\u00ab").
      {{KOVRA_CHECK, Node(1)},
       {"node" + kOverrideShown + "TAD/SYSDAT2.DAT: damage",
        "/nowhere\xce\x93\xc3\x87\xc2\xab/ does not exist"},
       cli::kExitDamage},
      // The holder's program name in the list of locks and in the wait
      // notice of the command.
      {{KOVRA_LOCKS, Node(1)}, {"(" + kProgramShown + ")"}, cli::kExitSuccess},
      {{KOVRA_LOCKS, "--json", Node(1)}, {"\"program\":\"\\u001b[2J\\u009b6n\""},
       cli::kExitSuccess},
      {{KOVRA_BINARY, Node(2), "5"}, {"(" + kProgramShown + ")"}, 1},
      {{KOVRA_LOCKS, Node(1)}, {"(ab" + kOverrideShown + "cd)"}, cli::kExitSuccess},
      {{KOVRA_LOCKS, "--json", Node(1)}, {"\"program\":\"ab\\u202ecd\""}, cli::kExitSuccess},
      {{KOVRA_BINARY, Node(1), "5"}, {"(ab" + kOverrideShown + "cd)"}, 1},
      // Paths the user typed, in failures and in a usage error.
      {{KOVRA_DUMP, missing}, {"none" + kEvilShown + ": No such file or directory"},
       cli::kExitFailure},
      {{KOVRA_LOCKS, missing}, {"none" + kEvilShown}, cli::kExitFailure},
      {{KOVRA_BINARY, missing, "5"}, {"File not found: " + (dir_ / ("none" + kEvilShown)) + "/SYSDAT2.DAT"}, 1},
      {{KOVRA_DUMP, "--records", kEvil, Mwork("USERS.IDX")}, {"\"" + kEvilShown + "\""},
       cli::kExitUsage},
      // The stored system directory, upper-cased by the library, in
      // FatalError's report.
      {{KOVRA_BINARY, stray, "5"}, {"Unable to open: /NOWHERE\\x1b]0;OWNED\\x07\\x1b[2J/"}, 1},
      // The destination of a backup in its summary.
      {{KOVRA_BACKUP, Node(1), dir_ / ("copy" + kEvil)}, {"copy" + kEvilShown}, -1},
  };
  for (const Case& c : cases) {
    std::string command;
    for (const std::string& a : c.argv) command += EscapeControls(a) + " ";
    SCOPED_TRACE(command);
    const ProcessResult r = RunProgram(c.argv, noWait);
    if (c.exitCode >= 0) {
      EXPECT_EQ(r.exitCode, c.exitCode);
    }
    EXPECT_EQ(RawControlLine(r.out), "") << EscapeControls(r.out);
    EXPECT_EQ(RawControlLine(r.err), "") << EscapeControls(r.err);
    for (const std::string& shown : c.shown) {
      EXPECT_NE((r.out + r.err).find(shown), std::string::npos)
          << "want " << shown << "\nout: " << EscapeControls(r.out)
          << "\nerr: " << EscapeControls(r.err);
    }
  }
}

// A format character in JSON is written as its escape (two for one beyond
// U+FFFF), which a JSON reader turns back into the same character.
TEST(HostileJson, FormatCharactersAreEscapedAndReadBackAsThemselves) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"ab" + kOverride + "cd", "\"ab\\u202ecd\""},
      {"\xef\xbb\xbfx", "\"\\ufeffx\""},
      {"\xf3\xa0\x80\x81", "\"\\udb40\\udc01\""},  // U+E0001
      {"\xc3\x85sa", "\"\xc3\x85sa\""},                // Åsa stays
  };
  for (const Case& c : cases) {
    const std::string quoted = tools::JsonQuote(c.text);
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_EQ(nlohmann::json::parse(quoted).get<std::string>(), c.text) << quoted;
  }
}

// FatalError's default reporter, in a child (it ends the program): the
// format's text as it is, its newline included, every argument escaped.
TEST_F(HostileOutput, TheFatalErrorReporterEscapesItsArgumentsOnly) {
  const std::string out = dir_ / "out", err = dir_ / "err";
  const int code = test::WaitChild(test::ForkChild([&] {
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
      return 9;
    FatalDetail reason("open /X\x1b[2J: No such file");
    errno = ENOENT;
    DefaultFatalError("Unable to %s record %ld of %s: %d%% %5.2s|%-4c|%m\n", "read", 7L,
                      "/BBS\x1b]0;X\x07\\NODE.DAT", -3, "\x9b\x9bxyz", '\x1b');
  }));
  EXPECT_EQ(code, 1);
  const std::vector<uint8_t> printed = test::ReadFileBytes(out);
  EXPECT_EQ(std::string(printed.begin(), printed.end()),
            "Unable to read record 7 of /BBS\\x1b]0;X\\x07\\NODE.DAT: -3%    \\x9b\\x9b|"
            "\\x1b   |No such file or directory\n");
  const std::vector<uint8_t> reason = test::ReadFileBytes(err);
  EXPECT_EQ(std::string(reason.begin(), reason.end()),
            "\n(open /X\\x1b[2J: No such file)\n");

  // A message past the buffer is cut at 1023 bytes, never inside a
  // character.
  std::string longPath;
  for (int i = 0; i < 600; ++i) longPath += "\xc3\xa9";  // é
  EXPECT_EQ(test::WaitChild(test::ForkChild([&] {
              if (!std::freopen(out.c_str(), "w", stdout)) return 9;
              DefaultFatalError("Unable to open: %s", longPath.c_str());
            })),
            1);
  const std::vector<uint8_t> cut = test::ReadFileBytes(out);
  const std::string shown(cut.begin(), cut.end());
  EXPECT_EQ(shown, "Unable to open: " + longPath.substr(0, 1006));  // 503 of them
  EXPECT_TRUE(IsPrintable(shown));
}

}  // namespace
}  // namespace kovra
