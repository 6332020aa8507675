#include "tools/site.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#include "kovra/core/ascii.h"
#include "kovra/core/bytes.h"
#include "kovra/core/share.h"
#include "kovra/formats/user_index.h"
#include "kovra/formats/sysdat2.h"
#include "tools/held_file.h"
#include "kovra/text/cp437.h"

namespace kovra::tools {
namespace {

// std::filesystem serves here only for the letters of paths (joins,
// parents, "." and ".." taken back); everything looked up goes through the
// platform.
namespace fs = std::filesystem;
using EntryKind = Platform::EntryKind;

// dir joined to name with one slash, for host paths.
std::string HostChild(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The host path made absolute by its letters: from the working directory
// unless it begins with "/", "." and ".." taken back. False when the
// working directory cannot be had.
bool Absolute(const std::string& host, fs::path* out) {
  std::string whole = host;
  if (whole.empty() || whole[0] != '/') {
    std::string cwd;
    if (!CurrentPlatform().WorkingDirectory(&cwd).ok()) return false;
    whole = HostChild(cwd, whole);
  }
  *out = fs::path(whole).lexically_normal();
  return true;
}

Status HostDirectory(const std::string& path, std::string* host, FileId* id) {
  if (Status s = CurrentPlatform().HostPath(path, false, host); !s.ok()) return s;
  Platform::EntryInfo info;
  const Status s = CurrentPlatform().StatPath(*host, true, &info);
  if (!s.ok() && !s.IsNotFound()) return Status::Invalid(path + ": " + StatusReason(s));
  if (!s.ok() || info.kind != EntryKind::kDirectory) {
    return Status::Invalid(path + ": not a directory");
  }
  *id = info.id;
  return Status::Ok();
}

// The identity of the host path as the host finds it, links followed.
Status HostIdentity(const std::string& host, FileId* id) {
  Platform::EntryInfo info;
  if (Status s = CurrentPlatform().StatPath(host, true, &info); !s.ok()) return s;
  *id = info.id;
  return Status::Ok();
}

// Whether the path rule takes host, the host path of an entry listed under
// name, to the file id: Ok, or why not (the installation's software then
// reaches something else under that name, or nothing).
Status ReachedByRule(const std::string& host, const std::string& name, const FileId& id) {
  // Looked at before the rule is: the rule would follow the name's
  // backslashes out of the directory that listed it.
  if (name.find('\\') != std::string::npos) {
    return Status::Invalid(
        "its name holds a backslash, which the installation's software takes for a "
        "separator, so it cannot reach it by that name");
  }
  FileId byRule;
  const Status s = CurrentPlatform().Identify(host, &byRule);
  if (s.ok() && byRule == id) return Status::Ok();
  if (s.IsAmbiguous()) {
    return Status::Ambiguous(
        "another entry there has the same name ignoring case, so the installation's "
        "software cannot tell the two apart");
  }
  if (!s.ok()) {
    return Status::NotFound("the installation's software cannot reach it by its name: " +
                            StatusReason(s));
  }
  return Status::Invalid("its name leads the installation's software to something else");
}

bool Contains(const std::vector<FileId>& ids, const FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// How far above a node directory the manifest of its backup is looked for:
// a backup keeps the directories' places below their nearest common
// ancestor, which is a level or two above a node.
constexpr int kBackupLevels = 4;
// A manifest names a system directory and a few nodes; anything this long
// is no manifest.
constexpr size_t kMaxManifestBytes = size_t(1) << 20;
// The node directories a hint names, at most.
constexpr size_t kMaxHinted = 8;

bool IsRegularFile(const std::string& path) {
  Platform::EntryInfo info;
  return CurrentPlatform().StatPath(path, false, &info).ok() &&
         info.kind == EntryKind::kRegular;
}

// The whole of a small file, read under a shared hold.
Status ReadSmallFile(const std::string& path, size_t limit, std::string* text) {
  HeldFile file;
  if (Status s = file.Open(path, LockMode::kShared); !s.ok()) return s;
  if (file.length() > int64_t(limit)) {
    return Status::Invalid(path + ": longer than " + std::to_string(limit) + " bytes");
  }
  std::string bytes(size_t(file.length()), '\0');
  size_t got = 0;
  if (Status s = file.Read(0, bytes.data(), bytes.size(), &got); !s.ok()) return s;
  bytes.resize(got);
  *text = std::move(bytes);
  return Status::Ok();
}

// Whether the host directory dir is root or lies below it, by identity. By
// its letters, each ancestor as the host finds it; with resolved, by what
// dir leads to, climbing by ".." from there (a link inside the tree may
// lead out of it).
bool LiesIn(const std::string& dir, const FileId& root, bool resolved = false) {
  if (resolved) {
    // The host takes "x/.." as the directory above wherever x leads.
    std::string at = dir;
    for (int level = 0; level < 256; ++level) {
      FileId here, up;
      if (!HostIdentity(at, &here).ok()) return false;
      if (here == root) return true;
      at = HostChild(at, "..");
      if (!HostIdentity(at, &up).ok() || up == here) return false;  // up: the root
    }
    return false;
  }
  fs::path at;
  if (!Absolute(dir, &at)) return false;
  for (int level = 0; level < 256; ++level) {
    FileId id;
    if (HostIdentity(at.string(), &id).ok() && id == root) return true;
    const fs::path up = at.parent_path();
    if (up == at || up.empty()) return false;
    at = up;
  }
  return false;
}

// dir as typed without the separators it ends in.
std::string WithoutTrailingSeparators(std::string dir) {
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return dir;
}

}  // namespace

std::string StatusReason(const Status& s) {
  const std::string& m = s.message();
  const size_t colon = m.rfind(": ");
  return colon == std::string::npos ? m : m.substr(colon + 2);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string path(dir.size() + name.size() + 2, '\0');
  MakePath(path.data(), dir.c_str(), name.c_str());
  path.resize(std::strlen(path.c_str()));
  return path;
}

// dir joined to name for messages, with the separator the directory uses
// (a backslash only for a directory written with backslashes alone).
static std::string ShownPath(const std::string& dir, const std::string& name) {
  const bool backslashes =
      dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos;
  if (backslashes) return JoinPath(dir, name);
  return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
}

Status ReadStoredSystemDir(const std::string& nodeDir, std::string* stored) {
  const std::string path = JoinPath(nodeDir, "SYSDAT2.DAT");
  const std::string shown = ShownPath(nodeDir, "SYSDAT2.DAT");
  HeldFile file;
  if (Status s = file.Open(path, LockMode::kShared, Sysdat2Record::kSize); !s.ok())
    return s;
  uint8_t record[Sysdat2Record::kSize] = {};
  size_t got = 0;
  if (Status s = file.Read(0, record, sizeof record, &got); !s.ok()) return s;
  if (got < sizeof record) {
    return Status::Invalid(shown + ": shorter than its " +
                           std::to_string(Sysdat2Record::kSize) + "-byte record");
  }
  if (!IsTerminated(record, Sysdat2Record::systemDirectory)) {
    return Status::Invalid(shown + ": the system directory has no NUL within its " +
                           std::to_string(Sysdat2Record::systemDirectory.width) +
                           " bytes");
  }
  *stored = std::string(GetText(record, Sysdat2Record::systemDirectory));
  if (stored->empty()) return Status::Invalid(shown + ": the system directory is empty");
  return Status::Ok();
}

Status ResolveSystemDir(const std::string& stored, std::string* hostDir, FileId* id) {
  const Status s = HostDirectory(stored, hostDir, id);
  if (s.ok()) return s;
  if (s.IsAmbiguous()) return s;
  if (!s.IsNotFound()) return Status::Invalid("the system directory " + s.message());
  std::string why = "the system directory " + Cp437ToUtf8(stored) + " does not exist";
  const bool drive = stored.size() >= 2 && stored[1] == ':';
  if (drive) {
    // Say what the drive letter stands for, since that is what to look at.
    const std::string variable = std::string("KOVRA_DRIVE_") + AsciiUpper(stored[0]);
    std::string root;
    Platform::EntryInfo info;
    auto isDirectory = [&](const std::string& host) {
      return CurrentPlatform().StatPath(host, true, &info).ok() &&
             info.kind == EntryKind::kDirectory;
    };
    if (!CurrentPlatform().HostPath(stored.substr(0, 2), false, &root).ok()) {
      why += " (" + variable + " is not set)";
    } else if (root.front() != '/') {
      why += " (" + variable + " is set to the relative path " + root +
             (isDirectory(root) ? ", taken from the current directory)"
                                : ", which leads nowhere from the current directory)");
    } else if (!isDirectory(root)) {
      why += " (" + variable + " is set to " + root + ", which is no directory)";
    } else {
      why += " (" + variable + " is set to " + root + ")";
    }
  }
  return Status::NotFound(why);
}

Status FindBackupRoot(const std::string& dir, std::string* root,
                      BackupManifest* manifest) {
  fs::path at;
  if (!Absolute(dir, &at)) return Status::NotFound(dir + ": the working directory is gone");
  if (!at.has_filename()) at = at.parent_path();  // "/srv/bbs/node1/" ends in ""
  for (int level = 0; level <= kBackupLevels; ++level) {
    const fs::path file = at / kBackupManifestName;
    if (IsRegularFile(file.string())) {
      *root = at.string();
      std::string text;
      Status s = ReadSmallFile(file.string(), kMaxManifestBytes, &text);
      if (s.ok()) s = ParseBackupManifest(text, manifest);
      if (!s.ok()) return Status::Invalid(file.string() + ": " + s.message());
      return Status::Ok();
    }
    const fs::path up = at.parent_path();
    if (up == at || up.empty()) break;
    at = up;
  }
  return Status::NotFound(dir + ": in no backup");
}

namespace {

// A directory (or a link to one) listed in a place, reached through the
// place's descriptor by the name listed.
struct ListedDir {
  std::string name;  // as listed
  std::string host;  // the place's host path joined to the name
  FileId id;         // of where the entry leads
  Status reached;    // ok when the path rule takes host to this same directory
  bool holdsSysdat2 = false;  // for one it does not: a SYSDAT2.DAT is in it
};

// Appends the directories listed in the host directory place to *out, in
// the order listed. Fails when place cannot be opened or listed.
Status ListDirectories(const std::string& place, std::vector<ListedDir>* out) {
  Platform& platform = CurrentPlatform();
  std::unique_ptr<Platform::Directory> dir;
  if (Status s = platform.OpenDirectory(place, &dir); !s.ok()) return s;
  std::vector<Platform::DirEntry> entries;
  if (Status s = platform.ListDirectory(*dir, &entries); !s.ok()) return s;
  for (const Platform::DirEntry& entry : entries) {
    if (entry.kind != EntryKind::kDirectory && entry.kind != EntryKind::kLink &&
        entry.kind != EntryKind::kUnknown) {
      continue;
    }
    Platform::EntryInfo info;
    if (!platform.StatAt(*dir, entry.name, true, &info).ok() ||
        info.kind != EntryKind::kDirectory) {
      continue;
    }
    ListedDir listed{entry.name, HostChild(place, entry.name), info.id, Status::Ok()};
    listed.reached = ReachedByRule(listed.host, entry.name, info.id);
    if (!listed.reached.ok()) {
      // Looked into only through the listing (a link is not followed here).
      std::unique_ptr<Platform::Directory> inside;
      std::vector<Platform::DirEntry> names;
      if (platform.OpenDirectoryAt(*dir, entry.name, &inside).ok() &&
          platform.ListDirectory(*inside, &names).ok()) {
        listed.holdsSysdat2 =
            std::any_of(names.begin(), names.end(), [](const Platform::DirEntry& e) {
              return SameName(e.name, "SYSDAT2.DAT");
            });
      }
    }
    out->push_back(std::move(listed));
  }
  return Status::Ok();
}

// The node directories one level below the host directory dir (those with a
// SYSDAT2.DAT, reached by their names as listed), as names.
std::vector<std::string> NodesBelow(const std::string& dir) {
  std::vector<ListedDir> listed;
  (void)ListDirectories(dir, &listed);  // a hint: what can be listed
  std::vector<std::string> names;
  for (const ListedDir& d : listed) {
    if (d.reached.ok() && LocatePath(JoinPath(d.host, "SYSDAT2.DAT").c_str()).ok()) {
      names.push_back(d.name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Why typed (a directory without SYSDAT2.DAT, host path host) is no node
// directory, with the node directories that the operator may have meant.
Status NoNodeDirectory(const std::string& typed, const std::string& host) {
  std::string why = typed + " is no node directory (it has no SYSDAT2.DAT";
  std::vector<std::string> nodes;
  std::string where = "there";
  std::string base = WithoutTrailingSeparators(typed);
  const bool system = LocatePath(JoinPath(host, "SYSDAT1.DAT").c_str()).ok();
  if (system) why += "; it is a system directory";
  why += ")";
  nodes = NodesBelow(host);
  if (nodes.empty() && system) {
    // The nodes of a system directory usually lie beside it.
    fs::path self;
    const bool absolute = Absolute(host, &self);
    if (!self.has_filename()) self = self.parent_path();  // "." ends in ""
    const fs::path parent = self.parent_path();
    if (absolute) nodes = NodesBelow(parent.string());
    where = "beside it";
    const size_t cut = base.find_last_of("/\\");
    const std::string last = cut == std::string::npos ? base : base.substr(cut + 1);
    if (last == "." || last == ".." || last.empty() || base == "/" || base == "\\") {
      base = parent.string();
    } else if (cut == std::string::npos) {
      base = "";
    } else {
      base = base.substr(0, cut + 1);
    }
  }
  if (nodes.empty()) return Status::NotFound(why);
  why += "; the node directories " + where + " are ";
  for (size_t i = 0; i < nodes.size() && i < kMaxHinted; ++i) {
    if (i > 0) why += ", ";
    why += base.empty() ? nodes[i] : ShownPath(base, nodes[i]);
  }
  if (nodes.size() > kMaxHinted) {
    why += " and " + std::to_string(nodes.size() - kMaxHinted) + " more";
  }
  return Status::NotFound(why);
}

}  // namespace

// The installation of a backup whose nodes' SYSDAT2.DAT name the original:
// the copy's own system directory and nodes, from its manifest.
static Status FindBackupInstallation(const std::string& pathToNode,
                                     const std::vector<std::string>& moreNodes,
                                     const std::string& stored, const std::string& root,
                                     const BackupManifest& manifest,
                                     Installation* out) {
  FileId rootId, systemId;
  if (Status s = HostIdentity(root, &rootId); !s.ok()) return s;
  const std::string systemPlace = (fs::path(root) / manifest.systemPlace).lexically_normal();
  std::string systemHost;
  if (Status s = HostDirectory(systemPlace, &systemHost, &systemId); !s.ok()) {
    return Status::NotFound(root + "/" + kBackupManifestName + ": the system directory " +
                            systemPlace + " it names is not there: " + s.message());
  }
  // A backup holds no links; one that leads out of the tree would have the
  // original, or anything else, checked in the copy's name.
  auto leaves = [&](const std::string& place) {
    return Status::Invalid(root + "/" + kBackupManifestName + ": " + place +
                           " leads out of the backup");
  };
  if (!LiesIn(systemHost, rootId, true)) return leaves(systemPlace);
  out->storedSystemDir = stored;
  out->systemDir = systemHost;
  out->backupRoot = root;
  out->backupSource = manifest.source;
  std::vector<FileId> nodeIds;
  auto add = [&](const std::string& host, const FileId& id) {
    if (Contains(nodeIds, id)) return;
    nodeIds.push_back(id);
    out->nodeDirs.push_back(host);
  };
  std::string host;
  FileId id;
  if (Status s = HostDirectory(pathToNode, &host, &id); !s.ok()) return s;
  add(host, id);
  for (const std::string& dir : moreNodes) {
    std::string otherRoot;
    BackupManifest other;
    if (Status s = HostDirectory(dir, &host, &id); !s.ok()) return s;
    FileId otherId;
    if (!FindBackupRoot(host, &otherRoot, &other).ok() ||
        !HostIdentity(otherRoot, &otherId).ok() || !(otherId == rootId)) {
      return Status::Invalid(dir + ": lies outside the backup " + root + " being checked");
    }
    add(host, id);
  }
  for (const std::string& place : manifest.nodePlaces) {
    const std::string dir = (fs::path(root) / place).lexically_normal();
    if (HostDirectory(dir, &host, &id).ok()) {
      if (!LiesIn(host, rootId, true)) return leaves(dir);
      add(host, id);
    } else {
      // A node the backup copied and that is gone: the check finds its
      // files missing.
      out->nodeDirs.push_back(dir);
    }
  }
  return Status::Ok();
}

Status FindInstallation(const std::string& pathToNode,
                        const std::vector<std::string>& moreNodes, Installation* out) {
  *out = Installation();
  {
    std::string stored, host;
    FileId id;
    const Status read = ReadStoredSystemDir(pathToNode, &stored);
    if (!read.ok()) {
      if (read.IsNotFound() && HostDirectory(pathToNode, &host, &id).ok() &&
          LocatePath(JoinPath(pathToNode, "SYSDAT2.DAT").c_str()).IsNotFound()) {
        return NoNodeDirectory(pathToNode, host);
      }
      return read;
    }
    // A copy made by kovra-backup keeps SYSDAT2.DAT as it was, naming the
    // original: checking through it would check the live installation.
    std::string root, systemHost;
    BackupManifest manifest;
    FileId rootId, systemId;
    if (HostDirectory(pathToNode, &host, &id).ok()) {
      const Status backup = FindBackupRoot(host, &root, &manifest);
      if (!backup.IsNotFound() && HostIdentity(root, &rootId).ok()) {
        const bool inside = ResolveSystemDir(stored, &systemHost, &systemId).ok() &&
                            LiesIn(systemHost, rootId);
        if (!inside) {
          if (!backup.ok()) return backup;
          return FindBackupInstallation(pathToNode, moreNodes, stored, root, manifest,
                                        out);
        }
      }
    }
  }

  FileId systemId;
  std::vector<FileId> nodeIds;
  auto addNode = [&](const std::string& dir, bool named) -> Status {
    std::string stored, systemHost, host;
    FileId sys, node;
    if (Status s = ReadStoredSystemDir(dir, &stored); !s.ok()) return s;
    if (Status s = ResolveSystemDir(stored, &systemHost, &sys); !s.ok()) {
      return Status::NotFound(ShownPath(dir, "SYSDAT2.DAT") + ": " + s.message());
    }
    if (Status s = HostDirectory(dir, &host, &node); !s.ok()) return s;
    if (out->systemDir.empty()) {
      out->storedSystemDir = stored;
      out->systemDir = systemHost;
      systemId = sys;
    } else if (!(sys == systemId)) {
      if (!named) return Status::Ok();
      return Status::Invalid(ShownPath(dir, "SYSDAT2.DAT") +
                             ": names the system directory " + Cp437ToUtf8(stored) +
                             ", not " + Cp437ToUtf8(out->storedSystemDir));
    }
    if (!Contains(nodeIds, node)) {
      nodeIds.push_back(node);
      out->nodeDirs.push_back(host);
    }
    return Status::Ok();
  };
  if (Status s = addNode(pathToNode, true); !s.ok()) return s;
  for (const std::string& dir : moreNodes) {
    if (Status s = addNode(dir, true); !s.ok()) return s;
  }

  // Directories beside the node given, beside the system directory and in
  // it, each reached by the name it is listed as. Only those the path rule
  // takes to the same directory can be nodes: the library reaches a node's
  // files by its path. One it cannot reach that looks like a node is noted.
  std::vector<std::string> places = {fs::path(out->nodeDirs.front()).parent_path(),
                                     fs::path(out->systemDir).parent_path(),
                                     out->systemDir};
  std::vector<ListedDir> candidates;
  std::vector<std::string> listedPlaces;
  std::vector<FileId> listedIds;  // the same place spelt two ways is listed once
  for (std::string& place : places) {
    if (place.empty()) place = ".";
    if (std::find(listedPlaces.begin(), listedPlaces.end(), place) != listedPlaces.end())
      continue;
    Platform::EntryInfo placeInfo;
    if (CurrentPlatform().StatPath(place, true, &placeInfo).ok()) {
      if (Contains(listedIds, placeInfo.id)) continue;
      listedIds.push_back(placeInfo.id);
    }
    listedPlaces.push_back(place);
    if (Status s = ListDirectories(place, &candidates); !s.ok()) {
      out->notes.push_back(
          {place, "cannot be listed, so no node directory there is looked for: " +
                      StatusReason(s)});
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const ListedDir& a, const ListedDir& b) { return a.host < b.host; });
  std::vector<FileId> looked;  // the places may overlap under other spellings
  for (const ListedDir& candidate : candidates) {
    if (Contains(looked, candidate.id)) continue;
    looked.push_back(candidate.id);
    const std::string& dir = candidate.host;
    if (!candidate.reached.ok()) {
      if (candidate.holdsSysdat2) {
        out->notes.push_back(
            {dir, candidate.reached.message() + "; not taken as a node directory"});
      }
      continue;
    }
    if (!LocatePath(JoinPath(dir, "SYSDAT2.DAT").c_str()).ok()) continue;
    // A directory that leads to another system directory is no node here;
    // one whose SYSDAT2.DAT leads nowhere may be a damaged node.
    const Status s = addNode(dir, false);
    if (s.ok()) continue;
    // The file apart from the reason, which may or may not begin with it (a
    // directory's name may hold ": " too).
    Installation::Stray stray{ShownPath(dir, "SYSDAT2.DAT"), s.message()};
    if (stray.reason.rfind(stray.file + ": ", 0) == 0) {
      stray.reason.erase(0, stray.file.size() + 2);
    }
    out->strays.push_back(std::move(stray));
  }
  return Status::Ok();
}

}  // namespace kovra::tools

namespace kovra::tools {

std::vector<InstallationDir> InstallationDirs(const Installation& installation) {
  std::vector<InstallationDir> dirs;
  std::vector<FileId> seen;
  auto add = [&](const std::string& path, bool node) {
    std::string host;
    FileId id;
    if (!HostDirectory(path, &host, &id).ok() || Contains(seen, id)) return;
    seen.push_back(id);
    dirs.push_back({host, node});
  };
  add(installation.systemDir, false);
  add(JoinPath(installation.systemDir, "MWORK"), false);
  for (const std::string& node : installation.nodeDirs) {
    add(node, true);
    add(JoinPath(node, "NWORK"), true);
  }
  return dirs;
}

InstallationListing ListInstallationFiles(const Installation& installation) {
  Platform& platform = CurrentPlatform();
  InstallationListing listing;
  std::vector<FileId> seen;
  for (const InstallationDir& place : InstallationDirs(installation)) {
    std::unique_ptr<Platform::Directory> dir;
    std::vector<Platform::DirEntry> entries;
    Status s = platform.OpenDirectory(place.path, &dir);
    if (s.ok()) s = platform.ListDirectory(*dir, &entries);
    if (!s.ok()) {
      listing.unlisted.push_back({place.path, "cannot be listed: " + StatusReason(s)});
      continue;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Platform::DirEntry& a, const Platform::DirEntry& b) {
                return a.name < b.name;
              });
    for (const Platform::DirEntry& entry : entries) {
      if (entry.kind != EntryKind::kRegular && entry.kind != EntryKind::kLink &&
          entry.kind != EntryKind::kUnknown) {
        continue;
      }
      // A link counts as the file it leads to, as the installation's
      // software opens it.
      Platform::EntryInfo info;
      if (!platform.StatAt(*dir, entry.name, true, &info).ok() ||
          info.kind != EntryKind::kRegular || Contains(seen, info.id)) {
        continue;
      }
      seen.push_back(info.id);
      InstallationFile file{HostChild(place.path, entry.name), info.id, false};
      const Status reached = ReachedByRule(file.path, entry.name, info.id);
      file.reachable = reached.ok();
      if (!file.reachable) listing.notes.push_back({file.path, reached.message()});
      listing.files.push_back(std::move(file));
    }
  }
  return listing;
}

std::vector<std::string> InstallationFiles(const Installation& installation) {
  std::vector<std::string> files;
  for (const InstallationFile& file : ListInstallationFiles(installation).files) {
    if (file.reachable) files.push_back(file.path);
  }
  return files;
}

void SettleListings(uint64_t changedAt, size_t entries) {
  constexpr size_t kWorthWaiting = 32;
  constexpr uint64_t kSettleMs = 120;  // the rule's 100 ms and a clock tick
  if (entries < kWorthWaiting) return;
  Platform& platform = CurrentPlatform();
  const uint64_t now = platform.MonotonicMilliseconds();
  if (now - changedAt < kSettleMs) {
    platform.SleepMilliseconds(uint32_t(kSettleMs - (now - changedAt)));
  }
}

}  // namespace kovra::tools
