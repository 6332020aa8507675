/*
 * Reads a backup tree and has it checked before a restore is planned, and holds the name and place
 * helpers the restore shares. ReadBackupTree comes first: it opens the root, notes that
 * directory's identity, reads the manifest through it, and gives the same text to
 * ParseBackupManifest and then to ReadUndoKeys. CheckBackupTree needs the tree so filled: it
 * checks the manifest's places by path, then compares the root's identity with the noted one.
 * IdText and MadeText write the forms ParseFileId and ParseMade read back, so each pair must
 * change together.
 */
#include "tools/restore_backup.h"

#include <algorithm>
#include <utility>

#include "kovra/core/ascii.h"
#include "kovra/core/printable.h"
#include "tools/site.h"
#include "tools/text.h"

namespace kovra::tools::restoring {
// Named, not anonymous: a unity build merges the anonymous namespaces of the
// tools' units.
namespace reading {

constexpr size_t kManifestLimit = size_t(1) << 20;

// Empty parts are kept, so callers can judge a line by its count of parts: "a::b" gives three,
// "a:" gives two, and an empty text gives one empty part.
std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    // Without the clamp, a separator not found would leave end at npos, and end + 1 would wrap to
    // 0 and start the loop over. Clamped, start becomes size + 1 and the loop ends.
    const size_t end = std::min(text.find(separator, start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool ParseDecimal(const std::string& text, uint64_t* value) {
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so the loop cannot overflow. A sign fails the digit test.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *value = v;
  return true;
}

// A bad inode after a good device leaves id half written, so callers pass a local and drop it on
// failure.
bool ParseFileId(const std::string& text, FileId* id) {
  const std::vector<std::string> parts = SplitOn(text, ':');
  return parts.size() == 2 && ParseDecimal(parts[0], &id->device) &&
         ParseDecimal(parts[1], &id->inode);
}

// MadeText read back.
bool ParseMade(const std::string& text, MadeFile* made) {
  const std::vector<std::string> fields = SplitOn(text, ' ');
  if (fields.size() != 3) return false;
  // The part after the point is a plain count of nanoseconds, not a decimal fraction: "12.5" is 12
  // seconds and 5 nanoseconds, as MadeText writes it without padding.
  const std::vector<std::string> time = SplitOn(fields[2], '.');
  uint64_t size = 0, seconds = 0, nanoseconds = 0;
  FileId id;
  if (time.size() != 2 || !ParseFileId(fields[0], &id) || !ParseDecimal(fields[1], &size) ||
      !ParseDecimal(time[0], &seconds) || !ParseDecimal(time[1], &nanoseconds) ||
      size > uint64_t(INT64_MAX) || seconds > uint64_t(INT64_MAX) ||
      nanoseconds > 999999999) {
    return false;
  }
  *made = {id, int64_t(size), {int64_t(seconds), int32_t(nanoseconds)}};
  return true;
}

// value split after its first `fields` blanks: the place last, since it
// may hold blanks.
bool SplitPlace(const std::string& value, int fields, std::string* head, std::string* place) {
  // fields must be at least 1. With 3, "8:21 512 12.5 a b" gives the head "8:21 512 12.5" and the
  // place "a b".
  size_t cut = std::string::npos;
  for (int i = 0; i < fields; ++i) {
    cut = value.find(' ', cut == std::string::npos ? 0 : cut + 1);
    if (cut == std::string::npos) return false;
  }
  *head = value.substr(0, cut);
  *place = value.substr(cut + 1);
  return *place != "." && IsPlaceBelowRoot(*place);
}

}  // namespace reading

std::string Shown(const std::string& text) { return EscapeControls(text); }

std::string Folded(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = AsciiUpper(c);
  return folded;
}

std::string Refused(const std::string& path, const std::string& what) {
  return Shown(path) + ": " + what + "; nothing was restored";
}


// Both "" and "." stand for the root, so a name joined to either stays bare and never becomes
// "./name".
std::string PlaceJoin(const std::string& place, const std::string& name) {
  return place.empty() || place == "." ? name : place + "/" + name;
}

// The root gives no parts, so a walk over them stays where it began.
std::vector<std::string> PlaceParts(const std::string& place) {
  std::vector<std::string> parts;
  if (place == "." || place.empty()) return parts;
  size_t start = 0;
  while (start <= place.size()) {
    const size_t end = std::min(place.find('/', start), place.size());
    parts.push_back(place.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Status MatchEntry(const std::vector<Platform::DirEntry>& entries, const std::string& name,
                  const std::string& dirPath, Platform::DirEntry* found) {
  *found = Platform::DirEntry();
  const std::string folded = Folded(name);
  for (const Platform::DirEntry& e : entries) {
    if (Folded(e.name) != folded) continue;
    // An empty name in *found marks that nothing has matched yet, hence the reset above. An exact
    // spelling gets no preference: "MWORK" beside "mwork" is ambiguous whichever was asked for.
    if (!found->name.empty()) {
      return Status::Ambiguous(Shown(JoinHostPath(dirPath, name)) +
                               ": matches several names ignoring case (" +
                               Shown(found->name) + ", " + Shown(e.name) +
                               "); nothing was restored");
    }
    *found = e;
  }
  return Status::Ok();
}



// CheckSameInstallation compares this text with the identity in the manifest, so another format
// would make recorded backups look foreign.
std::string IdText(const FileId& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode);
}

std::string MadeText(const MadeFile& m) {
  return IdText(m.id) + " " + std::to_string(m.size) + " " +
         std::to_string(m.modTime.seconds) + "." + std::to_string(m.modTime.nanoseconds);
}

bool UndoKeys::Saved(const std::string& place) const {
  return std::find(saved.begin(), saved.end(), place) != saved.end();
}

Status ReadUndoKeys(const std::string& text, UndoKeys* keys) {
  using namespace reading;
  *keys = UndoKeys();
  int lineNumber = 0;
  // Blank and skipped lines count too, so the number in a message is the line's own in the
  // manifest.
  for (const std::string& line : SplitOn(text, '\n')) {
    ++lineNumber;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    if (key != kUndoKey && key != kSavedKey && key != kCreatedKey && key != kMadeKey &&
        key != kMadeDirectoryKey) {
      continue;
    }
    const Status bad = Status::Invalid(std::string(kBackupManifestName) + ", line " +
                                       std::to_string(lineNumber) + ": a malformed " + key +
                                       " line, or a place that leaves the tree");
    std::string value, head, place;
    // The value is unescaped whole before SplitPlace looks for blanks, so a blank that comes from
    // an escape separates fields like a plain one.
    if (!UnescapeBytes(line.substr(space + 1), &value)) return bad;
    if (key == kUndoKey) {
      keys->undo = true;
    } else if (key == kSavedKey || key == kCreatedKey) {
      if (value == "." || !IsPlaceBelowRoot(value)) return bad;
      (key == kSavedKey ? keys->saved : keys->created).push_back(value);
    } else if (key == kMadeKey) {
      MadeFile made;
      if (!SplitPlace(value, 3, &head, &place) || !ParseMade(head, &made)) return bad;
      keys->made[place] = made;
    } else {
      FileId id;
      if (!SplitPlace(value, 1, &head, &place) || !ParseFileId(head, &id)) return bad;
      keys->madeDirs.emplace_back(place, id);
    }
  }
  return Status::Ok();
}

Status ReadBackupTree(const std::string& root, BackupTree* tree) {
  Platform& platform = CurrentPlatform();
  tree->root = root;
  if (Status s = platform.OpenDirectory(root, &tree->dir); !s.ok()) return s;
  Platform::EntryInfo info;
  if (Status s = platform.StatDirectory(*tree->dir, &info); !s.ok()) return s;
  tree->rootId = info.id;
  std::unique_ptr<PlatformFile> file;
  const Status open = platform.OpenFileAt(*tree->dir, kBackupManifestName, false, &file, &info);
  if (open.IsNotFound()) {
    return Status::NotFound(Shown(root) + ": no " + kBackupManifestName +
                            "; not a tree kovra-backup made");
  }
  if (!open.ok()) return open;
  const std::string path = JoinHostPath(root, kBackupManifestName);
  int64_t size = 0;
  if (Status s = file->Size(&size); !s.ok()) return s;
  // The sign is tested before the cast, which would turn a negative size into a huge one. A
  // manifest of exactly the limit passes.
  if (size < 0 || uint64_t(size) > reading::kManifestLimit) {
    return Status::Invalid(Shown(path) + ": longer than the " +
                           std::to_string(reading::kManifestLimit) + " bytes read");
  }
  std::string text(size_t(size), '\0');
  size_t done = 0;
  if (Status s = file->ReadAt(0, text.data(), text.size(), &done); !s.ok()) return s;
  // A file that shrank after Size was asked leaves zero bytes at the end of the buffer, which must
  // not reach the parsers.
  text.resize(done);
  if (Status s = ParseBackupManifest(text, &tree->manifest); !s.ok()) {
    return Status::Invalid(Shown(path) + ": " + s.message());
  }
  if (Status s = ReadUndoKeys(text, &tree->keys); !s.ok()) {
    return Status::Invalid(Shown(path) + ": " + s.message());
  }
  return Status::Ok();
}

Status CheckBackupTree(const BackupTree& tree, const ProgressFunction& progress,
                       CheckReport* report) {
  // The tree as an installation of its own: a copied SYSDAT2.DAT names the
  // original, which must not be checked in the copy's stead.
  const BackupManifest& m = tree.manifest;
  auto under = [&](const std::string& place) {
    return place == "." ? tree.root : JoinHostPath(tree.root, place);
  };
  Installation copy;
  copy.backupRoot = tree.root;
  copy.backupSource = m.source;
  copy.systemDir = under(m.systemPlace);
  for (const std::string& place : m.nodePlaces) copy.nodeDirs.push_back(under(place));
  CheckOptions options;
  // Asked only once backupRoot and the places are set, since the answer comes from copy itself.
  options.resolveSystemDir = !copy.IsBackup();
  options.progress = progress;
  *report = CheckInstallation(copy.SystemDirToCheck(), copy.nodeDirs, options);
  // The tree checked by its name must be the tree opened.
  Platform::EntryInfo now;
  // A failed stat counts as a replacement. By now *report is filled, but it may describe the other
  // directory.
  if (!CurrentPlatform().StatPath(tree.root, true, &now).ok() || !(now.id == tree.rootId)) {
    return Status::Invalid(Shown(tree.root) +
                           ": replaced by another directory while it was checked; nothing "
                           "was restored");
  }
  // Ok says only that the check ran on the opened tree; what it found is in *report, which the
  // caller must read.
  return Status::Ok();
}

}  // namespace kovra::tools::restoring
