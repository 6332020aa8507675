/*
 * Checks the data files of an installation and gathers what it finds into one report. The system
 * directory comes first, because the counts of nodes, users and conferences learnt there are the
 * measure for the files after it; then each node directory is checked. A negative count means that
 * it is not known, and the tests that depend on it are left out or run without a limit. Record
 * files go through CheckFile, with a callback where single fields matter, and findings collect in
 * list_ until the end of the run. A copied tree takes the same path, with its names rewritten in
 * the findings afterwards.
 */
#include "tools/check.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>

#include "kovra/core/bytes.h"
#include "kovra/core/data_file.h"
#include "kovra/core/locks.h"
#include "kovra/core/share.h"
#include "kovra/formats/msg_header.h"
#include "kovra/formats/node.h"
#include "kovra/formats/sysdat1.h"
#include "kovra/formats/sysdat2.h"
#include "kovra/formats/user_index.h"
#include "kovra/formats/users.h"
#include "kovra/formats/whoson.h"
#include "tools/held_file.h"
#include "tools/index_check.h"
#include "tools/progress.h"
#include "tools/repair.h"
#include "tools/restore.h"
#include "tools/site.h"
#include "tools/text.h"
#include "tool_cli.h"

namespace kovra::tools {
namespace {

// The longest name the library joins to the system directory.
constexpr const char* kLongestSystemName = "MWORK\\NETWORK.DAT";

// Serves a single run: Run moves the report out, and the counts and node numbers gathered are not
// reset. It keeps a reference to the options, so they must outlive it.
class Checker : FileCheck {
 public:
  Checker(std::string systemDir, std::vector<std::string> nodeDirs,
          const CheckOptions& options)
      : FileCheck(options.maxPerKind, options.progress),
        systemDir_(std::move(systemDir)),
        nodeDirs_(std::move(nodeDirs)),
        options_(options) {}

  CheckReport Run() {
    // Detects file sharing only when that has not been done yet, and before the first data file is
    // opened.
    if (ShareLoaded == 0) DetectShare();
    CheckSystem();
    // A restore cut short leaves its journal: files part old, part new.
    if (std::string undo; !ReadRestoreJournal(systemDir_, &undo).IsNotFound()) {
      // Every status but not-found lands here, so a journal that is there but cannot be read is
      // reported too; the undo tree is named only when its name was obtained.
      Add(Shown(JoinPath(systemDir_, kRestoreJournalName)), 0, "", "restore-cut-short",
          "a restore was cut short here" + (undo.empty() ? "" : " (its undo tree " + undo + ")") +
              ": files may be part old, part new; the next kovra-restore rolls it back");
    }
    for (const std::string& node : nodeDirs_) CheckNode(node);
    // Only too few directories are told of here, and as a note, since the caller may simply not
    // have named them all. A node whose number lies beyond the count is reported by CheckNode.
    if (nodeCount_ >= 0 && int64_t(nodeDirs_.size()) < nodeCount_) {
      Add(Shown(JoinPath(systemDir_, "SYSDAT1.DAT")), 1, "nodeCount", "node-count",
          "nodeCount is " + std::to_string(nodeCount_) +
              "; node directories found: " + std::to_string(nodeDirs_.size()) +
              " (name the others with --node to check them too)",
          Severity::kNote);
    }
    // Taken after the last check, as nothing added to list_ later would reach the report.
    report_.findings = list_.Take();
    report_.filesChecked = filesChecked();
    report_.nodeCount = nodeCount_;
    report_.users = users_;
    report_.conferences = conferences_;
    return std::move(report_);
  }

 private:
  // Gives a path in the installation's own form, with a backslash; it must go through HostPath
  // before the platform's directory calls can use it, as CheckHeaders does for MWORK.
  std::string Mwork(const char* name) const {
    return JoinPath(systemDir_, std::string("MWORK\\") + name);
  }

  void CheckSystem() {
    // SYSDAT1.DAT: the system record, and the node count in it.
    CheckFile({JoinPath(systemDir_, "SYSDAT1.DAT"), FindFormat("sysdat1"), true, 1},
              [&](const uint8_t* p, size_t, int64_t first, const std::string&) {
                // The callback gets records in runs, first being the number of the run's first
                // record; the count is taken from record 1 alone.
                if (first == 1) {
                  nodeCount_ = GetInteger(p, Sysdat1Record::kLayout["nodeCount"]);
                }
              });
    // Without MWORK the user and conference counts stay at -1, and none of the files below are
    // looked at.
    if (!RequireDirectory(JoinPath(systemDir_, "MWORK"))) return;

    conferences_ = CheckFile({Mwork("MCONF.DAT"), FindFormat("mconf")});
    if (conferences_ > INT16_MAX) {
      Add(Shown(Mwork("MCONF.DAT")), 0, "", "conference-count",
          "holds " + std::to_string(conferences_) +
              " conferences; conference numbers are 16-bit, at most 32767");
    }
    CheckFile({Mwork("NETWORK.DAT"), FindFormat("network")});
    CheckFile({Mwork("FAREA.DAT"), FindFormat("farea")});
    CheckFile({Mwork("USERS.SPF"), FindFormat("spf")});
    users_ = CheckFile({Mwork("USERS.DAT"), FindFormat("users")});
    if (users_ > kMaxUserNumber) {
      // The finding points at the first record that has no valid user number, one past the
      // highest.
      Add(Shown(Mwork("USERS.DAT")), kMaxUserNumber + 1, "", "length",
          "holds " + std::to_string(users_) + " users; user numbers end at " +
              std::to_string(kMaxUserNumber));
    }
    const int64_t rows = CheckFile({Mwork("USERS.SPM"), FindFormat("users.spm")});
    // USERS.SPM needs one record per user and conference, and the comparison is made only when all
    // three counts are known.
    if (rows >= 0 && users_ >= 0 && conferences_ >= 0 &&
        rows != users_ * int64_t(int16_t(conferences_))) {
      const int64_t perUser = int16_t(conferences_);
      std::string message =
          "holds " + Counted(rows, "record") + "; " + Counted(users_, "user") + " of " +
          Counted(perUser, "conference") + " need " + std::to_string(users_ * perUser);
      // Rows lie user by user, so the whole users present give the first one missing: with 100
      // users, 5 conferences and 492 rows, 492 / 5 + 1 names user 99, whose rows 491 to 495 are
      // there only in part. A surplus of rows gets the plain message.
      if (perUser > 0 && rows < users_ * perUser) {
        message += ": the rows from user " + std::to_string(rows / perUser + 1) +
                   " on are missing, and counter updates skip those users";
      }
      Add(Shown(Mwork("USERS.SPM")), 0, "", "length", std::move(message));
    }
    // These three come last because they need the counts: the indexes that of the users,
    // WHOSON.DAT that of the nodes, the header files that of the conferences.
    CheckIndexes();
    CheckWhoson();
    CheckHeaders();
  }

  // Both indexes, and the aliases that another user's name hides.
  void CheckIndexes() {
    std::vector<uint8_t> names, aliases;
    // Both calls are made before either result is tested, so an unreadable name index does not
    // keep the alias index from being checked. The comparison needs both tables and sees them
    // after any mending.
    const bool haveNames = CheckIndex("USERS.IDX", &names);
    const bool haveAliases = CheckIndex("ALIAS.IDX", &aliases);
    if (!haveNames || !haveAliases) return;
    list_.AddAll(AnalyseShadowedAliases(names.data(), names.size(), aliases.data(),
                                        aliases.size(), Shown(Mwork("ALIAS.IDX"))));
  }

  // Checks (and mends) one index; *table gets its slots as they are after.
  // The check is read-only in any case, so that a repair that cannot be made
  // still reports all the damage a check reports.
  bool CheckIndex(const char* name, std::vector<uint8_t>* tableOut) {
    const FileSpec spec{Mwork(name), FindFormat("index")};
    std::vector<uint8_t> table;
    std::string shown;
    {
      // The file object ends with this block, ahead of MendIndex, which is handed the spec and not
      // the open file. A mend therefore does not run while this shared hold is still in place.
      HeldFile file;
      if (!Open(spec, LockMode::kShared, &file, &shown)) return false;
      // A wrong length is reported but does not stop the check: the slots that are there are still
      // analysed.
      CheckIndexLength(file, shown);
      if (const Status s = ReadIndexTable(file, shown, progress_, &table); !s.ok()) {
        Add(shown, 0, "", "unreadable", "cannot be read to its end: " + s.message(),
            Severity::kUnchecked);
        return false;
      }
    }
    // With the user count unknown no slot can point beyond the last user, so none is called
    // damaged for that reason.
    const int64_t users = users_ < 0 ? INT64_MAX : users_;
    std::vector<Finding> found =
        AnalyseIndexTable(table.data(), table.size(), users, shown).findings;
    const bool mendable =
        std::any_of(found.begin(), found.end(), [](const Finding& f) { return f.repairable; });
    // Mending needs the option, at least one finding that can be repaired, and a table of exactly
    // the full size; a shorter or longer one is only reported. MendIndex gets the table and the
    // findings by pointer, so that both can show the state after the mend.
    if (options_.repair && mendable && table.size() == size_t(IndexSlot::kTableBytes)) {
      MendIndex(spec, shown, users, progress_, &table, &found);
    }
    list_.AddAll(std::move(found));
    *tableOut = std::move(table);
    return true;
  }

  void CheckIndexLength(const HeldFile& file, const std::string& shown) {
    const int64_t tableBytes = IndexSlot::kTableBytes;
    if (file.length() == tableBytes) return;
    // Counts whole slots only; a remainder is told of as "and a part".
    const int64_t slots = file.length() / int64_t(IndexSlot::kSize);
    std::string message =
        "holds " + std::to_string(file.length()) + " bytes, " + Counted(slots, "slot");
    if (file.length() % int64_t(IndexSlot::kSize) != 0) message += " and a part";
    message += "; an index is exactly " + std::to_string(IndexSlot::kSlots) + " slots (" +
               std::to_string(tableBytes) + " bytes)";
    // Only a short file has slots missing, so a file that is too long gets the message without
    // this warning.
    if (file.length() < tableBytes) {
      message +=
          ": lookups take the missing slots as empty and may miss names, "
          "and inserts and renames refuse the file";
    }
    Add(shown, 0, "", "length", std::move(message));
  }

  void CheckWhoson() {
    const int64_t records = CheckFile(
        {Mwork("WHOSON.DAT"), FindFormat("whoson")},
        [&](const uint8_t* p, size_t n, int64_t first, const std::string& shown) {
          // Visits whole records only; a partial one at the end of the run is passed over. The
          // record number is the run's first plus the offset in records, so the third record of a
          // run starting at 11 is 13.
          for (size_t at = 0; at + WhosonRecord::kSize <= n; at += WhosonRecord::kSize) {
            const int64_t record = first + int64_t(at / WhosonRecord::kSize);
            for (const char* field : {"writeIndex", "readIndex"}) {
              const int64_t position = GetInteger(p + at, WhosonRecord::kLayout[field]);
              if (position >= WhosonRecord::kRingSize) {
                Add(shown, record, field, "queue-position",
                    std::to_string(position) +
                        " lies outside the ring of positions 0 to 1023: the queue reads "
                        "as empty and the next put starts it afresh");
              }
            }
          }
        });
    // Compared only when both counts are known; unlike too few node directories, a mismatch here
    // is reported whichever side is larger.
    if (records >= 0 && nodeCount_ >= 0 && records != nodeCount_) {
      Add(Shown(Mwork("WHOSON.DAT")), 0, "", "node-count",
          "holds " + Counted(records, "record") + " for the " +
              Counted(nodeCount_, "node") +
              " of SYSDAT1.DAT's nodeCount: one "
              "record per node is needed");
    }
  }

  void CheckHeaders() {
    std::vector<int64_t> numbers;
    // An unknown count of -1 adds nothing here, but HeadersBeyond then treats every header file it
    // can list as beyond the conferences, so those present are still checked.
    for (int64_t c = 1; c <= conferences_ && c <= INT16_MAX; ++c) numbers.push_back(c);
    // Header files in MWORK beyond the conferences are checked too.
    std::string mwork;
    if (CurrentPlatform().HostPath(JoinPath(systemDir_, "MWORK"), false, &mwork).ok()) {
      HeadersBeyond(mwork, &numbers);
    }
    // std::unique drops only neighbours that are equal, so the sort has to come first; without
    // both, a number listed twice would have its file checked and reported twice.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (const int64_t c : numbers) {
      const std::string name = "MWORK\\" + HeaderName(c);
      const bool inRange = c >= 1 && c <= conferences_;
      // Carries the last key of one run into the next, so that keys are compared across the border
      // between two runs too. It starts anew at the lowest value for each conference.
      int32_t previous = INT32_MIN;
      const int64_t records = CheckFile(
          {JoinPath(systemDir_, name), FindFormat("header"), true},
          [&](const uint8_t* p, size_t n, int64_t first, const std::string& shown) {
            list_.AddAll(AnalyseHeaderKeys(p, n, shown, first, previous));
            if (n >= MsgHeaderRecord::kSize) {
              // The offset of the last whole record: with three records and a part in the run,
              // that is 2 * kSize. A run shorter than one record leaves previous as it was.
              const size_t last =
                  (n / MsgHeaderRecord::kSize - 1) * MsgHeaderRecord::kSize;
              previous = GetI32(p + last, MsgHeaderRecord::headerKey);
            }
          });
      // Reached only for a file that was checked and whose conference is not among those of
      // MCONF.DAT, which is worth a note but is no damage.
      if (records >= 0 && !inRange && conferences_ >= 0) {  // else MCONF.DAT unchecked
        Add(Shown(JoinPath(systemDir_, name)), 0, "", "conference-count",
            "belongs to conference " + std::to_string(c) + ", and MCONF.DAT holds " +
                Counted(std::max<int64_t>(conferences_, 0), "conference"),
            Severity::kNote);
      }
    }
  }

  // The conferences beyond those of MCONF.DAT whose header files MWORK (a
  // host path) lists. A listed name only tells the number: the file checked
  // is the one the library reaches by the name it makes for that conference,
  // and a header file listed under another name (M00012.HDR) is noted, as no
  // program reads it.
  void HeadersBeyond(const std::string& mwork, std::vector<int64_t>* numbers) {
    std::unique_ptr<Platform::Directory> dir;
    std::vector<Platform::DirEntry> entries;
    Status s = CurrentPlatform().OpenDirectory(mwork, &dir);
    if (s.ok()) s = CurrentPlatform().ListDirectory(*dir, &entries);
    // A directory that cannot be listed is reported as unchecked, and the conferences already in
    // the list are still checked by number.
    if (!s.ok()) {
      Add(mwork, 0, "", "unreadable",
          "cannot be listed, so header files beyond the conferences of MCONF.DAT are "
          "not checked: " +
              s.message(),
          Severity::kUnchecked);
      return;
    }
    for (const Platform::DirEntry& entry : entries) {
      int64_t c = 0;
      // Numbers from 1 to conferences_ are in the caller's list already. Conference 0 is not
      // skipped: a header file with that number is checked and then noted as outside the count.
      if (!IsHeaderFileName(entry.name, &c) || (c >= 1 && c <= conferences_) ||
          c > INT32_MAX) {
        continue;
      }
      // The number is turned back into a name and compared: M00040.HDR reads as 40, whose name is
      // M0040.HDR, so the file is noted and 40 is not added on its account.
      if (!SameName(entry.name, HeaderName(c))) {
        Add(mwork + "/" + entry.name, 0, "", "unreachable",
            "the library names the header file of conference " + std::to_string(c) +
                " " + HeaderName(c) + ", so no program reads this one",
            Severity::kNote);
        continue;
      }
      numbers->push_back(c);
    }
  }

  static std::string HeaderName(int64_t conference) {
    char name[32];
    // Four digits are the least, not the most: 12 gives M0012.HDR and 32767 gives M32767.HDR. The
    // buffer has room for the longest 64-bit number as well.
    std::snprintf(name, sizeof name, "M%04lld.HDR", static_cast<long long>(conference));
    return name;
  }

  // Must run after CheckSystem, which sets the node count that the node number is tested against.
  void CheckNode(const std::string& node) {
    CheckSysdat2(node);
    CheckFile({JoinPath(node, "NODE.DAT"), FindFormat("node"), true, 1},
              [&](const uint8_t* p, size_t, int64_t first, const std::string& shown) {
                if (first != 1) return;
                const int64_t number = GetInteger(p, NodeRecord::kLayout["nodeNumber"]);
                if (nodeCount_ >= 0 && (number < 1 || number > nodeCount_)) {
                  Add(shown, 1, "nodeNumber", "node-number",
                      "node number " + std::to_string(number) + " is not one of the " +
                          Counted(nodeCount_, "node") + " of SYSDAT1.DAT's nodeCount");
                }
                // The first node seen with a number keeps it, so a second and a third with the
                // same number are both reported against the first. A number out of range takes
                // part in this as well and can bring two findings.
                const auto other = numberOwners_.find(number);
                if (other != numberOwners_.end()) {
                  Add(shown, 1, "nodeNumber", "node-number",
                      "node number " + std::to_string(number) +
                          " is also the number of " + other->second);
                } else {
                  numberOwners_[number] = shown;
                }
              });
    // DOORS.TMP is looked at only when its directory is there.
    if (RequireDirectory(JoinPath(node, "NWORK"))) {
      CheckFile({JoinPath(node, "NWORK\\DOORS.TMP"), FindFormat("doors"), false});
    }
  }

  void CheckSysdat2(const std::string& node) {
    const std::string path = JoinPath(node, "SYSDAT2.DAT");
    std::string stored;
    bool terminated = false;
    const int64_t records =
        CheckFile({path, FindFormat("sysdat2"), true, 1},
                  [&](const uint8_t* p, size_t, int64_t first, const std::string&) {
                    if (first != 1) return;
                    // The field is copied out here because the tests on it come after the file
                    // check has ended. Whether it ends in a NUL is kept apart, since text cut off
                    // at the field's end says nothing reliable about the directory.
                    terminated = IsTerminated(p, Sysdat2Record::systemDirectory);
                    stored = std::string(GetText(p, Sysdat2Record::systemDirectory));
                  });
    if (records < 1 || !terminated) return;  // the record analysis told of the NUL
    const std::string shown = Shown(path);
    auto bad = [&](std::string message, Severity severity = Severity::kDamage) {
      Add(shown, 1, "systemDirectory", "system-directory", std::move(message), severity);
    };
    if (stored.empty()) return bad("the system directory is empty");
    const std::string text = Cp437ToUtf8(stored);  // the stored text as people read it
    // A directory that fits by itself may still be too long once the library adds a file name, so
    // the longest such name is tried. The length is that of the stored bytes, not of the UTF-8
    // text shown, where one character may take several.
    const std::string longest = JoinPath(stored, kLongestSystemName);
    if (int64_t(longest.size()) > kMaxPath) {
      bad("\"" + text + "\" with " + kLongestSystemName + " makes a path of " +
          std::to_string(longest.size()) + " characters; the library takes at most " +
          std::to_string(kMaxPath));
    }
    // "\BBS", "/bbs" and "C:\BBS" count as absolute, "BBS" does not. A relative path is only
    // noted, and the check goes on to see where it leads.
    const bool absolute =
        stored[0] == '\\' || stored[0] == '/' || (stored.size() >= 2 && stored[1] == ':');
    if (!absolute) {
      bad("\"" + text +
              "\" is relative: programs find it only when started in the "
              "right working directory",
          Severity::kNote);
    }
    // A copied tree stops here, as its records still name the original system directory and would
    // be reported as wrong.
    if (!options_.resolveSystemDir) return;
    std::string host;
    FileId id, checked;
    const Status resolved = ResolveSystemDir(stored, &host, &id);
    if (!resolved.ok()) return bad(resolved.message());
    // Compares identities and not paths, so another spelling of the same directory passes. If the
    // checked directory cannot be identified, that counts as a mismatch.
    if (!CurrentPlatform().Identify(systemDir_, &checked).ok() || !(checked == id)) {
      bad("names " + text + " (" + host + "), not the system directory checked, " +
          Shown(systemDir_));
    }
  }

  const std::string systemDir_;
  const std::vector<std::string> nodeDirs_;
  const CheckOptions& options_;
  CheckReport report_;
  // This and the next two counts stay at -1 until their file has been checked, which sets them
  // apart from a real count of 0.
  int64_t nodeCount_ = -1;
  int64_t users_ = -1;
  int64_t conferences_ = -1;
  // Node number to the NODE.DAT, as shown to people, that was first found with it; shared by all
  // nodes of the run.
  std::map<int64_t, std::string> numberOwners_;
};

}  // namespace

// Notes and repaired findings do not count against the installation, but a file that could not be
// checked does.
bool CheckReport::Clean() const {
  for (const Finding& f : findings) {
    if (f.severity != Severity::kNote && !f.repaired) return false;
  }
  return true;
}

int CheckReport::Count(Severity severity, bool repaired) const {
  int n = 0;
  for (const Finding& f : findings) {
    if (f.severity == severity && f.repaired == repaired) ++n;
  }
  return n;
}

int CheckReport::ExitCode() const {
  // The codes are joined bit by bit, so one exit code can tell at once of damage mended, damage
  // left and files not checked. Notes add nothing to it.
  return (Count(Severity::kDamage, true) > 0 ? cli::kExitMended : 0) |
         (Count(Severity::kDamage) > 0 ? cli::kExitDamage : 0) |
         (Count(Severity::kUnchecked) > 0 ? cli::kExitFailure : 0);
}

CheckReport CheckInstallation(const std::string& systemDir,
                              const std::vector<std::string>& nodeDirs,
                              const CheckOptions& options) {
  return Checker(systemDir, nodeDirs, options).Run();
}

CheckReport CheckCopiedTree(const std::string& reach, const std::string& shown,
                            const std::string& systemPlace,
                            const std::vector<std::string>& nodePlaces,
                            const ProgressFunction& progress) {
  auto under = [&](const std::string& place) {
    // The place "." is the tree's root itself, so nothing is joined to it.
    return place == "." ? reach : reach + "/" + place;
  };
  std::vector<std::string> nodes;
  for (const std::string& place : nodePlaces) nodes.push_back(under(place));
  CheckOptions options;
  options.resolveSystemDir = false;
  options.progress = progress;
  CheckReport report = CheckInstallation(under(systemPlace), nodes, options);
  auto rename = [&](std::string* text) {
    // The search goes on behind the text just put in. If shown contains reach, as "/b/kovra"
    // contains "/b", searching from the same spot would find it again and never end. reach must
    // not be empty.
    for (size_t at = text->find(reach); at != std::string::npos;
         at = text->find(reach, at + shown.size())) {
      text->replace(at, reach.size(), shown);
    }
  };
  for (Finding& f : report.findings) {
    // Messages are rewritten as well as file names, because some quote a path, such as the
    // NODE.DAT that already holds a node number.
    rename(&f.file);
    rename(&f.message);
  }
  return report;
}

}  // namespace kovra::tools
