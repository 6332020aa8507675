#include "tools/mkinstall.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "kovra/core/ascii.h"
#include "kovra/core/platform.h"
#include "kovra/core/printable.h"
#include "kovra/installation.h"
#include "tools/kept_fatal.h"
#include "kovra/text/cp437.h"
#include "tool_cli.h"

namespace kovra::tools {
namespace {

// The files of the system directory, by the library's relative names; the
// header files of the conferences come beside them. Under a node directory
// the longest name is NWORK\DOORS.TMP.
constexpr const char* kSystemFiles[] = {
    "SYSDAT1.DAT",        "MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX",  "MWORK\\USERS.DAT",
    "MWORK\\USERS.SPM",   "MWORK\\MCONF.DAT", "MWORK\\WHOSON.DAT", "MWORK\\USERS.SPF",
    "MWORK\\NETWORK.DAT", "MWORK\\FAREA.DAT"};

std::string HeaderName(int32_t conference) {
  char name[32];
  std::snprintf(name, sizeof name, "MWORK\\M%04d.HDR", int(conference));
  return name;
}

// The directory the user typed, as an absolute path: relative to the working
// directory unless it begins at a root or with a drive letter, which the
// library maps itself. Empty when the working directory cannot be had.
std::string Absolute(const std::string& typed) {
  const bool drive = typed.size() >= 2 && typed[1] == ':' &&
                     AsciiUpper(typed[0]) >= 'A' && AsciiUpper(typed[0]) <= 'Z';
  if (typed[0] == '/' || typed[0] == '\\' || drive) return typed;
  std::string cwd;
  if (!CurrentPlatform().WorkingDirectory(&cwd).ok()) return "";
  // Only the letters are worked on here: nothing is looked up.
  std::string path = (std::filesystem::path(cwd) / typed).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Removes the entry at the host path host (a file, a link or an empty
// directory) through its directory: the entry itself, never what a link
// leads to, and a directory only when nothing is left in it.
Status RemoveEntry(const std::string& host) {
  Platform& platform = CurrentPlatform();
  std::string trimmed = host;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t cut = trimmed.rfind('/');
  const std::string parent = cut == std::string::npos ? "."
                             : cut == 0               ? "/"
                                                      : trimmed.substr(0, cut);
  const std::string name = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
  std::unique_ptr<Platform::Directory> dir;
  if (Status s = platform.OpenDirectory(parent, &dir); !s.ok()) return s;
  Platform::EntryInfo info;
  if (Status s = platform.StatAt(*dir, name, false, &info); !s.ok()) return s;
  return info.kind == Platform::EntryKind::kDirectory ? platform.RemoveDirectoryAt(*dir, name)
                                                      : platform.RemoveAt(*dir, name);
}

// The reason in a platform status, without the host path it begins with.
std::string Reason(const Status& s) {
  const std::string& m = s.message();
  const size_t colon = m.rfind(": ");
  return colon == std::string::npos ? m : m.substr(colon + 2);
}

// dir joined to the library's relative name (with backslashes), in the
// typed directory's own style.
std::string ShownUnder(const std::string& dir, const std::string& name) {
  std::string shown = dir;
  size_t from = 0;
  for (;;) {
    const size_t end = name.find('\\', from);
    shown = cli::ShownPath(shown, name.substr(from, end - from));
    if (end == std::string::npos) return shown;
    from = end + 1;
  }
}

// The longest of the names the library joins to the system directory.
std::string LongestSystemName(int32_t conferences) {
  std::string longest = conferences > 0 ? HeaderName(conferences) : "";
  for (const char* name : kSystemFiles) {
    if (std::strlen(name) > longest.size()) longest = name;
  }
  return longest;
}

// Ok when dir joined to name by the library fits its 80 characters.
Status Fits(const std::string& dir, const std::string& name, const std::string& shown) {
  char joined[kMaxPath + 1];
  if (MakePath(joined, sizeof joined, dir.c_str(), name.c_str()) != nullptr) {
    return Status::Ok();
  }
  const size_t length =
      dir.size() + (dir.empty() || dir.back() != '\\' ? 1 : 0) + name.size();
  return Status::TooLong(
      shown + ": too long for an installation: the library's path of " + name +
      " in it would have " + std::to_string(length) +
      " characters, and its paths have at most " + std::to_string(kMaxPath));
}

// Ok when nothing answers to path (ignoring case, as the library matches).
Status Absent(const std::string& path, const std::string& shown) {
  const Status s = LocatePath(path.c_str());
  if (s.IsNotFound()) return Status::Ok();
  if (s.ok() || s.IsAmbiguous()) {
    return Status::Invalid(shown +
                           ": exists already (an installation is made only where none "
                           "of its directories is)");
  }
  return s;
}

std::string ShownName(const std::string& cp437) {
  return EscapeControls(kovra::Cp437ToUtf8(cp437));
}

// The making of one installation: what it made, so that a failure part way
// can take exactly that away again.
class Maker {
 public:
  explicit Maker(const InstallationSpec& spec) : spec_(spec) {}

  // Everything checked; nothing made.
  Status Plan();
  Status Make(std::string* stored);
  // Removes what was made, the last first; "" when all of it went, else
  // what is left.
  std::string Undo();

 private:
  Status MakeDirectory(const std::string& path, const std::string& shown);
  // Gives the open record file `records` zero records, written in large
  // pieces.
  Status ZeroFill(DataFile& file, int64_t records, const std::string& shown);
  // The library's failure since the last step, if any.
  static Status Step() { return TakeFatalError(); }

  const InstallationSpec& spec_;
  std::string root_, system_, shownSystem_, text_;
  bool rootExisted_ = false;
  // Installation paths, in the order made (or about to be made: a step that
  // fails may have created its file).
  std::vector<std::string> made_;
};

Status Maker::Plan() {
  if (spec_.dir.empty()) return Status::Invalid("DIR is empty");
  if (spec_.nodes < 1 || spec_.nodes > 9999) {
    return Status::Invalid("the number of nodes is 1 to 9999");
  }
  if (spec_.conferences < 0 || spec_.conferences > 9999) {
    return Status::Invalid("the number of conferences is 0 to 9999");
  }
  if (Status s = CheckNewUsers(spec_.users); !s.ok()) return s;
  root_ = Absolute(spec_.dir);
  if (root_.empty()) return Status::IoError("the working directory cannot be read");
  system_ = root_ + "/system";
  shownSystem_ = cli::ShownPath(spec_.dir, "system");
  text_ = spec_.systemDirText.empty() ? system_ + "\\" : spec_.systemDirText;

  // Every path the library will build, within its limit.
  if (system_.size() > size_t(kMaxPath)) {
    return Status::TooLong(shownSystem_ + ": path longer than " +
                           std::to_string(kMaxPath) + " characters");
  }
  if (Status s = Fits(system_, LongestSystemName(spec_.conferences), shownSystem_);
      !s.ok()) {
    return s;
  }
  if (Status s = CheckSystemDirText(text_); !s.ok()) {
    return Status::TooLong(shownSystem_ + ": " + s.message());
  }
  for (int32_t n = 1; n <= spec_.nodes; ++n) {
    const std::string name = "node" + std::to_string(n);
    const std::string node = root_ + "/" + name;
    const std::string shown = cli::ShownPath(spec_.dir, name);
    if (node.size() > size_t(kMaxPath)) {
      return Status::TooLong(shown + ": path longer than " + std::to_string(kMaxPath) +
                             " characters");
    }
    if (Status s = Fits(node, "NWORK\\DOORS.TMP", shown); !s.ok()) return s;
  }

  // Nothing of it there already; DIR itself may be.
  const Status root = LocatePath(root_.c_str());
  if (!root.ok() && !root.IsNotFound()) return root;
  rootExisted_ = root.ok();
  if (FileExists((system_ + "/SYSDAT1.DAT").c_str())) {
    return Status::Invalid(spec_.dir + ": holds an installation already");
  }
  if (Status s = Absent(system_, shownSystem_); !s.ok()) return s;
  for (int32_t n = 1; n <= spec_.nodes; ++n) {
    const std::string name = "node" + std::to_string(n);
    if (Status s = Absent(root_ + "/" + name, cli::ShownPath(spec_.dir, name)); !s.ok()) {
      return s;
    }
  }
  return Status::Ok();
}

Status Maker::MakeDirectory(const std::string& path, const std::string& shown) {
  made_.push_back(path);
  const Status s = CurrentPlatform().MakeDirectory(path);
  return s.ok() ? s : Status::IoError(shown + ": " + Reason(s));
}

Status Maker::ZeroFill(DataFile& file, int64_t records, const std::string& shown) {
  if (Status s = Step(); !s.ok()) return s;
  if (!file.isOpen) return Status::IoError(shown + ": cannot be made");
  const std::vector<char> zeros(size_t(1) << 16, 0);
  int64_t left = records * file.RecordSize();
  (void)file.stream->Seek(0, kSeekSet);
  while (left > 0) {
    const size_t piece = size_t(std::min<int64_t>(left, int64_t(zeros.size())));
    if (file.stream->Write(zeros.data(), 1, piece) != piece) {
      return Status::IoError(shown + ": " + Reason(file.stream->LastStatus()));
    }
    left -= int64_t(piece);
  }
  return Status::Ok();
}

Status Maker::Make(std::string* stored) {
  const std::string shownMwork = cli::ShownPath(shownSystem_, "MWORK");
  auto shownFile = [&](const std::string& name) {
    return ShownUnder(shownSystem_, name);
  };
  auto file = [&](const std::string& name) { return system_ + "\\" + name; };
  if (!rootExisted_) {
    if (Status s = MakeDirectory(root_, spec_.dir); !s.ok()) return s;
  }
  if (Status s = MakeDirectory(system_, shownSystem_); !s.ok()) return s;
  if (Status s = MakeDirectory(system_ + "/MWORK", shownMwork); !s.ok()) return s;
  if (!SetSystemDir(system_.c_str())) return Status::TooLong(shownSystem_ + ": too long");
  DetectShare();
  made_.push_back(file("SYSDAT1.DAT"));
  sysdat1File.CreateDefault();
  if (Status s = Step(); !s.ok()) return s;

  // MWORK: every file of the installation present, the indexes complete.
  const int64_t users = int64_t(spec_.users.size());
  struct Filled {
    DataFile& file;
    const char* name;
    int64_t records;
  };
  made_.push_back(file("MWORK\\USERS.IDX"));
  usersIdxFile.OpenIndex(0);
  made_.push_back(file("MWORK\\ALIAS.IDX"));
  aliasIdxFile.OpenIndex(1);
  made_.push_back(file("MWORK\\USERS.DAT"));
  usersFile.OpenDefault();
  made_.push_back(file("MWORK\\USERS.SPM"));
  usersSpmFile.OpenDefault();
  const Filled filled[] = {{usersIdxFile, "MWORK\\USERS.IDX", IndexSlot::kSlots},
                           {aliasIdxFile, "MWORK\\ALIAS.IDX", IndexSlot::kSlots},
                           {usersFile, "MWORK\\USERS.DAT", users},
                           {usersSpmFile, "MWORK\\USERS.SPM", users * spec_.conferences}};
  for (const Filled& f : filled) {
    if (Status s = ZeroFill(f.file, f.records, shownFile(f.name)); !s.ok()) return s;
  }
  for (size_t i = 0; i < spec_.users.size(); ++i) {
    const NewUser& user = spec_.users[i];
    const int32_t number = int32_t(i + 1);
    if (usersIdxFile.Insert(user.name.c_str(), number) == 0) {
      return Status::IoError(shownFile("MWORK\\USERS.IDX") + ": could not enter user " +
                             ShownName(user.name));
    }
    if (!user.alias.empty() && aliasIdxFile.Insert(user.alias.c_str(), number) == 0) {
      return Status::IoError(shownFile("MWORK\\ALIAS.IDX") + ": could not enter alias " +
                             ShownName(user.alias));
    }
  }
  usersIdxFile.Close();
  aliasIdxFile.Close();
  usersFile.Close();
  usersSpmFile.Close();
  if (Status s = Step(); !s.ok()) return s;

  made_.push_back(file("MWORK\\MCONF.DAT"));
  mconfFile.OpenDefault();
  if (Status s = ZeroFill(mconfFile, spec_.conferences, shownFile("MWORK\\MCONF.DAT"));
      !s.ok()) {
    return s;
  }
  mconfFile.Close();
  made_.push_back(file("MWORK\\WHOSON.DAT"));
  whosonFile.OpenDefault();
  if (Status s = ZeroFill(whosonFile, spec_.nodes, shownFile("MWORK\\WHOSON.DAT"));
      !s.ok()) {
    return s;
  }
  whosonFile.Close();
  for (int32_t c = 1; c <= spec_.conferences; ++c) {
    made_.push_back(file(HeaderName(c)));
    msgHeaderFile.OpenConference(int16_t(c));
    msgHeaderFile.Close();
  }
  made_.push_back(file("MWORK\\USERS.SPF"));
  usersSpfFile.OpenDefault();
  usersSpfFile.Close();
  made_.push_back(file("MWORK\\NETWORK.DAT"));
  networkFile.OpenDefault();
  networkFile.Close();
  made_.push_back(file("MWORK\\FAREA.DAT"));
  fareaFile.OpenDefault();
  fareaFile.Close();
  if (Status s = Step(); !s.ok()) return s;

  for (int32_t n = 1; n <= spec_.nodes; ++n) {
    const std::string name = "node" + std::to_string(n);
    const std::string node = root_ + "/" + name;
    const std::string shownNode = cli::ShownPath(spec_.dir, name);
    if (Status s = MakeDirectory(node, shownNode); !s.ok()) return s;
    if (Status s = MakeDirectory(node + "/NWORK", cli::ShownPath(shownNode, "NWORK"));
        !s.ok()) {
      return s;
    }
    if (!SetNodeDir(node.c_str())) return Status::TooLong(shownNode + ": too long");
    std::memset(sysdat2File.record, 0, sizeof sysdat2File.record);
    PutText(sysdat2File.record, Sysdat2Record::systemDirectory, text_);
    made_.push_back(node + "\\SYSDAT2.DAT");
    sysdat2File.Save();
    made_.push_back(node + "\\NODE.DAT");
    nodeFile.CreateDefault();
    made_.push_back(node + "\\NWORK\\DOORS.TMP");
    doorsTmpFile.OpenDefault();
    doorsTmpFile.Close();
    if (Status s = Step(); !s.ok()) return s;
  }
  *stored = text_;
  return Status::Ok();
}

std::string Maker::Undo() {
  DataFile* const files[] = {&sysdat1File,  &sysdat2File,  &nodeFile,      &usersFile,
                             &usersIdxFile, &aliasIdxFile, &usersSpmFile,  &usersSpfFile,
                             &mconfFile,    &networkFile,  &msgHeaderFile, &fareaFile,
                             &doorsTmpFile, &whosonFile};
  for (DataFile* f : files) f->Close();
  std::string left;
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    std::string host;
    if (!CurrentPlatform().HostPath(*it, false, &host).ok()) continue;  // never made
    // One entry at a time: a directory that is not empty (something not
    // made here) stays.
    if (const Status s = RemoveEntry(host); !s.ok() && !s.IsNotFound()) {
      left += (left.empty() ? "" : ", ") + host;
    }
  }
  return left;
}

}  // namespace

Status CheckNewUsers(const std::vector<NewUser>& users) {
  if (users.size() > size_t(kMaxUserNumber)) {
    return Status::Invalid("at most " + std::to_string(kMaxUserNumber) + " users");
  }
  std::vector<const std::string*> seen;
  for (const NewUser& user : users) {
    for (const std::string* text : {&user.name, &user.alias}) {
      if (text == &user.alias && text->empty()) continue;
      if (text->empty() || text->size() > IndexSlot::kMaxName) {
        return Status::Invalid(
            "a user name or alias has 1 to " + std::to_string(IndexSlot::kMaxName) +
            " characters in code page 437: \"" + ShownName(*text) + "\"");
      }
      for (const std::string* other : seen) {
        if (SameName(*other, *text)) {
          return Status::Invalid("name or alias given twice: \"" + ShownName(*text) +
                                 "\"");
        }
      }
      seen.push_back(text);
    }
  }
  return Status::Ok();
}

Status CheckSystemDirText(const std::string& text) {
  if (text.empty() || !FitsField(text, Sysdat2Record::systemDirectory)) {
    return Status::TooLong("the system directory text has 1 to " +
                           std::to_string(Sysdat2Record::systemDirectory.width - 1) +
                           " characters, to be stored in SYSDAT2.DAT");
  }
  if (text.find('\0') != std::string::npos) {
    return Status::Invalid("the system directory text holds a NUL");
  }
  return Fits(text, LongestSystemName(0), "the system directory text " + text);
}

Status CreateInstallation(const InstallationSpec& spec, std::string* stored) {
  const FatalErrorFunction previous = KeepFatalErrors();
  Maker maker(spec);
  Status s = maker.Plan();
  if (s.ok()) {
    s = maker.Make(stored);
    if (!s.ok()) {
      const std::string left = maker.Undo();
      s = Status::IoError(s.message() +
                          (left.empty() ? "; nothing made was left behind"
                                        : "; what was made is removed except " + left));
    }
  }
  (void)TakeFatalError();
  FatalError = previous;
  return s;
}

}  // namespace kovra::tools
