/*
 * Writes and reads the manifest text of a backup and handles the paths that go with it.
 * FormatBackupManifest puts one escaped value on a line, and ParseBackupManifest splits the lines,
 * undoes the escapes with UnescapeBytes and checks places with IsPlaceBelowRoot before it accepts
 * them. Both readers build their result aside and assign it at the end, so a failure leaves the
 * caller's value as it was. The path functions work on the letters alone and do not touch the file
 * system.
 */
#include "backup_manifest.h"

#include <algorithm>
#include <utility>

#include "text.h"

namespace kovra::tools {
namespace {

// The value of a hexadecimal digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A place below the root: relative, "/" between components, none empty,
// "." or "..", except "." alone for the root itself.
bool IsPlaceBelowRoot(const std::string& place) {
  if (place == ".") return true;
  if (place.empty() || place.front() == '/') return false;
  size_t start = 0;
  // The <= lets the loop see an empty component after a final "/": for "a/" start becomes 2, equal
  // to the size, and the place is refused.
  while (start <= place.size()) {
    const size_t end = std::min(place.find('/', start), place.size());
    const std::string_view component(place.data() + start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string FormatBackupManifest(const BackupManifest& manifest) {
  std::string text = "kovra-backup " + std::to_string(kBackupManifestVersion) + "\n";
  text += "source " + EscapeBytes(manifest.source) + "\n";
  text += "system " + EscapeBytes(manifest.systemPlace) + "\n";
  for (const std::string& node : manifest.nodePlaces) text += "node " + EscapeBytes(node) + "\n";
  return text;
}

// Accepts a backslash before a backslash, a quote, or x with two hexadecimal digits; \x0a gives 0
// * 16 + 10, a newline.
bool UnescapeBytes(std::string_view escaped, std::string* out) {
  std::string text;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != '\\') {
      text += c;
      continue;
    }
    if (i + 1 >= escaped.size()) return false;
    const char next = escaped[++i];
    if (next == '\\' || next == '"') {
      // i stands on the x here, so both digits must lie at i + 1 and i + 2 within the text; they
      // are skipped once read.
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
  // A newline at the very end starts no further line, and a last line without one is still read.
  while (start < text.size()) {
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
    // Lines without a space, empty ones included, are skipped like unknown keys.
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    std::string value;
    // Comes before the key is looked at, so a malformed escape is refused under an unknown key
    // too.
    if (!UnescapeBytes(line.substr(space + 1), &value)) {
      return Status::Invalid(where + "a malformed escape");
    }
    if (key == "source") {
      manifest.source = std::move(value);
    } else if (key == "system" || key == "node") {
      if (!IsPlaceBelowRoot(value)) {
        return Status::Invalid(where + "\"" + EscapeBytes(value) +
                               "\" is no place below the backup's root");
      }
      // A repeated system line replaces the one before it, while node lines add up in their order.
      if (key == "system") {
        manifest.systemPlace = std::move(value);
        haveSystem = true;
      } else {
        manifest.nodePlaces.push_back(std::move(value));
      }
    }
  }
  if (lineNumber == 0) return Status::Invalid(std::string(kBackupManifestName) + ": empty");
  // Node lines may be absent altogether; the system line may not.
  if (!haveSystem) {
    return Status::Invalid(std::string(kBackupManifestName) + ": names no system directory");
  }
  *out = std::move(manifest);
  return Status::Ok();
}

std::string JoinHostPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  // A dir that ends in "/" gets no second one, so "/" and "a" give "/a".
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
      // At the root there is nothing to take back: "/../a" gives a, and "/srv/bbs/../x" gives srv,
      // x.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return parts;
}

}  // namespace kovra::tools
