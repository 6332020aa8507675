// The manifest a backup leaves at the root of its tree: what made the tree,
// from where, and where in it the system directory and the node directories
// lie. kovra-check reads it to check a backup against the copy's own system
// directory (a copied SYSDAT2.DAT still names the original), and
// kovra-restore to know what goes back where.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kovra/core/status.h"

namespace kovra::tools {

inline constexpr const char* kBackupManifestName = "kovra-backup.manifest";
inline constexpr int kBackupManifestVersion = 1;

// What a file or directory of the installation was when it was copied: its
// permission bits (with the set-id and sticky bits) and its owner's and
// group's numbers.
struct ManifestEntry {
  std::string place;  // below the root
  bool directory = false;
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
};

struct BackupManifest {
  std::string source;                // host path of the directory the tree was copied from
  std::string systemPlace;           // the system directory's place below the root
  std::vector<std::string> nodePlaces;  // each node directory's place below the root
  // The identity of the system directory copied ("DEVICE:INODE"), which
  // tells one installation from another (restore.h); "" when not recorded.
  std::string systemId = {};
  std::vector<ManifestEntry> entries = {};  // in the order written
  // The entry of place, or null.
  const ManifestEntry* Find(const std::string& place) const;
};

// The manifest's text, the file kBackupManifestName at the root of the
// backup, in lines:
//
//   kovra-backup 1
//   source /srv/bbs
//   system system
//   node node1
//   node node2
//   system-id 2049:131074
//   directory 0755 0 0 system
//   file 0640 0 100 system/SYSDAT1.DAT
//
// The first line names the format and its version. Every other line is a
// key, one space and a value; values are host paths (places below the root,
// with "/" between components and "." for the root itself; the source an
// absolute path) written as EscapeBytes writes them, so that a name holding
// a newline or any other byte stays on its line and reads back as it was.
// A "file" or "directory" line gives the entry's permission bits in octal,
// its owner's and group's numbers, then its place. Readers skip unknown keys,
// so that a later version may add some.
std::string FormatBackupManifest(const BackupManifest& manifest);
// One entry's line of that text, as FormatBackupManifest writes it.
std::string FormatManifestEntry(const ManifestEntry& entry);

// Reads text back. Fails (Invalid, naming the line) when the first line is
// not "kovra-backup 1", a value's escapes are malformed, a place is not
// IsPlaceBelowRoot (a file's place not "." either), a "file", "directory" or
// "system-id" line is malformed, or the system place is missing; *out is
// left unchanged then.
Status ParseBackupManifest(std::string_view text, BackupManifest* out);

// A place below a tree's root as a manifest keeps them: "." for the root
// itself, else components joined by "/", each made only of bytes a host
// name may hold (not empty, no NUL, no "/") and neither "." nor "..", so
// that no place leads out of the tree whatever the bytes.
bool IsPlaceBelowRoot(std::string_view place);

// dir and name joined with one "/" ("." or "" for dir gives name alone).
std::string JoinHostPath(const std::string& dir, const std::string& name);

// The components of the host path made absolute against cwd, "." dropped
// and ".." taken back, by the letters alone: to map places between a tree
// and its copy, never to reach anything.
std::vector<std::string> AbsolutePathParts(const std::string& path, const std::string& cwd);

// EscapeBytes read back: the text as it was, or false for a malformed escape.
bool UnescapeBytes(std::string_view escaped, std::string* out);

}  // namespace kovra::tools
