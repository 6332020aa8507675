/*
 * Checks the manifest's text form from both sides: what the formatter writes must parse back to
 * equal fields, and malformed texts or places outside the root must be refused.
 */
#include "tools/backup_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra::tools {
namespace {

TEST(BackupManifest, AnyNameReadsBackAsItWas) {
  BackupManifest manifest;
  manifest.source = "/srv/bbs \"main\"";
  manifest.systemPlace = "sys\ntem";
  // The literal is split after \x1b because a hex escape takes in all the hex digits that follow,
  // and d and e are two of them.
  manifest.nodePlaces = {"node1", "n\\o\x1b" "de\xff", "."};
  const std::string text = FormatBackupManifest(manifest);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  BackupManifest back;
  ASSERT_TRUE(ParseBackupManifest(text, &back).ok()) << text;
  EXPECT_EQ(back.source, manifest.source);
  EXPECT_EQ(back.systemPlace, manifest.systemPlace);
  EXPECT_EQ(back.nodePlaces, manifest.nodePlaces);
}

TEST(BackupManifest, RefusesWhatIsNoManifestOrLeavesTheRoot) {
  const char* refused[] = {
      "",
      "kovra-backup 2\nsystem sys\n",
      "something else\nsystem sys\n",
      "kovra-backup 1\nnode node1\n",              // no system directory
      "kovra-backup 1\nsystem ../etc\n",
      "kovra-backup 1\nsystem /etc\n",
      "kovra-backup 1\nsystem sys\nnode a/../../b\n",
      "kovra-backup 1\nsystem sys//x\n",
      "kovra-backup 1\nsystem \\x2e\\x2e\n",        // ".." spelt as escapes
      "kovra-backup 1\nsystem sys\\q\n",
  };
  for (const char* text : refused) {
    BackupManifest out;
    // A marker set beforehand shows that a refused text leaves the caller's manifest as it was.
    out.source = "unchanged";
    EXPECT_FALSE(ParseBackupManifest(text, &out).ok()) << text;
    EXPECT_EQ(out.source, "unchanged");
  }
  BackupManifest out;
  // An unknown key is passed over, and a single dot is a valid place.
  EXPECT_TRUE(ParseBackupManifest("kovra-backup 1\nlater-key x\nsystem .\n", &out).ok());
  EXPECT_EQ(out.systemPlace, ".");
}

}  // namespace
}  // namespace kovra::tools
