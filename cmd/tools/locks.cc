#include "tools/locks.h"

#include <algorithm>
#include <string_view>

#include "kovra/core/printable.h"
#include "tools/json_writer.h"

namespace kovra::tools {
namespace {

int64_t FirstRecord(const HeldLock& held) {
  return held.lock.offset / held.format->recordSize + 1;
}
int64_t LastRecord(const HeldLock& held) {
  return (held.lock.offset + held.lock.length - 1) / held.format->recordSize + 1;
}

// path made absolute against the working directory cwd: "." components and
// doubled slashes dropped, ".." kept (a link on the way may lead elsewhere,
// so only the host can undo one). Absolute paths and an empty cwd pass as
// they are.
std::string Absolute(const std::string& path, const std::string& cwd) {
  if (path.empty() || path[0] == '/' || cwd.empty()) return path;
  std::string out = cwd;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + at, end - at);
    if (!part.empty() && part != ".") {
      if (out.back() != '/') out += '/';
      out += part;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

Status ListInstallationLocks(const Installation& installation,
                             std::vector<HeldLock>* locks,
                             std::vector<Installation::Note>* unlisted) {
  locks->clear();
  // Files by identity, each as its directory lists it: the locks are on the
  // file listed, whether or not the path rule reaches it by that name.
  InstallationListing listing = ListInstallationFiles(installation);
  if (unlisted) *unlisted = std::move(listing.unlisted);
  // Every file by its absolute path: the lock table is the whole machine's,
  // and its lines are read beside other processes' (the nodes' own wait
  // lines, the system's lock listings), none of which share the operator's
  // working directory. The system directory is mostly absolute already
  // (kovra-mkinstall stores it so); a node directory typed relative, and any
  // other relative one, is made so here, so that all files read alike.
  std::string cwd;
  if (!CurrentPlatform().WorkingDirectory(&cwd).ok()) cwd.clear();
  for (const InstallationFile& entry : listing.files) {
    const std::string file = Absolute(entry.path, cwd);
    const FileId& id = entry.id;
    // The system's table of locks is read in pieces while other processes
    // lock and unlock, so one reading may show an entry twice or miss one
    // that moved: two readings are merged, each lock once (two equal locks
    // of one holder on one range cannot both exist: the system merges them).
    std::vector<LockInfo> found;
    for (int reading = 0; reading < 2; ++reading) {
      std::vector<LockInfo> more;
      if (Status s = CurrentPlatform().ListLocks(id, &more); !s.ok()) return s;
      for (const LockInfo& lock : more) {
        const bool seen = std::any_of(found.begin(), found.end(), [&](const LockInfo& l) {
          return l.offset == lock.offset && l.length == lock.length &&
                 l.mode == lock.mode && l.openFileLock == lock.openFileLock &&
                 l.pid == lock.pid;
        });
        if (!seen) found.push_back(lock);
      }
    }
    for (const LockInfo& lock : found)
      locks->push_back({file, &FormatOfFile(file), lock});
  }
  return Status::Ok();
}

std::string DescribeLockedRecords(const HeldLock& held) {
  const int64_t size = held.format->recordSize;
  const std::string unit = held.format->unit;
  const int64_t offset = held.lock.offset, length = held.lock.length;
  if (length <= 0) {
    if (offset % size == 0) {
      return unit + "s from " + std::to_string(FirstRecord(held)) + " on (to the end)";
    }
    return "bytes from " + std::to_string(offset) + " on (to the end)";
  }
  const int64_t first = FirstRecord(held), last = LastRecord(held);
  std::string text =
      first == last ? unit + " " + std::to_string(first)
                    : unit + "s " + std::to_string(first) + " to " + std::to_string(last);
  if (offset % size != 0 || length % size != 0) {
    text += " (bytes " + std::to_string(offset) + " to " +
            std::to_string(offset + length - 1) + ")";
  }
  return text;
}

std::string FormatLock(const HeldLock& held) {
  std::string line = held.file + ": " + DescribeLockedRecords(held) + ", ";
  line += held.lock.mode == LockMode::kShared ? "shared" : "exclusive";
  line += ", held by ";
  if (held.lock.pid > 0) {
    line += "process " + std::to_string(held.lock.pid);
    if (!held.lock.program.empty()) line += " (" + held.lock.program + ")";
  } else {
    line += "a process this user cannot see";
  }
  line += held.lock.openFileLock ? ", open-file lock" : ", classic lock";
  // The program name is whatever the holder set (any process that can read
  // a file can lock it), and the path is as found on the disk.
  return EscapeControls(line);
}

std::string LockJson(const HeldLock& held) {
  JsonWriter json;
  json.BeginObject();
  json.Key("file").String(held.file);
  json.Key("format").String(held.format->name);
  json.Key("unit").String(held.format->unit);
  json.Key("offset").Int(held.lock.offset);
  json.Key("length");
  if (held.lock.length > 0) {
    json.Int(held.lock.length);
  } else {
    json.Null();
  }
  json.Key("firstRecord").Int(FirstRecord(held));
  json.Key("lastRecord");
  if (held.lock.length > 0) {
    json.Int(LastRecord(held));
  } else {
    json.Null();
  }
  json.Key("mode").String(held.lock.mode == LockMode::kShared ? "shared" : "exclusive");
  json.Key("kind").String(held.lock.openFileLock ? "open-file" : "classic");
  json.Key("pid");
  if (held.lock.pid > 0) {
    json.Int(held.lock.pid);
  } else {
    json.Null();
  }
  json.Key("program");
  if (held.lock.program.empty()) {
    json.Null();
  } else {
    json.String(held.lock.program);
  }
  json.EndObject();
  return json.str();
}

}  // namespace kovra::tools
