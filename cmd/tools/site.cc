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
  if (!fs::is_directory(*host, error)) return Status::Invalid(path + ": not a directory");
  return CurrentPlatform().Identify(path, id);
}

bool Contains(const std::vector<FileId>& ids, const FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string path(dir.size() + name.size() + 2, '\0');
  MakePath(path.data(), dir.c_str(), name.c_str());
  path.resize(std::strlen(path.c_str()));
  return path;
}

// dir joined to name for messages, with the separator the directory uses.
static std::string Shown(const std::string& dir, const std::string& name) {
  const bool slashes =
      dir.find('/') != std::string::npos && dir.find('\\') == std::string::npos;
  if (!slashes) return JoinPath(dir, name);
  return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
}

Status ReadStoredSystemDir(const std::string& nodeDir, std::string* stored) {
  const std::string path = JoinPath(nodeDir, "SYSDAT2.DAT");
  const std::string shown = Shown(nodeDir, "SYSDAT2.DAT");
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
  const bool drive = stored.size() >= 2 && stored[1] == ':';
  std::string why = "the system directory " + stored + " does not exist";
  if (drive) {
    why += " (is KOVRA_DRIVE_";
    why += AsciiUpper(stored[0]);
    why += " set?)";
  }
  return Status::NotFound(why);
}

Status FindInstallation(const std::string& pathToNode,
                        const std::vector<std::string>& moreNodes, Installation* out) {
  *out = Installation();
  FileId systemId;
  std::vector<FileId> nodeIds;
  auto addNode = [&](const std::string& dir, bool named) -> Status {
    std::string stored, systemHost, host;
    FileId sys, node;
    if (Status s = ReadStoredSystemDir(dir, &stored); !s.ok()) return s;
    if (Status s = ResolveSystemDir(stored, &systemHost, &sys); !s.ok()) {
      return Status::NotFound(Shown(dir, "SYSDAT2.DAT") + ": " + s.message());
    }
    if (Status s = HostDirectory(dir, &host, &node); !s.ok()) return s;
    if (out->systemDir.empty()) {
      out->storedSystemDir = stored;
      out->systemDir = systemHost;
      systemId = sys;
    } else if (!(sys == systemId)) {
      if (!named) return Status::Ok();
      return Status::Invalid(Shown(dir, "SYSDAT2.DAT") + ": names the system directory " +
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
    if (!s.ok()) out->strays.push_back(s.message());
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
