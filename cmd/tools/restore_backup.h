// The restore's first room: the backup tree read and checked before anything
// is planned. Its manifest (backup_manifest.h), the keys a restore adds to
// the manifest of its undo tree, and the check of the tree as an
// installation of its own. Nothing here writes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/backup_manifest.h"
#include "tools/check.h"
#include "kovra/core/platform.h"
#include "kovra/core/status.h"
#include "tools/findings.h"

namespace kovra::tools::restoring {

// The keys a restore adds to the manifest of its undo tree, beside the
// manifest's own: the mark of an undo tree, the file copies known to be
// whole and flushed, the files and directories the restore made. Every
// place is a file's (or directory's) place below the live root, in the live
// names' spelling, and IsPlaceBelowRoot.
inline constexpr const char* kUndoKey = "undo-of";       // BACKUP as given
inline constexpr const char* kSavedKey = "saved";        // PLACE
inline constexpr const char* kCreatedKey = "created";    // PLACE, before it is made
inline constexpr const char* kMadeKey = "made";          // DEVICE:INODE SIZE S.NS PLACE
inline constexpr const char* kMadeDirectoryKey = "made-directory";  // DEVICE:INODE PLACE

// A file as the restore made it: what tells it from another file of that
// name later (an inode number alone is handed out again as soon as a file
// is removed).
struct MadeFile {
  FileId id;
  int64_t size = 0;
  FileTime modTime;
  bool operator==(const MadeFile&) const = default;
};
std::string MadeText(const MadeFile& made);
std::string IdText(const FileId& id);

struct UndoKeys {
  bool undo = false;
  std::vector<std::string> saved;
  std::vector<std::string> created;
  std::map<std::string, MadeFile> made;  // by place; a later line replaces an earlier
  std::vector<std::pair<std::string, FileId>> madeDirs;  // place, identity
  bool Saved(const std::string& place) const;
};

// The undo keys of a manifest's text. Fails (Invalid, naming the line) for a
// key's value that is malformed or whose place leaves the tree.
Status ReadUndoKeys(const std::string& text, UndoKeys* keys);

// A backup tree as read: its root opened once and everything reached
// through it.
struct BackupTree {
  std::string root;  // BACKUP as given, for messages
  std::unique_ptr<Platform::Directory> dir;
  FileId rootId;
  BackupManifest manifest;
  UndoKeys keys;
};

// Opens the tree at root and reads its manifest (at most 1 MiB, never
// through a link). NotFound, saying it is no backup, without a manifest;
// Invalid, naming the manifest and the line, for one malformed.
Status ReadBackupTree(const std::string& root, BackupTree* tree);

// The tree checked as kovra-check checks an installation, against its own
// system directory (an Installation of the tree's own, its SYSDAT2.DAT files
// checked for their form only), its findings naming files below the root as
// given. Fails (Invalid) when the root is no longer the directory opened
// once the check is done: the tree restored must be the one checked.
Status CheckBackupTree(const BackupTree& tree, const ProgressFunction& progress,
                       CheckReport* report);

// Escapes what a message shows of a name or path.
std::string Shown(const std::string& text);
// The name with its ASCII letters upper-cased, as the path rule compares.
std::string Folded(const std::string& name);
// "PATH: WHAT; nothing was restored", escaped.
std::string Refused(const std::string& path, const std::string& what);

// The one entry of entries whose name is name ignoring case: Ok with *found
// (empty when there is none), Ambiguous, naming both, when several match.
Status MatchEntry(const std::vector<Platform::DirEntry>& entries, const std::string& name,
                  const std::string& dirPath, Platform::DirEntry* found);

std::string PlaceJoin(const std::string& place, const std::string& name);
std::vector<std::string> PlaceParts(const std::string& place);



}  // namespace kovra::tools::restoring
