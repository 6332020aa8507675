// The backup manifest's reader, and the reader of the keys a restore adds to
// its undo tree's manifest, over any bytes: every place either accepts lies
// below the tree's root (joined to a root and read back by the letters, it
// never leaves it, and no component is empty, ".", ".." or holds a NUL), and
// what is accepted is written back and read again unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/backup_manifest.h"
#include "tools/restore_backup.h"

namespace {

using namespace kovra::tools;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

void CheckPlace(const std::string& place, bool rootAllowed) {
  if (place == ".") {
    if (!rootAllowed) Fail("a file's place is the root itself");
    return;
  }
  if (place.find('\0') != std::string::npos) Fail("a place holds a NUL");
  const std::vector<std::string> parts = AbsolutePathParts("/tree/" + place, "/");
  if (parts.empty() || parts[0] != "tree" || parts.size() < 2) Fail("a place leaves the tree");
  size_t start = 0;
  while (start <= place.size()) {
    const size_t end = std::min(place.find('/', start), place.size());
    const std::string part = place.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") Fail("a place has the component " + part);
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  BackupManifest manifest;
  if (ParseBackupManifest(text, &manifest).ok()) {
    CheckPlace(manifest.systemPlace, true);
    for (const std::string& place : manifest.nodePlaces) CheckPlace(place, true);
    for (const ManifestEntry& e : manifest.entries) {
      CheckPlace(e.place, e.directory);
      if (e.mode > 07777) Fail("a mode beyond 07777");
    }
    BackupManifest again;
    if (!ParseBackupManifest(FormatBackupManifest(manifest), &again).ok() ||
        FormatBackupManifest(again) != FormatBackupManifest(manifest)) {
      Fail("a manifest written back does not read the same");
    }
  }
  restoring::UndoKeys keys;
  if (restoring::ReadUndoKeys(text, &keys).ok()) {
    for (const std::string& place : keys.saved) CheckPlace(place, false);
    for (const std::string& place : keys.created) CheckPlace(place, false);
    for (const auto& [place, made] : keys.made) CheckPlace(place, false);
    for (const auto& [place, id] : keys.madeDirs) CheckPlace(place, false);
  }
  return 0;
}
