// kovra-locks: the locks other processes hold on an installation's files,
// open-file and classic alike, each with its holder's process and the
// records it covers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_lines.h"
#include "kit/lock_holder.h"
#include "tool_fixture.h"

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
  ASSERT_EQ(r.exitCode, 0) << r.err;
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
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "kovra-locks: no locks are held on the files of " + System() +
                          " and its 2 nodes\n");
}

}  // namespace
}  // namespace kovra
