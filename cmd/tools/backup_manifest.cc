/*
 * Turns a backup's manifest into lines of text and back. Formatting escapes the host paths but
 * checks none of them; parsing undoes a value's escapes first and judges the result, so a place is
 * tested by the bytes it will really have. The parser fills a manifest of its own and hands it
 * over only after the last line has passed. The two path helpers at the end work on strings alone
 * and ask the file system nothing.
 */
#include "tools/backup_manifest.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tools/text.h"

namespace kovra::tools {
namespace {

// Gives -1 for anything but a hex digit, so that callers can test for >= 0 before they use the
// value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Octal or decimal digits into *value; false for anything else or an
// overflow of 32 bits.
bool ParseNumber(std::string_view text, int base, uint32_t* value) {
  // Eleven digits cannot overflow the 64-bit sum, yet may exceed 32 bits, which the test after the
  // loop catches: octal 37777777777 is exactly UINT32_MAX and passes, 40000000000 is one more and
  // fails. Leading zeros count towards the eleven.
  if (text.empty() || text.size() > 11) return false;
  uint64_t v = 0;
  for (const char c : text) {
    const int d = c - '0';
    if (d < 0 || d >= base) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  if (v > UINT32_MAX) return false;
  *value = uint32_t(v);
  return true;
}

std::string Octal(uint32_t mode) {
  std::string text;
  // The body runs once even for mode 0, which gives "0" and is then padded to "0000"; 0755 gives
  // "755", then "0755".
  do {
    text.insert(text.begin(), char('0' + (mode & 7)));
    mode >>= 3;
  } while (mode != 0);
  while (text.size() < 4) text.insert(text.begin(), '0');
  return text;
}

// "MODE OWNER GROUP PLACE" read back; the place last, since it may hold blanks.
bool ParseEntry(const std::string& value, ManifestEntry* entry) {
  size_t at = 0;
  uint32_t* fields[] = {&entry->mode, &entry->owner, &entry->group};
  for (int i = 0; i < 3; ++i) {
    // Two blanks in a row leave an empty number, which ParseNumber refuses. After the third blank
    // the rest is the place, blanks included: "0640 0 100 a b.DAT" ends in the place "a b.DAT".
    const size_t blank = value.find(' ', at);
    if (blank == std::string::npos ||
        !ParseNumber(std::string_view(value).substr(at, blank - at), i == 0 ? 8 : 10,
                     fields[i])) {
      return false;
    }
    at = blank + 1;
  }
  entry->place = value.substr(at);
  // The caller must have set entry->directory already, since only a directory may stand at the
  // root itself. The mode may hold the nine permission bits and the set-id and sticky bits,
  // nothing above.
  return entry->mode <= 07777 && (entry->directory || entry->place != ".") &&
         IsPlaceBelowRoot(entry->place);
}

// Accepts digits, one colon and digits; a second colon fails in the loop as a character that is no
// digit.
bool IsFileId(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != colon && (text[i] < '0' || text[i] > '9')) return false;
  }
  // The limit is on the whole text: neither number is converted, so neither is tested for its
  // range.
  return text.size() <= 41;
}

}  // namespace

bool IsPlaceBelowRoot(std::string_view place) {
  if (place == ".") return true;
  if (place.empty() || place.front() == '/') return false;
  if (place.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" the last round starts at 2, the
  // size, and finds an empty component.
  while (start <= place.size()) {
    const size_t end = std::min(place.find('/', start), place.size());
    const std::string_view component(place.data() + start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

const ManifestEntry* BackupManifest::Find(const std::string& place) const {
  // Searched from the back, so of two entries with the same place the later one is found. The
  // pointer leads into entries and holds only until that vector changes.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->place == place) return &*it;
  }
  return nullptr;
}

std::string FormatBackupManifest(const BackupManifest& manifest) {
  std::string text = "kovra-backup " + std::to_string(kBackupManifestVersion) + "\n";
  text += "source " + EscapeBytes(manifest.source) + "\n";
  text += "system " + EscapeBytes(manifest.systemPlace) + "\n";
  for (const std::string& node : manifest.nodePlaces) text += "node " + EscapeBytes(node) + "\n";
  // An empty id gets no line at all, because the parser would refuse a "system-id" line without
  // one.
  if (!manifest.systemId.empty()) text += "system-id " + manifest.systemId + "\n";
  for (const ManifestEntry& e : manifest.entries) text += FormatManifestEntry(e);
  return text;
}

std::string FormatManifestEntry(const ManifestEntry& e) {
  return std::string(e.directory ? "directory " : "file ") + Octal(e.mode) + " " +
         std::to_string(e.owner) + " " + std::to_string(e.group) + " " +
         EscapeBytes(e.place) + "\n";
}

bool UnescapeBytes(std::string_view escaped, std::string* out) {
  std::string text;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != '\\') {
      text += c;
      continue;
    }
    if (i + 1 >= escaped.size()) return false;
    // Steps onto the character after the backslash; in the "\x" case i + 2 is then the index of
    // the second hex digit, so the bound also covers the first. "\x0A" becomes 0 * 16 + 10, a
    // newline.
    const char next = escaped[++i];
    if (next == '\\' || next == '"') {
      text += next;
    } else if (next == 'x' && i + 2 < escaped.size() && HexDigit(escaped[i + 1]) >= 0 &&
               HexDigit(escaped[i + 2]) >= 0) {
      text += char(HexDigit(escaped[i + 1]) * 16 + HexDigit(escaped[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  *out = std::move(text);
  return true;
}

Status ParseBackupManifest(std::string_view text, BackupManifest* out) {
  BackupManifest manifest;
  bool haveSystem = false;
  int lineNumber = 0;
  size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline ends at the end of the text and is read like the others.
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    const std::string where = std::string(kBackupManifestName) + ", line " +
                              std::to_string(lineNumber) + ": ";
    if (lineNumber == 1) {
      if (line != "kovra-backup " + std::to_string(kBackupManifestVersion)) {
        return Status::Invalid(where + "not a backup manifest of version " +
                               std::to_string(kBackupManifestVersion));
      }
      continue;
    }
    const size_t space = line.find(' ');
    // Lines without a space, empty ones among them, are skipped. A line with an unknown key is
    // skipped too, but only after its escapes have been found well formed.
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    std::string value;
    if (!UnescapeBytes(line.substr(space + 1), &value)) {
      return Status::Invalid(where + "a malformed escape");
    }
    if (key == "source") {
      if (value.find('\0') != std::string::npos) {
        return Status::Invalid(where + "the source holds a NUL byte");
      }
      // A repeated "source", "system" or "system-id" line replaces the earlier value, while node
      // and entry lines add up.
      manifest.source = std::move(value);
    } else if (key == "system-id") {
      if (!IsFileId(value)) return Status::Invalid(where + "a malformed system-id");
      manifest.systemId = std::move(value);
    } else if (key == "file" || key == "directory") {
      ManifestEntry entry;
      // Set before ParseEntry, which reads it to decide whether "." is allowed.
      entry.directory = key == "directory";
      if (!ParseEntry(value, &entry)) {
        return Status::Invalid(where + "not MODE OWNER GROUP PLACE, or no place below the "
                                       "backup's root");
      }
      manifest.entries.push_back(std::move(entry));
    } else if (key == "system" || key == "node") {
      if (!IsPlaceBelowRoot(value)) {
        return Status::Invalid(where + "\"" + EscapeBytes(value) +
                               "\" is no place below the backup's root");
      }
      if (key == "system") {
        manifest.systemPlace = std::move(value);
        haveSystem = true;
      } else {
        manifest.nodePlaces.push_back(std::move(value));
      }
    }
  }
  if (lineNumber == 0) return Status::Invalid(std::string(kBackupManifestName) + ": empty");
  if (!haveSystem) {
    return Status::Invalid(std::string(kBackupManifestName) + ": names no system directory");
  }
  *out = std::move(manifest);
  return Status::Ok();
}

std::string JoinHostPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  // The test for a trailing slash keeps the root directory from giving "//name".
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::vector<std::string> AbsolutePathParts(const std::string& path, const std::string& cwd) {
  std::vector<std::string> parts;
  const std::string whole = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  size_t start = 0;
  while (start <= whole.size()) {
    const size_t end = std::min(whole.find('/', start), whole.size());
    const std::string part = whole.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root ".." has nothing to take back and is dropped. With cwd "/srv/bbs",
      // "../old/./x" gives srv, old, x. Links are not followed, so the result may differ from
      // where the system would lead.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

}  // namespace kovra::tools
