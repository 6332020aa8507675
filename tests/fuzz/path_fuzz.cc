// The path mapping over any path string against a small tree: a path that
// says nothing of leaving the tree (no root, no drive other than the tree's,
// no "..") never maps outside it; a path on the tree's drive never does, with
// any number of ".." (they stop at the drive's directory, and the host path
// holds none); no path maps through a name that matches
// several entries ignoring case; and the existence test, the identity query
// and the mapping agree, as the rule that they share says.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_support.h"

namespace kovra::fuzz {
namespace {

namespace fs = std::filesystem;

// The tree, made once: a drive C: and the working directory.
//   tree/SYSTEM/MWORK/USERS.DAT  tree/SYSTEM/SYSDAT1.DAT
//   tree/node1/NODE.DAT          tree/amb/ and tree/AMB/ (ambiguous)
//   tree/Dup.txt and tree/DUP.TXT (an ambiguous file)
const std::string& Tree() {
  static const std::string tree = [] {
    char pattern[] = "/tmp/kovra-path-fuzz-XXXXXX";
    std::string root = ::mkdtemp(pattern) ? pattern : "/tmp/kovra-path-fuzz";
    root += "/tree";
    for (const char* dir : {"SYSTEM/MWORK", "node1", "amb/x", "AMB/x"}) {
      fs::create_directories(root + "/" + dir);
    }
    for (const char* file : {"SYSTEM/MWORK/USERS.DAT", "SYSTEM/SYSDAT1.DAT",
                             "node1/NODE.DAT", "Dup.txt", "DUP.TXT"}) {
      std::ofstream(root + "/" + file) << "x";
    }
    char real[PATH_MAX];
    return std::string(::realpath(root.c_str(), real) ? real : root.c_str());
  }();
  return tree;
}

bool HasDotDot(const std::string& host) {
  for (size_t at = 0; at <= host.size();) {
    size_t end = host.find('/', at);
    if (end == std::string::npos) end = host.size();
    if (end - at == 2 && host.compare(at, 2, "..") == 0) return true;
    at = end + 1;
  }
  return false;
}

bool Inside(const std::string& host, const std::string& tree) {
  // The deepest existing ancestor of host, resolved, lies in the tree.
  std::error_code error;
  fs::path p = fs::absolute(host, error);
  while (!p.empty() && !fs::exists(p, error)) p = p.parent_path();
  const std::string real = fs::weakly_canonical(p, error).string();
  return real == tree || real.rfind(tree + "/", 0) == 0;
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& tree = kovra::fuzz::Tree();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(kovra::fuzz::Tree()).parent_path(),
                                ignored);
  });
  ::setenv("KOVRA_DRIVE_C", tree.c_str(), 1);
  ::unsetenv("KOVRA_DRIVE_D");
  return ::chdir(tree.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  using namespace kovra::fuzz;
  const std::string& tree = Tree();
  // The library's paths are C strings.
  std::string path(reinterpret_cast<const char*>(data), size);
  path = path.substr(0, path.find('\0'));
  if (path.size() > 4096) return 0;

  bool leaves = false;  // the path itself says it may leave the tree
  bool otherDrive = false;
  bool onDrive = false;  // on C:, the tree
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) leaves = true;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) {
    otherDrive = (path[0] | 0x20) != 'c';
    onDrive = !otherDrive;
  }
  {
    size_t at = path.size() >= 2 && path[1] == ':' ? 2 : 0;  // after a drive
    while (at <= path.size()) {
      size_t end = path.find_first_of("/\\", at);
      if (end == std::string::npos) end = path.size();
      if (path.compare(at, end - at, "..") == 0 && end - at == 2) leaves = true;
      at = end + 1;
    }
  }

  Platform& platform = PosixPlatform();
  for (const bool forCreate : {false, true}) {
    std::string host;
    const Status s = platform.HostPath(path, forCreate, &host);
    if (otherDrive) {
      Check(!s.ok(), "\"" + path + "\" on an unmapped drive maps to " + host);
      continue;
    }
    if (!s.ok()) continue;
    if (onDrive) {
      Check((host == tree || host.rfind(tree + "/", 0) == 0) && !HasDotDot(host),
            "\"" + path + "\" on the drive maps outside its directory: " + host);
    }
    if (!leaves || onDrive) {
      Check(Inside(host, tree), "\"" + path + "\" maps outside the tree: " + host);
    }
    // Nothing maps through either spelling of an ambiguous name.
    const std::string rel = host.rfind(tree, 0) == 0 ? host.substr(tree.size()) : "";
    for (const char* twin : {"/amb", "/AMB", "/Dup.txt", "/DUP.TXT"}) {
      const size_t n = std::strlen(twin);
      Check(!(rel.compare(0, n, twin) == 0 && (rel.size() == n || rel[n] == '/')),
            "\"" + path + "\" maps through an ambiguous name: " + host);
    }
  }
  const Status located = platform.Locate(path);
  std::string host;
  const Status mapped = platform.HostPath(path, false, &host);
  Check(located.ok() == mapped.ok(), "\"" + path + "\": Locate and HostPath disagree");
  FileId id;
  Check(platform.Identify(path, &id).ok() == located.ok(),
        "\"" + path + "\": Identify and Locate disagree");
  const bool exists = platform.Exists(path);
  Check(!located.ok() || exists, "\"" + path + "\" is located but does not exist");
  Check(!exists || located.ok() || located.IsAmbiguous(),
        "\"" + path + "\" exists but is neither located nor ambiguous");
  return 0;
}
