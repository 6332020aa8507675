// kovra-locks: the locks other processes hold on an installation's files,
// open-file and classic alike, each with its holder's process and the
// records it covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cmd/json_lines.h"
#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "tool_cli.h"
#include "cmd/tool_fixture.h"
#include "tools/locks.h"

namespace kovra {
namespace {

using nlohmann::json;

class Locks : public test::ToolTest {};

TEST_F(Locks, ShowsEachHolderWithItsProcessAndRecords) {
  Make(2, 1);
  // A node's record held as the library holds it, and three index slots held
  // as another program might, with a classic lock.
  test::LockHolder node(Node(2) + "/NODE.DAT", 0, 4096);
  test::LockHolder slots(Mwork("USERS.IDX"), 2 * 65, 3 * 65, test::LockHolder::kClassic);
  ASSERT_TRUE(node.held() && slots.held());

  const test::ProcessResult r = test::RunProgram({KOVRA_LOCKS, "--json", Node(1)});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  const std::vector<json> lines = test::JsonLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  struct Want {
    std::string file;
    int pid;
    const char* kind;
    int first, last;
    const char* unit;
  };
  const Want wants[] = {{Mwork("USERS.IDX"), slots.pid(), "classic", 3, 5, "slot"},
                        {Node(2) + "/NODE.DAT", node.pid(), "open-file", 1, 1, "record"}};
  for (const Want& want : wants) {
    SCOPED_TRACE(want.file);
    bool seen = false;
    for (const json& lock : lines) {
      if (lock["file"] != want.file) continue;
      seen = true;
      EXPECT_EQ(lock["pid"], want.pid);
      EXPECT_FALSE(lock["program"].is_null());
      EXPECT_EQ(lock["kind"], want.kind);
      EXPECT_EQ(lock["mode"], "exclusive");
      EXPECT_EQ(lock["unit"], want.unit);
      EXPECT_EQ(lock["firstRecord"], want.first);
      EXPECT_EQ(lock["lastRecord"], want.last);
    }
    EXPECT_TRUE(seen) << r.out;
  }

  const test::ProcessResult text = test::RunProgram({KOVRA_LOCKS, Node(1)});
  EXPECT_NE(text.out.find(Node(2) + "/NODE.DAT: record 1, exclusive, held by process " +
                          std::to_string(node.pid()) + " ("),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(Mwork("USERS.IDX") + ": slots 3 to 5, exclusive"),
            std::string::npos)
      << text.out;

  // The later holder first: its process inherited the earlier one's pipe.
  slots.Release();
  node.Release();
  const test::ProcessResult none = test::RunProgram({KOVRA_LOCKS, Node(1)});
  EXPECT_EQ(none.exitCode, cli::kExitSuccess);
  EXPECT_EQ(none.out, "kovra-locks: no locks are held on the files of " + System() +
                          " and its 2 nodes\n");
}

// Every file by its absolute path, however the node directory was typed:
// the system's files are absolute as SYSDAT2.DAT stores them, and a node's
// must read the same.
TEST_F(Locks, FilesAreNamedAbsoluteWhateverTheTypedPath) {
  Make(2, 1);
  test::LockHolder node(Node(1) + "/NODE.DAT", 0, 4096);
  test::LockHolder slots(Mwork("USERS.IDX"), 0, 65);
  ASSERT_TRUE(node.held() && slots.held());
  // A ".." is kept: a link on the way may lead elsewhere.
  const std::pair<const char*, std::string> cases[] = {
      {"bbs/node1", Node(1)},
      {"./bbs/node1/", Node(1)},
      {"bbs//node1", Node(1)},
      {"bbs/node2/../node1", Bbs() + "/node2/../node1"}};
  for (const auto& [typed, shown] : cases) {
    SCOPED_TRACE(typed);
    const test::ProcessResult r = test::RunProgram(
        {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path(), KOVRA_LOCKS, "--json", typed});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> files;
    for (const json& lock : test::JsonLines(r.out)) files.push_back(lock["file"]);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{shown + "/NODE.DAT", Mwork("USERS.IDX")}))
        << r.out;
  }
}

// Names are taken as they are listed. A door program's file in NWORK named
// ..\..\..\x is that file, not the x outside the installation that the path
// rule would make of the name; and a directory beside the nodes whose name
// the rule takes outside is no node of the installation, only a note.
TEST_F(Locks, ListedNamesAreNeverFollowedOutsideTheInstallation) {
  Make(2, 1);
  namespace fs = std::filesystem;
  const std::string decoy = Node(1) + "/NWORK/..\\..\\..\\x";
  const std::string outside = dir_ / "x";
  const std::string outsideNode = dir_ / "outside";
  const std::string decoyNode = Bbs() + "/..\\outside";
  test::WriteFileBytes(decoy, std::vector<uint8_t>(256, 0));
  test::WriteFileBytes(outside, std::vector<uint8_t>(256, 0));
  for (const std::string& dir : {outsideNode, decoyNode}) {
    fs::create_directories(dir + "/NWORK");
    fs::copy_file(Node(2) + "/SYSDAT2.DAT", dir + "/SYSDAT2.DAT");
    fs::copy_file(Node(2) + "/NODE.DAT", dir + "/NODE.DAT");
  }
  test::LockHolder inNwork(decoy, 0, 16);
  test::LockHolder far(outside, 0, 16);
  test::LockHolder farNode(outsideNode + "/NODE.DAT", 0, 16);
  ASSERT_TRUE(inNwork.held() && far.held() && farNode.held());

  const test::ProcessResult r = test::RunProgram({KOVRA_LOCKS, "--json", Node(1)});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  const std::vector<json> lines = test::JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["file"], decoy);
  EXPECT_EQ(lines[0]["pid"], inNwork.pid());
  EXPECT_NE(r.err.find("kovra-locks: note: " + decoyNode + ": its name holds a backslash"),
            std::string::npos)
      << r.err;
}

// What cannot be listed is said, never taken for "no locks".
TEST_F(Locks, ADirectoryThatCannotBeListedIsReported) {
  Make(1, 1);
  test::LockHolder held(Mwork("USERS.DAT"), 0, 16);
  tools::Installation site;
  ASSERT_TRUE(tools::FindInstallation(Node(1), {}, &site).ok());
  test::ForwardingPlatform platform;
  // The system directory is listed first, MWORK second.
  platform.listFault = test::Fault::Once(2, Status::PermissionDenied("list: Permission denied"));
  std::vector<tools::HeldLock> locks;
  std::vector<tools::Installation::Note> unlisted;
  ASSERT_TRUE(tools::ListInstallationLocks(site, &locks, &unlisted).ok());
  EXPECT_EQ(platform.listFault.fired, 1);
  EXPECT_TRUE(locks.empty());
  ASSERT_EQ(unlisted.size(), 1u);
  EXPECT_EQ(unlisted[0].file, System() + "/MWORK");
  EXPECT_NE(unlisted[0].reason.find("Permission denied"), std::string::npos);

  ASSERT_TRUE(tools::ListInstallationLocks(site, &locks, &unlisted).ok());
  EXPECT_TRUE(unlisted.empty());
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].file, Mwork("USERS.DAT"));
  EXPECT_GT(platform.listings, 2);
}

}  // namespace
}  // namespace kovra
