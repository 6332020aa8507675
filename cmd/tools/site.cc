#include "site.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/ascii.h"
#include "core/bytes.h"
#include "core/share.h"
#include "formats/sysdat2.h"
#include "held_file.h"

namespace kovra::tools {
namespace {

namespace fs = std::filesystem;

Status HostDirectory(const std::string& path, std::string* host, FileId* id) {
  if (Status s = CurrentPlatform().HostPath(path, false, host); !s.ok()) return s;
  std::error_code error;
  const fs::file_status status = fs::status(*host, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return Status::Invalid(path + ": " + error.message());
  }
  if (!fs::is_directory(status)) return Status::Invalid(path + ": not a directory");
  return CurrentPlatform().Identify(path, id);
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

bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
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

// Whether the host directory dir is root or lies below it, by identity;
// with resolved, links on the way followed first (a link inside the tree
// may lead out of it).
bool LiesIn(const std::string& dir, const FileId& root, bool resolved = false) {
  std::error_code error;
  fs::path at = resolved ? fs::canonical(fs::path(dir), error)
                         : fs::absolute(fs::path(dir), error).lexically_normal();
  if (error) return false;
  for (int level = 0; level < 256; ++level) {
    FileId id;
    if (CurrentPlatform().Identify(at.string(), &id).ok() && id == root) return true;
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
  std::string why = "the system directory " + stored + " does not exist";
  const bool drive = stored.size() >= 2 && stored[1] == ':';
  if (drive) {
    // Say what the drive letter stands for, since that is what to look at.
    const std::string variable = std::string("KOVRA_DRIVE_") + AsciiUpper(stored[0]);
    std::string root;
    std::error_code error;
    if (!CurrentPlatform().HostPath(stored.substr(0, 2), false, &root).ok()) {
      why += " (" + variable + " is not set)";
    } else if (root.front() != '/') {
      why += " (" + variable + " is set to the relative path " + root +
             (fs::is_directory(root, error)
                  ? ", taken from the current directory)"
                  : ", which leads nowhere from the current directory)");
    } else if (!fs::is_directory(root, error)) {
      why += " (" + variable + " is set to " + root + ", which is no directory)";
    } else {
      why += " (" + variable + " is set to " + root + ")";
    }
  }
  return Status::NotFound(why);
}

Status FindBackupRoot(const std::string& dir, std::string* root,
                      BackupManifest* manifest) {
  std::error_code error;
  fs::path at = fs::absolute(fs::path(dir), error).lexically_normal();
  if (error) return Status::NotFound(dir + ": " + error.message());
  if (!at.has_filename()) at = at.parent_path();  // "/srv/bbs/node1/" ends in ""
  for (int level = 0; level <= kBackupLevels; ++level) {
    const fs::path file = at / kBackupManifestName;
    if (IsRegularFile(file)) {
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

// The node directories one level below the host directory dir (those with a
// SYSDAT2.DAT), as names.
std::vector<std::string> NodesBelow(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    if (LocatePath(JoinPath(it->path().string(), "SYSDAT2.DAT").c_str()).ok()) {
      names.push_back(it->path().filename().string());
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
    std::error_code error;
    fs::path self = fs::absolute(fs::path(host), error).lexically_normal();
    if (!self.has_filename()) self = self.parent_path();  // "." ends in ""
    const fs::path parent = self.parent_path();
    if (!error) nodes = NodesBelow(parent.string());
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
  if (Status s = CurrentPlatform().Identify(root, &rootId); !s.ok()) return s;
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
        !CurrentPlatform().Identify(otherRoot, &otherId).ok() || !(otherId == rootId)) {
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
      if (!backup.IsNotFound() && CurrentPlatform().Identify(root, &rootId).ok()) {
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
      return Status::Invalid(ShownPath(dir, "SYSDAT2.DAT") + ": names the system directory " +
                             stored + ", not " + out->storedSystemDir);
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

  // Directories beside the node given, beside the system directory and in it.
  std::vector<fs::path> places = {fs::path(out->nodeDirs.front()).parent_path(),
                                  fs::path(out->systemDir).parent_path(),
                                  fs::path(out->systemDir)};
  std::vector<std::string> candidates;
  for (const fs::path& place : places) {
    std::error_code error;
    fs::directory_iterator it(place.empty() ? fs::path(".") : place, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      std::error_code kind;
      if (it->is_directory(kind)) candidates.push_back(it->path().string());
    }
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<FileId> looked;  // the places may overlap under other spellings
  for (const std::string& dir : candidates) {
    FileId id;
    if (!CurrentPlatform().Identify(dir, &id).ok() || Contains(looked, id)) continue;
    looked.push_back(id);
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

std::vector<std::string> InstallationFiles(const Installation& installation) {
  std::vector<std::string> files;
  std::vector<FileId> seen;
  for (const InstallationDir& dir : InstallationDirs(installation)) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(dir.path, error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
      std::error_code kind;
      if (it->is_regular_file(kind)) names.push_back(it->path().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      FileId id;
      if (!CurrentPlatform().Identify(name, &id).ok() || Contains(seen, id)) continue;
      seen.push_back(id);
      files.push_back(name);
    }
  }
  return files;
}

}  // namespace kovra::tools
