/*
 * Runs one table of joins through both the unbounded and the sized form of MakePath, then tries
 * the sized form at the exact edge of its buffer.
 */
#include <gtest/gtest.h>

#include <string>

#include "kovra/core/share.h"

namespace kovra {
namespace {

TEST(MakePath, JoinsWithExactlyOneBackslash) {
  // An empty directory still gets the backslash, and percent signs must come through as plain
  // text, not as a format.
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"C:\\BBS", "SYSDAT1.DAT", "C:\\BBS\\SYSDAT1.DAT"},
      {"C:\\BBS\\", "SYSDAT1.DAT", "C:\\BBS\\SYSDAT1.DAT"},
      {"", "NODE.DAT", "\\NODE.DAT"},
      {"\\", "NODE.DAT", "\\NODE.DAT"},
      {"D:", "MWORK\\USERS.DAT", "D:\\MWORK\\USERS.DAT"},
      {"C:\\100%\\%s", "X", "C:\\100%\\%s\\X"},
      {"/home/sysop/bbs", "NODE.DAT", "/home/sysop/bbs\\NODE.DAT"},
  };
  for (const Case& c : cases) {
    char out[128];
    EXPECT_EQ(MakePath(out, c.dir, c.name), out);
    EXPECT_STREQ(out, c.joined) << c.dir;
    char bounded[128];
    EXPECT_EQ(MakePath(bounded, sizeof bounded, c.dir, c.name), bounded);
    EXPECT_STREQ(bounded, c.joined);
  }
}

TEST(MakePath, BoundedFormRefusesWhatDoesNotFit) {
  char out[12];
  // "C:\BBS\A.DAT" is 12 characters: one more than the buffer leaves for them.
  EXPECT_EQ(MakePath(out, sizeof out, "C:\\BBS", "A.DAT"), nullptr);
  // A refusal leaves an empty string, not a cut-off path.
  EXPECT_STREQ(out, "");
  // Eleven characters and the terminator fill all 12 bytes.
  EXPECT_EQ(MakePath(out, sizeof out, "C:\\BBS", "A.DA"), out);
  EXPECT_STREQ(out, "C:\\BBS\\A.DA");
}

}  // namespace
}  // namespace kovra
