/*
 * Holds the manifest's text form to two promises: names and entries written by
 * FormatBackupManifest come back equal from ParseBackupManifest, and a text that is malformed or
 * names a place outside the root is refused. The first test goes round twice, with names alone and
 * then with entries, into one output object. The second feeds a table of bad texts, after each of
 * which the output must be as before.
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
  // The literal is split because a hex escape takes every hex digit after it: unsplit, \x1bde
  // would be a single escape.
  manifest.nodePlaces = {"node1", "n\\o\x1b" "de\xff", "."};
  const std::string text = FormatBackupManifest(manifest);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  BackupManifest back;
  ASSERT_TRUE(ParseBackupManifest(text, &back).ok()) << text;
  EXPECT_EQ(back.source, manifest.source);
  EXPECT_EQ(back.systemPlace, manifest.systemPlace);
  EXPECT_EQ(back.nodePlaces, manifest.nodePlaces);
  // Owners, groups and modes, by place, a place with blanks included.
  manifest.systemId = "2049:131074";
  manifest.entries = {{"sys\ntem", true, 01777, 0, 0},
                      {"node1/my file", false, 0640, 65534, 100}};
  ASSERT_TRUE(ParseBackupManifest(FormatBackupManifest(manifest), &back).ok());
  EXPECT_EQ(back.systemId, manifest.systemId);
  ASSERT_EQ(back.entries.size(), 2u);
  const ManifestEntry* file = back.Find("node1/my file");
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->directory);
  EXPECT_EQ(file->mode, 0640u);
  EXPECT_EQ(file->owner, 65534u);
  EXPECT_EQ(file->group, 100u);
  EXPECT_EQ(back.Find("sys\ntem")->mode, 01777u);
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
      "kovra-backup 1\nsystem sys\nnode ..\\x00\n",       // ".." once the NUL ends it
      "kovra-backup 1\nsystem sys\nnode a\\x00b\n",       // a NUL anywhere
      "kovra-backup 1\nsystem sys\nfile 0644 0 0 .\n",     // a file at the root itself
      "kovra-backup 1\nsystem sys\nfile 0644 0 x a\n",     // a malformed owner
      "kovra-backup 1\nsystem sys\nfile 17777 0 0 a\n",    // a mode beyond 07777
      "kovra-backup 1\nsystem sys\ndirectory 0755 0 0 a/..\n",
      "kovra-backup 1\nsystem sys\nsystem-id 12\n",
  };
  for (const char* text : refused) {
    BackupManifest out;
    // None of the texts gives a source, so the marker is lost if the parser clears the output
    // before it has accepted the text.
    out.source = "unchanged";
    EXPECT_FALSE(ParseBackupManifest(text, &out).ok()) << text;
    EXPECT_EQ(out.source, "unchanged");
  }
  BackupManifest out;
  // An unknown key is passed over, and the root itself may be the system place, though no file
  // may.
  EXPECT_TRUE(ParseBackupManifest("kovra-backup 1\nlater-key x\nsystem .\n", &out).ok());
  EXPECT_EQ(out.systemPlace, ".");
}

}  // namespace
}  // namespace kovra::tools
