/*
 * Opens an installation through the library's own record files and reads or changes the counters
 * kept in user records and conference rows. StartCounters must succeed first, because the other
 * calls rely on the open record files, MconfCount or SystemDir. The library reports trouble
 * through a kept fatal error, so a change goes through Checked, and StepFailure turns what was
 * kept into a Status. After a change the new value is taken from the file object's record buffer.
 */
#include "tools/counters.h"

#include <algorithm>
#include <cstdio>
#include <vector>
#include <utility>

#include "kovra/core/bytes.h"
#include "kovra/core/printable.h"
#include "kovra/core/share.h"
#include "kovra/core/wait.h"
#include "kovra/installation.h"
#include "tools/held_file.h"
#include "tools/kept_fatal.h"
#include "tools/site.h"
#include "tools/text.h"
#include "kovra/text/cp437.h"

namespace kovra::tools {
namespace {

// The host path of a file of the system directory, for messages.
std::string SystemFile(const char* name) {
  char path[kMaxPath + 1];
  std::string host;
  if (MakePath(path, sizeof path, SystemDir, name) == nullptr) return name;
  if (CurrentPlatform().HostPath(path, true, &host).ok()) return host;
  return path;
}

std::string HostOf(const DataFile& file) {
  return file.stream != nullptr ? file.stream->File().HostPath() : std::string(file.path);
}

Status Damaged(const char* name, const std::string& what) {
  return Status::Invalid(SystemFile(name) + ": " + what +
                         ": the installation is damaged (run kovra-check for the "
                         "whole picture)");
}

std::string Seconds(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(ms) / 1000.0);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  // The loop stops at the point, so zeros of the whole part stay: 1500 gives 1.5, and 10000 goes
  // from 10.000 by way of 10. to 10.
  if (s.back() == '.') s.pop_back();
  return s;
}

// Why a step on record r of file was not done: a record kept past the wait
// is said so; any other failure the library reported is passed on.
Status StepFailure(const DataFile& file, int32_t r) {
  const Status fatal = TakeFatalError();
  const std::string record = "record " + std::to_string(r);
  // A prefix test on the library's own wording: if that text changes, a lock timeout is passed on
  // below as the library reported it.
  if (!fatal.ok() && fatal.message().rfind("Unable to lock", 0) == 0) {
    return Status::Busy(HostOf(file) + ": another program kept " + record +
                        " locked; gave up after waiting " + Seconds(WaitBudgetMs()) +
                        " s");
  }
  if (!fatal.ok()) return fatal;
  return Status::NoLocking(HostOf(file) + ": " + record + " cannot be locked");
}

// A step counts as done only when the library reported nothing on the way
// (a write that failed, for instance).
CounterStep Checked(CounterStep step) {
  // Looks without taking: the error stays kept for StepFailure, which callers run next on
  // kNotDone.
  return !FatalErrorKept() ? step : CounterStep::kNotDone;
}

// The files the library opens at start-up must be there already: it would
// create a missing one empty, and a missing USERS.DAT or index would then
// read as "no users". SYSDAT1.DAT must hold its record.
Status SystemFilesPresent() {
  static constexpr const char* kFiles[] = {
      "SYSDAT1.DAT",      "MWORK\\MCONF.DAT", "MWORK\\FAREA.DAT", "MWORK\\USERS.DAT",
      "MWORK\\USERS.SPM", "MWORK\\USERS.SPF", "MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX"};
  for (const char* name : kFiles) {
    char path[kMaxPath + 1];
    if (MakePath(path, sizeof path, SystemDir, name) == nullptr) {
      return Status::TooLong(std::string(SystemDir) +
                             ": the system directory is too long "
                             "for the path of " +
                             name);
    }
    const Status found = LocatePath(path);
    if (found.IsAmbiguous()) return Damaged(name, "several files match the name");
    if (found.IsInvalid()) return found;  // a link not followed: its own words
    if (!found.ok()) return Damaged(name, "missing");
  }
  char path[kMaxPath + 1];
  MakePath(path, sizeof path, SystemDir, "SYSDAT1.DAT");
  Status why;
  Stream* system = ShareOpen(path, "rb", ShareMode::kDenyNone, &why);
  const int64_t length = system ? FileLength64(system) : -1;
  if (system) CloseStream(system);
  // Tested before the length, as the -1 of a failed open would otherwise be reported as a short
  // file.
  if (system == nullptr) return Status::IoError(why.message());
  if (length < int64_t(Sysdat1Record::kSize)) {
    return Damaged("SYSDAT1.DAT", "shorter than its 4096-byte record");
  }
  return Status::Ok();
}

// After start-up: the indexes complete, and USERS.SPM a row for every user.
Status UserFilesWhole() {
  const std::pair<UserIndexFile*, const char*> indexes[] = {
      {&usersIdxFile, "MWORK\\USERS.IDX"}, {&aliasIdxFile, "MWORK\\ALIAS.IDX"}};
  for (const auto& [index, name] : indexes) {
    if (index->Count() < IndexSlot::kSlots) {
      return Damaged(name, "holds " + std::to_string(index->Count()) + " of its " +
                               std::to_string(IndexSlot::kSlots) +
                               " slots, so a lookup in it cannot be trusted");
    }
  }
  // Multiplied in 64 bits, since the product can exceed 32. 3 users in 4 conferences need 12
  // records; more than that is accepted.
  const int64_t needed = int64_t(usersFile.Count()) * int64_t(MconfCount);
  if (MconfCount > 0 && int64_t(usersSpmFile.Count()) < needed) {
    return Damaged("MWORK\\USERS.SPM", "holds " +
                                           Counted(usersSpmFile.Count(), "record") +
                                           "; " + Counted(usersFile.Count(), "user") +
                                           " of " + Counted(MconfCount, "conference") +
                                           " need " + std::to_string(needed));
  }
  return Status::Ok();
}

// name joined to a directory as typed, with the separator the directory uses.
std::string ShownIn(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  // A backslash is used only when the directory has one and has no slash: C:\NODE1 gets a
  // backslash, /srv/node1 and a bare node1 get a slash.
  const bool dos =
      dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos;
  return dir + (dos ? "\\" : "/") + name;
}

}  // namespace

// Works from the node inwards: its SYSDAT2.DAT names the system directory, whose files are checked
// for presence before they are opened and for completeness afterwards. Fatal errors are kept from
// the start, so that failures can come back as a Status. A failure midway leaves NodeDir, and
// possibly SystemDir, already set.
Status StartCounters(const std::string& pathToNode, CounterAccess access) {
  (void)KeepFatalErrors();
  std::string node = pathToNode;
  if (node.empty() || node.back() != '\\') node += '\\';
  if (!SetNodeDir(node.c_str())) {
    return Status::TooLong(pathToNode + ": path too long for a node directory");
  }
  const std::string sysdat2 = JoinPath(node, "SYSDAT2.DAT");
  const Status found = LocatePath(sysdat2.c_str());
  if (found.IsAmbiguous() || found.IsInvalid()) return found;  // Invalid: a link not followed
  if (!found.ok()) {
    return Status::NotFound(ShownIn(pathToNode, "SYSDAT2.DAT") + ": no such file (is " +
                            pathToNode + " a node directory?)");
  }
  std::string stored;
  if (Status s = ReadStoredSystemDir(pathToNode, &stored); !s.ok()) return s;
  if (!SetSystemDir(stored.c_str())) {
    return Status::TooLong(ShownIn(pathToNode, "SYSDAT2.DAT") +
                           ": the system directory it names is longer than " +
                           std::to_string(kMaxPath) + " characters");
  }
  if (Status s = SystemFilesPresent(); !s.ok()) return s;
  if (access == CounterAccess::kReadOnly) {
    if (Status s = OpenSystemFilesForReading(); !s.ok()) return s;
  } else {
    OpenSystemFiles();
    // The kept error is the only sign looked at here that OpenSystemFiles failed.
    if (Status s = TakeFatalError(); !s.ok()) return s;
  }
  return UserFilesWhole();
}

Status FindCounterUser(const std::string& name, int32_t* user) {
  *user = FindUserNumber(name.c_str());
  if (Status s = TakeFatalError(); !s.ok()) return s;
  // An index that gives number 12 while USERS.DAT holds 10 users is damage, not an unknown name.
  // *user keeps the 12 even then, so callers must go by the Status.
  if (*user >= 1 && *user > usersFile.Count()) {
    return Damaged("MWORK\\USERS.DAT",
                   "the index gives \"" + EscapeControls(kovra::Cp437ToUtf8(name)) +
                       "\" the user number " + std::to_string(*user) +
                       ", and USERS.DAT holds " + Counted(usersFile.Count(), "user"));
  }
  if (*user >= 1) return Status::Ok();
  return Status::NotFound("no such user");
}

// Scans both indexes from the start, comparing case-folded names, and returns the spellings as
// stored, without duplicates. It is a best effort: an index that cannot be opened or read is
// passed over, so an empty result does not prove that no such name exists.
std::vector<std::string> SpellingsAlike(const std::string& name, size_t most) {
  std::vector<std::string> found;
  const std::string folded = FoldCp437Case(name);
  for (const char* index : {"MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX"}) {
    char path[kMaxPath + 1];
    if (MakePath(path, sizeof path, SystemDir, index) == nullptr) continue;
    HeldFile file;
    if (!file.Open(path, LockMode::kShared, IndexSlot::kSize).ok()) continue;
    constexpr size_t kSlotsPerPiece = kReadPiece / IndexSlot::kSize;
    std::vector<uint8_t> piece(kSlotsPerPiece * IndexSlot::kSize);
    for (int64_t at = 0; at < file.length() && found.size() < most;) {
      size_t got = 0;
      // Reading 0 bytes ends the scan too; otherwise at would stand still if the file shrank, and
      // the loop would not end.
      if (!file.Read(at, piece.data(), piece.size(), &got).ok() || got == 0) break;
      for (size_t slot = 0; slot + IndexSlot::kSize <= got; slot += IndexSlot::kSize) {
        const uint8_t* bytes = piece.data() + slot;
        if (bytes[0] == 0) continue;
        const std::string stored(GetText(bytes, IndexSlot::name));
        if (FoldCp437Case(stored) != folded) continue;
        if (std::find(found.begin(), found.end(), stored) != found.end()) continue;
        found.push_back(stored);
        if (found.size() == most) break;
      }
      at += int64_t(got);
    }
  }
  return found;
}

Status CheckConference(int32_t conference) {
  // With a MconfCount of 0 no number passes. The functions below that change counters do not test
  // the range themselves, so callers should ask here first.
  if (conference >= 1 && conference <= MconfCount) return Status::Ok();
  return Status::Invalid("conference " + std::to_string(conference) +
                         (MconfCount == 0
                              ? std::string(" is not one: the installation has none")
                              : " is not one of 1 to " + std::to_string(MconfCount)));
}

// The cap keeps AddCounterToAll from walking past kMaxUserNumber when USERS.DAT holds more
// records.
int32_t CounterUsers() { return std::min(usersFile.Count(), kMaxUserNumber); }

// Two separate steps with no undo: the user counter of first, then the conference counter of
// second. If the first step is not done, the second is not tried. If the second fails, the first
// stays raised, so a failure does not mean that nothing changed; callers have to look at both
// steps.
RaiseResult RaiseCounters(int32_t first, int32_t second, int16_t conference) {
  const UserFiles files = InstalledUserFiles();
  RaiseResult result;
  result.user = Checked(RaiseUserCounterOf(files, first));
  if (result.user == CounterStep::kNotDone) {
    result.failure = StepFailure(usersFile, first);
    return result;
  }
  // The value is read only after kChanged, relying on the step to leave the changed record in
  // usersFile.record; with kNothing, userCounter keeps its default.
  if (result.user == CounterStep::kChanged) {
    result.userCounter = GetU32(usersFile.record, UserRecord::userCounter);
  }
  result.conference = Checked(RaiseConferenceCounterOf(files, second, conference));
  if (result.conference == CounterStep::kNotDone) {
    result.failure =
        StepFailure(usersSpmFile, ConferenceRecordNumber(second, conference));
  } else if (result.conference == CounterStep::kChanged) {
    result.conferenceCounter =
        GetI16(usersSpmFile.record, UserConferenceRecord::conferenceCounter);
  }
  return result;
}

AddResult AddCounter(int32_t user, int16_t conference, int16_t amount) {
  AddResult result;
  result.step =
      Checked(AddConferenceCounterOf(InstalledUserFiles(), user, conference, amount));
  // kNothing sets neither failure nor counter, so callers have to look at step.
  if (result.step == CounterStep::kNotDone) {
    result.failure = StepFailure(usersSpmFile, ConferenceRecordNumber(user, conference));
  } else if (result.step == CounterStep::kChanged) {
    result.counter = GetI16(usersSpmFile.record, UserConferenceRecord::conferenceCounter);
  }
  return result;
}

// Goes user by user, each change standing on its own. result.next is where to resume: with 5
// users, from 1 and a failure at user 3, counters holds 2 values and next is 3, and a call with
// from 3 goes on without adding again to users 1 and 2. A full run ends with next at 6.
AddAllResult AddCounterToAll(int16_t conference, int16_t amount, int32_t from,
                             const std::function<void(int32_t, int32_t)>& progress) {
  const UserFiles files = InstalledUserFiles();
  const int32_t users = CounterUsers();
  AddAllResult result;
  // A from below 1 starts at user 1, so entry i of counters belongs to user max(from, 1) + i. A
  // from above the last user changes nothing and reports no failure.
  for (result.next = std::max(from, int32_t(1)); result.next <= users; ++result.next) {
    const int32_t u = result.next;
    const CounterStep step =
        Checked(AddConferenceCounterOf(files, u, conference, amount));
    if (step == CounterStep::kNotDone) {
      result.failure = StepFailure(usersSpmFile, ConferenceRecordNumber(u, conference));
      break;
    }
    if (step == CounterStep::kNothing) {
      // Rows follow in user order, so once one is missing all later ones are.
      result.missingRow = true;
      result.failure = Damaged("MWORK\\USERS.SPM",
                               "the row of user " + std::to_string(u) + " is missing");
      break;
    }
    result.counters.push_back(
        GetI16(usersSpmFile.record, UserConferenceRecord::conferenceCounter));
    if (progress) progress(u, users);
  }
  return result;
}

Status ReadCounters(int32_t user, UserCounters* out) {
  *out = UserCounters();
  {
    // The hold ends with this block, before conference rows are locked, so the two files are not
    // held at once.
    const RangeHold hold = usersFile.HoldRecords(user, 1, Deadline::AsRecords());
    if (!hold.ok()) return StepFailure(usersFile, user);
    out->hasUserRecord = usersFile.ReadIfPresent(user);
    if (Status s = TakeFatalError(); !s.ok()) return s;
    out->userCounter = GetU32(usersFile.record, UserRecord::userCounter);
  }
  for (int32_t c = 1; c <= MconfCount; ++c) {
    UserCounters::Conference conference;
    const int32_t r = ConferenceRecordNumber(user, int16_t(c));
    const RangeHold hold = usersSpmFile.HoldRecords(r, 1, Deadline::AsRecords());
    // A record number of 0 is treated as no row: a failed hold is then ignored, and the conference
    // is listed with hasRecord false.
    if (r != 0 && !hold.ok()) return StepFailure(usersSpmFile, r);
    conference.hasRecord = r != 0 && usersSpmFile.ReadIfPresent(r);
    if (Status s = TakeFatalError(); !s.ok()) return s;
    if (conference.hasRecord) {
      conference.counter =
          GetI16(usersSpmFile.record, UserConferenceRecord::conferenceCounter);
    }
    // Added with or without a record, so conferences[c - 1] belongs to conference c.
    out->conferences.push_back(conference);
  }
  return Status::Ok();
}

}  // namespace kovra::tools
