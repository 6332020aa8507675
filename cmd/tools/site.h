// Where an installation lies: its system directory, learnt from a node
// directory's SYSDAT2.DAT as every program of the installation learns it,
// and its node directories; and the files that are the installation's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/backup_manifest.h"
#include "kovra/core/platform.h"
#include "kovra/core/status.h"

namespace kovra::tools {

struct Installation {
  // The system directory as stored in the given node's SYSDAT2.DAT (an
  // installation path: perhaps a drive letter and backslashes), and the
  // host directory it maps to by the path rule.
  std::string storedSystemDir;
  std::string systemDir;
  // The node directories as host paths: the one given first, then those
  // named, then those found, each once.
  std::vector<std::string> nodeDirs;
  // Directories found nearby whose SYSDAT2.DAT cannot be followed (damaged,
  // or naming nothing): nodes of this installation, most likely, and damaged
  // in any case. Each is that SYSDAT2.DAT (a host path) and why.
  struct Stray {
    std::string file;
    std::string reason;
  };
  std::vector<Stray> strays;
  // What the search for nodes could not take as it found it, each a host
  // path and why: a place that could not be listed, and a directory listed
  // there that looks like a node (it holds a SYSDAT2.DAT) but that the path
  // rule does not take to that same directory (a backslash in its name, a
  // twin differing in case), so that no program of the installation can use
  // it as listed. Notes only: nothing else is read of such a directory.
  struct Note {
    std::string file;
    std::string reason;
  };
  std::vector<Note> notes;
  // Set when the node directory lies in a tree made by kovra-backup (its
  // manifest in the node directory or up to four levels above it) and its
  // SYSDAT2.DAT leads outside that tree or nowhere, as a copied SYSDAT2.DAT
  // does: systemDir is then the copy's own system directory, the nodes are
  // those the manifest names (with the ones given), nothing beside them is
  // looked at, and storedSystemDir keeps the text that names the original.
  // backupSource is the manifest's source; both are empty otherwise.
  std::string backupRoot;
  std::string backupSource;

  bool IsBackup() const { return !backupRoot.empty(); }
  // The system directory to hand to CheckInstallation: as stored, or for a
  // backup the copy's own (as a host path).
  const std::string& SystemDirToCheck() const {
    return IsBackup() ? systemDir : storedSystemDir;
  }
};

// The reason a platform status gives ("Permission denied"), without the
// path its message begins with.
std::string StatusReason(const Status& s);

// dir joined to name with one backslash, as the library joins its paths.
std::string JoinPath(const std::string& dir, const std::string& name);

// The system directory stored in the SYSDAT2.DAT of nodeDir, read under a
// shared lock. Fails (with the file and the reason) for a missing or
// ambiguous file, one shorter than its 256-byte record, a system directory
// with no NUL in its 81 bytes, and one that is empty.
Status ReadStoredSystemDir(const std::string& nodeDir, std::string* stored);

// The host directory that a stored system directory maps to, and its
// identity. Fails when it names nothing (NotFound, saying what a drive
// letter's KOVRA_DRIVE_X is set to), is ambiguous, or is not a directory.
Status ResolveSystemDir(const std::string& stored, std::string* hostDir, FileId* id);

// The root of the backup made by kovra-backup that the host directory dir
// lies in: dir or one of its nearest ancestors holding kBackupManifestName
// as a regular file. Ok with *root (a host path) and *manifest read;
// NotFound when there is none; Invalid, naming the manifest, when it cannot
// be read as one.
Status FindBackupRoot(const std::string& dir, std::string* root,
                      BackupManifest* manifest);

// Finds the installation of pathToNode (as typed) and its nodes. The system
// directory names no node directory (each node's SYSDAT2.DAT names the
// system directory, not the other way round), so the nodes are: the node
// directory given, moreNodes, and every directory beside the given node,
// beside the system directory or inside it whose SYSDAT2.DAT leads to the
// same system directory (by identity: device and inode). That finds the
// usual layouts (C:\BBS\SYSTEM with C:\BBS\NODE1..., and what
// kovra-mkinstall makes) without reading anything of a directory that does
// not belong to the installation beyond its SYSDAT2.DAT, each read under a
// shared lock for its read only. A backup's nodes are found as described at
// backupRoot. Each of moreNodes must lead to the same system directory (for
// a backup: lie in the same backup). Fails, naming the file, when the system
// directory cannot be learnt or found from pathToNode (or from one of
// moreNodes), and for a backup when its manifest cannot be read or a place
// in it leads out of the tree (the original is never checked in the copy's
// stead); a directory found nearby that does not lead there is simply no
// node of this installation. A pathToNode without SYSDAT2.DAT fails with a
// message that says so and names the node directories one level below it
// (or beside it, for a system directory), as typed.
Status FindInstallation(const std::string& pathToNode,
                        const std::vector<std::string>& moreNodes, Installation* out);

}  // namespace kovra::tools

namespace kovra::tools {

// One directory of the installation and the files in it.
struct InstallationDir {
  std::string path;   // host path
  bool node = false;  // a node directory or its NWORK, else the system side
};

// The directories whose files are the installation's: the system directory,
// its MWORK, and each node directory with its NWORK (those that exist, each
// once by identity). Other subdirectories (file areas, programs) are not the
// installation's data and are left out.
std::vector<InstallationDir> InstallationDirs(const Installation& installation);

// One regular file of those directories, reached by the name it is listed
// as through the directory that listed it (a link: the file it leads to).
struct InstallationFile {
  std::string path;  // host path: the directory's and the name as listed
  FileId id;
  // Whether the path rule takes path to this same file, so that the library
  // may be handed path; the installation's software cannot reach the file
  // by its name otherwise.
  bool reachable = false;
};
struct InstallationListing {
  std::vector<InstallationFile> files;
  // The files that are not reachable, each with why.
  std::vector<Installation::Note> notes;
  // The directories that could not be opened or listed, each with why:
  // their files are missing from files.
  std::vector<Installation::Note> unlisted;
};

// The regular files of those directories, each once by identity, in
// directory order and then by name. Every entry is reached by its name
// through the directory that listed it; no listed name is read back through
// the path rule, which only judges whether it is reachable.
InstallationListing ListInstallationFiles(const Installation& installation);

// The host paths of the reachable files ListInstallationFiles finds.
std::vector<std::string> InstallationFiles(const Installation& installation);

// Waits, once, until a tree changed at changedAt (MonotonicMilliseconds) has
// stood still past the margin after which the path rule keeps a directory's
// listing (posix_paths.h, MayRememberListing: 100 ms), when a directory of
// entries files is about to be read by that rule file by file: otherwise
// the rule lists it again for each of them. Small trees are read at once.
void SettleListings(uint64_t changedAt, size_t entries);

}  // namespace kovra::tools
